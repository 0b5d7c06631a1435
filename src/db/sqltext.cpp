/*
 * Rewrites statement text for the server. SkipQuoted steps over string literals, quoted
 * identifiers, comments and dollar-quoted bodies, so TranslateBinds numbers binds only in plain
 * code and name parts are read whole. Scanner is a cursor over one text. Its matchers skip leading
 * white space and advance only on success. ParseCallBlock drives it token by token and hands the
 * name it finds to ParseRoutineName, which folds unquoted parts and unquotes quoted ones.
 */
#include "db/sqltext.h"

#include <cctype>

#include "db/errors.h"

namespace zelk::db::sql {

namespace {

// A byte of 0x80 or above counts as a letter, so a multibyte UTF-8 character is read as part of a
// name.
bool IsIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool IsIdentChar(char c) {
  return IsIdentStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$' || c == '#';
}
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Skips a literal, quoted identifier or comment starting at i; returns the index after it, or i
// when none starts there.
size_t SkipQuoted(std::string_view s, size_t i) {
  char c = s[i];
  auto prevIsIdent = [&](size_t at) { return at > 0 && IsIdentChar(s[at - 1]); };
  if (c == '\'') {
    // An E'...' literal, whose E does not end a longer name, takes backslash escapes: a backslash
    // hides the next character, so E'it\'s' ends only at the last quote. In every literal a
    // doubled quote is part of the text.
    bool backslash = i > 0 && (s[i - 1] == 'E' || s[i - 1] == 'e') && !prevIsIdent(i - 1);
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (backslash && s[j] == '\\') {
        ++j;
      } else if (s[j] == '\'') {
        if (j + 1 < s.size() && s[j + 1] == '\'') {
          ++j;
        } else {
          return j + 1;
        }
      }
    }
    return s.size();
  }
  if (c == '"') {
    for (size_t j = i + 1; j < s.size(); ++j) {
      if (s[j] == '"') {
        if (j + 1 < s.size() && s[j + 1] == '"') {
          ++j;
        } else {
          return j + 1;
        }
      }
    }
    return s.size();
  }
  if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
    auto nl = s.find('\n', i);
    return nl == std::string_view::npos ? s.size() : nl + 1;
  }
  if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
    int depth = 1;
    size_t j = i + 2;
    while (j < s.size() && depth > 0) {
      if (s.compare(j, 2, "/*") == 0) {
        ++depth;
        j += 2;
      } else if (s.compare(j, 2, "*/") == 0) {
        --depth;
        j += 2;
      } else {
        ++j;
      }
    }
    return j;
  }
  // A dollar quote opens with $$ or $tag$, closing at the next identical tag. A $ right after a
  // name character is no quote. Neither is $1, since a digit cannot start a tag, so i is returned.
  if (c == '$' && !prevIsIdent(i)) {
    size_t j = i + 1;
    if (j < s.size() && IsIdentStart(s[j]) && s[j] != '$')
      while (j < s.size() && IsIdentChar(s[j]) && s[j] != '$') ++j;
    if (j < s.size() && s[j] == '$') {
      std::string_view tag = s.substr(i, j - i + 1);
      auto end = s.find(tag, j + 1);
      return end == std::string_view::npos ? s.size() : end + tag.size();
    }
  }
  return i;
}

// Every matcher skips white space first and consumes input only on a match; a failed match leaves
// pos_ past the spaces, which the next matcher would skip anyway.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  bool AtEnd() {
    SkipSpace();
    return pos_ == s_.size();
  }
  bool Char(char c) {
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Text(std::string_view t) {
    SkipSpace();
    if (s_.compare(pos_, t.size(), t) == 0) {
      pos_ += t.size();
      return true;
    }
    return false;
  }
  // A keyword, in any letter case, not followed by a name character.
  bool Keyword(std::string_view kw) {
    SkipSpace();
    if (pos_ + kw.size() > s_.size()) return false;
    // Only the input is lowered, so kw must be given in lower case; "BEGIN" and "Begin" both match
    // "begin".
    for (size_t k = 0; k < kw.size(); ++k)
      if (Lower(s_[pos_ + k]) != kw[k]) return false;
    if (pos_ + kw.size() < s_.size() && IsIdentChar(s_[pos_ + kw.size()])) return false;
    pos_ += kw.size();
    return true;
  }
  std::optional<std::string> Ident() {
    SkipSpace();
    if (pos_ >= s_.size() || !IsIdentStart(s_[pos_])) return std::nullopt;
    size_t b = pos_;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    return std::string(s_.substr(b, pos_ - b));
  }
  // The name must follow the colon directly: ": a" is no bind. On failure pos_ is restored, so the
  // caller can try another reading from the same place.
  std::optional<std::string> Bind() {
    size_t save = pos_;
    if (Char(':')) {
      if (pos_ < s_.size() && IsIdentStart(s_[pos_])) return Ident();
    }
    pos_ = save;
    return std::nullopt;
  }
  // A dotted name, parts possibly double-quoted; returned as written.
  std::optional<std::string> DottedName() {
    SkipSpace();
    size_t b = pos_;
    for (;;) {
      if (pos_ < s_.size() && s_[pos_] == '"') {
        size_t e = SkipQuoted(s_, pos_);
        if (e == pos_) return std::nullopt;
        pos_ = e;
      } else if (!Ident()) {
        return std::nullopt;
      }
      if (pos_ < s_.size() && s_[pos_] == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    return std::string(s_.substr(b, pos_ - b));
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string FoldName(std::string_view name) {
  std::string s(name);
  for (char& c : s) c = Lower(c);
  return s;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string QuoteIdent(std::string_view name) {
  std::string s = "\"";
  for (char c : name) {
    if (c == '"') s += '"';
    s += c;
  }
  return s + '"';
}

BoundSql TranslateBinds(std::string_view s) {
  BoundSql out;
  size_t i = 0;
  while (i < s.size()) {
    // Literals, quoted identifiers and comments are copied unchanged, so a ":x" inside them is no
    // bind.
    size_t skipped = SkipQuoted(s, i);
    if (skipped != i) {
      out.text.append(s.substr(i, skipped - i));
      i = skipped;
      continue;
    }
    char c = s[i];
    // "::" and ":=" are copied as a pair so their second colon cannot start a bind: x::int stays a
    // cast.
    if (c == ':' && i + 1 < s.size() && (s[i + 1] == ':' || s[i + 1] == '=')) {
      out.text.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < s.size() && IsIdentStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && IsIdentChar(s[j])) ++j;
      std::string_view name = s.substr(i + 1, j - i - 1);
      size_t n = 0;
      while (n < out.names.size() && !SameName(out.names[n], name)) ++n;
      if (n == out.names.size()) out.names.emplace_back(name);
      out.text += '$';
      out.text += std::to_string(n + 1);
      i = j;
      continue;
    }
    out.text += c;
    ++i;
  }
  return out;
}

RoutineName ParseRoutineName(std::string_view text) {
  std::vector<std::string> parts;
  size_t i = 0;
  auto fail = [&]() -> RoutineName {
    throw EDatabaseError("Invalid stored procedure name: " + std::string(text));
  };
  auto trim = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  for (;;) {
    trim();
    if (i >= text.size()) return fail();
    std::string part;
    if (text[i] == '"') {
      size_t e = SkipQuoted(text, i);
      if (e == text.size() && text.back() != '"') return fail();
      // The part is the text between the quotes, each doubled quote kept once and its case kept:
      // "My""Pkg" gives My"Pkg.
      for (size_t k = i + 1; k + 1 < e; ++k) {
        part += text[k];
        if (text[k] == '"') ++k;
      }
      i = e;
    } else {
      size_t b = i;
      if (!IsIdentStart(text[i])) return fail();
      while (i < text.size() && IsIdentChar(text[i])) ++i;
      part = FoldName(text.substr(b, i - b));
    }
    if (part.empty()) return fail();
    parts.push_back(std::move(part));
    trim();
    if (i == text.size()) break;
    if (text[i] != '.') return fail();
    ++i;
  }
  // With three parts the first is dropped: OWNER.PKG.PROC gives schema "pkg", name "proc".
  if (parts.size() > 3) return fail();
  RoutineName r;
  r.name = parts.back();
  if (parts.size() >= 2) r.schema = parts[parts.size() - 2];
  return r;
}

std::optional<CallBlock> ParseCallBlock(std::string_view sql) {
  Scanner sc(sql);
  // Only a text that opens with begin is claimed as a block; otherwise a failure yields nullopt
  // and the statement passes through.
  bool block = sc.Keyword("begin");
  CallBlock call;
  auto fail = [&]() -> std::optional<CallBlock> {
    if (!block) return std::nullopt;
    throw EDatabaseError("Only a block that calls one stored procedure is supported: " +
                         std::string(sql));
  };
  if (auto r = sc.Bind()) {
    if (!sc.Text(":=")) return fail();
    call.result = *r;
  } else if (!block) {
    return std::nullopt;
  }
  auto name = sc.DottedName();
  if (!name) return fail();
  call.routine = ParseRoutineName(*name);
  if (sc.Char('(')) {
    if (!sc.Char(')')) {
      do {
        auto arg = sc.Bind();
        if (!arg) return fail();
        call.args.push_back(*arg);
      } while (sc.Char(','));
      if (!sc.Char(')')) return fail();
    }
  }
  sc.Char(';');
  if (block) {
    // A second statement fails here: in "begin p(:a); q; end;" the scanner finds q where end must
    // be, and raises.
    if (!sc.Keyword("end")) return fail();
    sc.Char(';');
  }
  if (!sc.AtEnd()) return fail();
  return call;
}

}  // namespace zelk::db::sql
