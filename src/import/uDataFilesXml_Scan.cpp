#include "import/uDataFilesXml_Scan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "import/uDataFilesXml.h"
#include "import/uDataFilesXml_Chars.h"

namespace zelk::xmlparts {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPrefixOf(std::string_view part, std::string_view whole) {
  return whole.substr(0, part.size()) == part;
}

// UTF-16, UCS-4 and EBCDIC, told by their first bytes as the parser tells them.
bool IsWideOrEbcdic(const char* data, std::size_t size) {
  const auto b = [&](std::size_t i) { return i < size ? static_cast<unsigned char>(data[i]) : 0; };
  return b(0) == 0 || (b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE) ||
         (b(0) == 0x3C && b(1) == 0x00) || (b(0) == 0x4C && b(1) == 0x6F && b(2) == 0xA7);
}

// The value of the pseudo-attribute `name` of an XML declaration's text ("xml version=...").
std::string_view PseudoAttribute(std::string_view declaration, std::string_view name) {
  std::size_t at = 0;
  while ((at = declaration.find(name, at)) != std::string_view::npos) {
    std::size_t i = at + name.size();
    const bool starts = at > 0 && IsSpace(declaration[at - 1]);
    at = i;
    if (!starts) continue;
    while (i < declaration.size() && IsSpace(declaration[i])) ++i;
    if (i >= declaration.size() || declaration[i] != '=') continue;
    ++i;
    while (i < declaration.size() && IsSpace(declaration[i])) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) continue;
    const std::size_t end = declaration.find(declaration[i], i + 1);
    if (end == std::string_view::npos) return {};
    return declaration.substr(i + 1, end - i - 1);
  }
  return {};
}

constexpr std::size_t kMaxDeclaration = 512;
constexpr std::size_t kMaxTagName = 64;  // of a name kept for a refusal's text

// The characters that a start tag's scan stops at: the rest of a tag only passes.
bool IsTagMark(char c) {
  return c == '"' || c == '\'' || c == '>' || c == '=';
}
// Where a start tag's name ends.
bool EndsTagName(char c) {
  return IsTagMark(c) || IsSpace(c) || c == '/';
}

template <class Stop>
std::size_t Skip(const char* data, std::size_t from, std::size_t size, Stop stop) {
  while (from < size && !stop(data[from])) ++from;
  return from;
}

int CountLines(const char* data, std::size_t size) {
  int lines = 0;
  const char* end = data + size;
  for (const char* p = data;
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))); ++p)
    ++lines;
  return lines;
}

}  // namespace

bool IsAsciiCompatibleEncoding(std::string_view name) {
  std::string upper;
  for (char c : name) upper += AsciiUpper(c);
  const auto starts = [&](std::string_view p) { return upper.compare(0, p.size(), p) == 0; };
  return upper == "UTF-8" || upper == "UTF8" || upper == "US-ASCII" || upper == "ASCII" ||
         upper == "KOI8-R" || upper == "KOI8-U" || upper == "CP866" || upper == "IBM866" ||
         starts("WINDOWS-125") || starts("CP125") || starts("ISO-8859-") || starts("ISO8859-");
}

std::string MarkupScanner::Start(const char*& data, std::size_t& size) {
  started_ = true;
  if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
    data += 3;  // the UTF-8 byte order mark
    size -= 3;
  } else if (size > 0 && IsWideOrEbcdic(data, size)) {
    refused_line_ = 1;
    return "The file's encoding is not accepted";
  }
  return {};
}

std::string MarkupScanner::EndOfDeclaration(const char* data, std::size_t at) {
  in_declaration_ = false;
  const std::string_view text(declaration_);
  if (text.size() < 4 || text.compare(0, 3, "xml") != 0 || !IsSpace(text[3])) return {};
  const std::string_view encoding = PseudoAttribute(text, "encoding");
  if (encoding.empty() || IsAsciiCompatibleEncoding(encoding)) return {};
  return Refuse("Encoding \"" + std::string(encoding) + "\" is not accepted", data, at);
}

std::string MarkupScanner::Feed(const char* data, std::size_t size) {
  if (!started_) {
    if (std::string refusal = Start(data, size); !refusal.empty()) return refusal;
  }
  std::size_t i = 0;
  while (i < size) {
    const char c = data[i];
    switch (state_) {
      case State::Text: {
        const void* lt = std::memchr(data + i, '<', size - i);
        const std::size_t end =
            lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : size;
        if (only_prolog_ && !IsBlank(std::string_view(data + i, end - i))) only_prolog_ = false;
        if (lt) {
          state_ = State::Lt;
          in_declaration_ = offset_ + end == 0;  // a "<?" there opens the XML declaration
          i = end + 1;
        } else {
          i = end;
        }
        continue;
      }
      case State::Lt:
        if (c == '!') {
          state_ = State::Bang;
          bang_.clear();
        } else if (c == '?') {
          state_ = State::Pi;
          mark_ = 0;
          declaration_.clear();
        } else if (c == '/') {
          state_ = State::EndTag;
          only_prolog_ = false;
        } else {
          state_ = State::Tag;
          only_prolog_ = false;
          attributes_ = 0;
          name_.clear();
          naming_ = true;
          continue;  // the name's first character
        }
        if (c != '?') in_declaration_ = false;
        break;
      case State::Bang:
        bang_ += c;
        if (bang_ == "--") {
          state_ = State::Comment;
          mark_ = 0;
        } else if (bang_ == "[CDATA[") {
          state_ = State::Cdata;
          mark_ = 0;
          only_prolog_ = false;
        } else if (bang_ == "DOCTYPE") {
          return Refuse("Document type declarations are not accepted", data, i);
        } else if (!IsPrefixOf(bang_, "--") && !IsPrefixOf(bang_, "[CDATA[") &&
                   !IsPrefixOf(bang_, "DOCTYPE")) {
          state_ = State::Text;  // not well-formed: the parser says so
          only_prolog_ = false;
        }
        break;
      case State::Tag:
        if (naming_) {
          const std::size_t end = Skip(data, i, size, [](char m) { return EndsTagName(m); });
          if (name_.size() < kMaxTagName)
            name_.append(data + i, std::min(end - i, kMaxTagName - name_.size()));
          i = end;
          if (i == size) continue;
        } else if (!IsTagMark(c)) {
          i = Skip(data, i, size, [](char m) { return IsTagMark(m); });
          continue;
        }
        if (const char m = data[i]; m == '"' || m == '\'') {
          state_ = State::Quote;
          quote_ = m;
          naming_ = false;
        } else if (m == '>') {
          state_ = State::Text;
        } else if (m == '=') {
          naming_ = false;
          if (++attributes_ > kXmlMaxAttributes)
            return Refuse("Element \"" + name_ + "\" has more than " +
                              std::to_string(kXmlMaxAttributes) + " attributes",
                          data, i);
        } else {
          naming_ = false;  // a blank or "/" after the name
        }
        break;
      case State::Quote: {
        const void* q = std::memchr(data + i, quote_, size - i);
        if (!q) {
          i = size;
          continue;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(q) - data);
        state_ = State::Tag;
        break;
      }
      case State::EndTag: {
        const void* gt = std::memchr(data + i, '>', size - i);
        if (!gt) {
          i = size;
          continue;
        }
        i = static_cast<std::size_t>(static_cast<const char*>(gt) - data);
        state_ = State::Text;
        break;
      }
      case State::Pi:
        if (mark_ == '?' && c == '>') {
          state_ = State::Text;
          if (in_declaration_) {
            if (std::string refusal = EndOfDeclaration(data, i); !refusal.empty()) return refusal;
          }
        } else if (in_declaration_) {
          if (declaration_.size() < kMaxDeclaration)
            declaration_ += c;
          else
            in_declaration_ = false;  // no declaration is that long: the parser says what it is
        }
        mark_ = c;
        break;
      case State::Comment:
      case State::Cdata: {
        // "-->" or "]]>": two or more of the mark, then ">".
        const char closing = state_ == State::Comment ? '-' : ']';
        if (c == closing) {
          ++mark_;
        } else {
          if (c == '>' && mark_ >= 2) state_ = State::Text;
          mark_ = 0;
        }
        break;
      }
    }
    ++i;
  }
  lines_ += CountLines(data, size);
  offset_ += size;
  return {};
}

std::string MarkupScanner::Refuse(std::string text, const char* data, std::size_t at) {
  refused_line_ = 1 + lines_ + CountLines(data, at);
  return text;
}

}  // namespace zelk::xmlparts
