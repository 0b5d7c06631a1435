#include "import/uDataFilesXml_Scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/number/integer.h"
#include "import/uDataFilesXml.h"
#include "import/uDataFilesXml_Chars.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::xmlparts {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsPrefixOf(std::string_view part, std::string_view whole) {
  return whole.substr(0, part.size()) == part;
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
// The names of the data files are ASCII. Beyond it, the editions of XML disagree on the
// characters a name may hold, and so do parsers: what one takes, another refuses.
constexpr const char* kNameBeyondAscii = "A name beyond ASCII is not accepted";
constexpr std::size_t kMaxTagName = 64;  // of a name kept for a refusal's text

// A set of bytes, looked up by the byte's value.
struct ByteSet {
  bool has[256] = {};
  constexpr explicit ByteSet(std::string_view bytes) {
    for (char c : bytes) has[static_cast<unsigned char>(c)] = true;
  }
  bool operator()(char c) const { return has[static_cast<unsigned char>(c)]; }
};

// The characters that a start tag's scan stops at: the rest of a tag only passes.
constexpr ByteSet kTagMark("\"'>=");
// Where a start tag's name ends.
constexpr ByteSet kNameEnd("\"'>= \t\r\n/");

// The searches below look at 16 bytes at a time where the piece has them: the markup between the
// bytes they stop at is mostly a few bytes up to a few dozen (names, short values), too short for
// a library search to pay for its call.
#if defined(__SSE2__)
__m128i Block(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
unsigned Matches(__m128i block, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(c))));
}
#endif

// The first `c` from p on, or end.
const char* Find(const char* p, const char* end, char c) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16)
    if (const unsigned m = Matches(Block(p), c)) return p + __builtin_ctz(m);
#endif
  while (p < end && *p != c) ++p;
  return p;
}

bool BeyondAscii(char c) {
  return (static_cast<unsigned char>(c) & 0x80) != 0;
}

// The first mark of a start tag, or byte beyond ASCII, from p on, or end.
const char* FindTagMark(const char* p, const char* end) {
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    const __m128i b = Block(p);
    if (const unsigned m = Matches(b, '"') | Matches(b, '\'') | Matches(b, '=') | Matches(b, '>') |
                           static_cast<unsigned>(_mm_movemask_epi8(b)))
      return p + __builtin_ctz(m);
  }
#endif
  while (p < end && !kTagMark(*p) && !BeyondAscii(*p)) ++p;
  return p;
}

// Names are short: a byte at a time.
const char* FindNameEnd(const char* p, const char* end) {
  while (p < end && !kNameEnd(*p)) ++p;
  return p;
}

enum class Opening { More, Plain, ByteOrderMark, Wide };

// What the file's first bytes tell, as far as they go. The wide and EBCDIC starts are told by
// their first bytes as the parser tells them.
Opening Judge(std::string_view seen) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  constexpr std::string_view kWide[] = {{"\0", 1}, "\xFE\xFF", "\xFF\xFE", {"<\0", 2}, "Lo\xA7"};
  if (seen == kMark) return Opening::ByteOrderMark;
  if (IsPrefixOf(seen, kMark)) return Opening::More;
  for (const std::string_view wide : kWide) {
    if (seen == wide) return Opening::Wide;
    if (IsPrefixOf(seen, wide)) return Opening::More;
  }
  return Opening::Plain;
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

bool IsUtf8(std::string_view name) {
  return SameNameNoCase(name, "UTF-8") || SameNameNoCase(name, "UTF8");
}

bool IsAsciiCompatibleEncoding(std::string_view name) {
  std::string upper;
  for (char c : name) upper += AsciiUpper(c);
  // The number after a family's name: digits without a leading zero, in [low, high].
  const auto numbered = [&](std::string_view family, int low, int high) {
    if (upper.compare(0, family.size(), family) != 0) return false;
    const std::string_view number = std::string_view(upper).substr(family.size());
    if (number.empty() || number.size() > 4 || number[0] == '0' ||
        number.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    const std::optional<int> n = TryParseInteger<int>(number);
    return n && *n >= low && *n <= high;
  };
  // Windows-1255 and Windows-1258 write a character in several bytes at times (a letter and its
  // marks, which their conversion joins).
  const auto windows = [&](std::string_view family) {
    return numbered(family, 1250, 1257) && upper.back() != '5';
  };
  return upper == "UTF-8" || upper == "UTF8" || upper == "US-ASCII" || upper == "ASCII" ||
         upper == "KOI8-R" || upper == "KOI8-U" || upper == "CP866" || upper == "IBM866" ||
         windows("WINDOWS-") || windows("CP") || numbered("ISO-8859-", 1, 16) ||
         numbered("ISO8859-", 1, 16);
}

std::string MarkupScanner::Feed(const char* data, std::size_t size) {
  if (!started_) {
    if (std::string refusal = Start(data, size); !refusal.empty() || !started_) return refusal;
  }
  return Scan(data, size);
}

std::string MarkupScanner::Start(const char*& data, std::size_t& size) {
  while (size > 0) {
    start_[held_++] = *data++;
    --size;
    switch (Judge(std::string_view(start_, held_))) {
      case Opening::More:
        continue;
      case Opening::ByteOrderMark:
        started_ = true;
        byte_order_mark_ = true;
        held_ = 0;  // the UTF-8 byte order mark: no part of the document
        return {};
      case Opening::Wide:
        started_ = true;
        held_ = 0;
        refused_line_ = 1;
        return "The file's encoding is not accepted";
      case Opening::Plain:
        started_ = true;
        return Scan(start_, std::exchange(held_, 0));
    }
  }
  return {};
}

std::string MarkupScanner::Scan(const char* data, std::size_t size) {
  const char* p = data;
  const char* const end = data + size;
  std::string refusal;
  name_part_ = {};
  while (p < end) {
    // The markup runs over the bytes that are valid text, so that whichever refusal comes first
    // in the file is the one given, however the file is cut into pieces.
    std::string invalid;
    const std::size_t valid = Valid(reinterpret_cast<const unsigned char*>(p),
                                    static_cast<std::size_t>(end - p), invalid);
    const char* stop = p + valid;
    p = Markup(p, stop, data, refusal);
    if (!refusal.empty()) return refusal;
    if (!invalid.empty())
      return Refuse(std::move(invalid), data, static_cast<std::size_t>(p - data));
    // A byte beyond ASCII while the declaration is read: it is none, or no valid one.
    if (p < end && encoding_ == Encoding::Undecided) encoding_ = Encoding::Utf8;
    // A start tag that goes on after these bytes keeps its name, as far as it is in them.
    if (state_ == State::Tag || state_ == State::Quote) KeepName(name_part_);
    name_part_ = {};
  }
  lines_ += CountLines(data, size);
  offset_ += size;
  return {};
}

const char* MarkupScanner::Markup(const char* p, const char* end, const char* data,
                                  std::string& refusal) {
  while (p < end && refusal.empty()) {
    switch (state_) {
      case State::Text: {
        const char* lt = Find(p, end, '<');
        if (lt < end) {
          state_ = State::Lt;
          // a "<?" there opens the XML declaration
          in_declaration_ = offset_ + static_cast<std::size_t>(lt - data) == 0;
          ++lt;
        }
        p = lt;
        break;
      }
      case State::Lt:
        p = Lt(p);
        break;
      case State::Bang:
        p = Bang(p, end, data, refusal);
        break;
      case State::Tag:
        p = Tag(p, end, data, refusal);
        break;
      case State::Quote:
      case State::EndTag: {
        const char* stop = Find(p, end, state_ == State::Quote ? quote_ : '>');
        if (stop < end) {
          state_ = state_ == State::Quote ? State::Tag : State::Text;
          ++stop;
        }
        p = stop;
        break;
      }
      case State::Pi:
        p = Instruction(p, end, data, refusal);
        break;
      case State::Comment:
      case State::Cdata:
        p = Closing(p, end);
        break;
    }
    // Past the start of the file without a declaration being read: there is none.
    if (!in_declaration_ && encoding_ == Encoding::Undecided) encoding_ = Encoding::Utf8;
  }
  return p;
}

std::size_t MarkupScanner::Valid(const unsigned char* p, std::size_t size, std::string& refusal) {
  std::size_t i = 0;
  for (;;) {
    if (continuation_ == 0) {
#if defined(__SSE2__)
      // Printable ASCII, which every encoding here takes as it stands: 16 bytes at a time.
      while (size - i >= 16 &&
             _mm_movemask_epi8(_mm_cmplt_epi8(Block(reinterpret_cast<const char*>(p + i)),
                                              _mm_set1_epi8(0x20))) == 0)
        i += 16;
#endif
      if (i == size) return i;
      const unsigned char c = p[i];
      if (c < 0x20) {
        if (c != '\t' && c != '\n' && c != '\r') {
          refusal = NotAllowed(c);
          return i;
        }
        ++i;
        continue;
      }
      if (c < 0x80 || encoding_ == Encoding::SingleByte) {
        ++i;
        continue;
      }
      if (encoding_ == Encoding::Undecided) return i;
      if (encoding_ == Encoding::Ascii) {
        char text[48];
        std::snprintf(text, sizeof text, "Byte 0x%02X is not ASCII", c);
        refusal = text;
        return i;
      }
      // The first byte of a sequence, and the range its second byte must lie in.
      next_low_ = 0x80;
      next_high_ = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        continuation_ = 1;
        character_ = c & 0x1Fu;
      } else if (c >= 0xE0 && c <= 0xEF) {
        continuation_ = 2;
        character_ = c & 0x0Fu;
        if (c == 0xE0) next_low_ = 0xA0;   // overlong
        if (c == 0xED) next_high_ = 0x9F;  // surrogates
      } else if (c >= 0xF0 && c <= 0xF4) {
        continuation_ = 3;
        character_ = c & 0x07u;
        if (c == 0xF0) next_low_ = 0x90;   // overlong
        if (c == 0xF4) next_high_ = 0x8F;  // beyond U+10FFFF
      } else {
        refusal = "Invalid UTF-8 byte sequence";
        return i;
      }
      ++i;
      continue;
    }
    // A sequence's next byte, also when the piece before ended inside the sequence.
    if (i == size) return i;
    const unsigned char c = p[i];
    if (c < next_low_ || c > next_high_) {
      refusal = "Invalid UTF-8 byte sequence";
      return i;
    }
    next_low_ = 0x80;
    next_high_ = 0xBF;
    character_ = (character_ << 6) | (c & 0x3Fu);
    if (--continuation_ == 0 && (character_ == 0xFFFE || character_ == 0xFFFF)) {
      refusal = NotAllowed(character_);
      return i;
    }
    ++i;
  }
}

std::string MarkupScanner::NotAllowed(std::uint32_t character) const {
  char text[64];
  std::snprintf(text, sizeof text, "Character U+%04X is not allowed", character);
  return text;
}

const char* MarkupScanner::Lt(const char* p) {
  const char c = *p;
  if (c != '?') in_declaration_ = false;
  switch (c) {
    case '!':
      state_ = State::Bang;
      bang_.clear();
      return p + 1;
    case '?':
      state_ = State::Pi;
      mark_ = 0;
      declaration_.clear();
      pi_target_ = true;
      return p + 1;
    case '/':
      state_ = State::EndTag;
      return p + 1;
    default:
      state_ = State::Tag;
      attributes_ = 0;
      name_.clear();
      naming_ = true;
      return p;  // the name's first character
  }
}

const char* MarkupScanner::Tag(const char* p, const char* end, const char* data,
                               std::string& refusal) {
  if (naming_) {
    const char* stop = FindNameEnd(p, end);
    name_part_ = std::string_view(p, static_cast<std::size_t>(stop - p));
    if (const char* beyond = std::find_if(p, stop, BeyondAscii); beyond != stop) {
      refusal = Refuse(kNameBeyondAscii, data, static_cast<std::size_t>(beyond - data));
      return beyond;
    }
    if (stop == end) return end;
    naming_ = false;
    p = stop;
    if (!kTagMark(*p)) ++p;  // a blank or "/" after the name
  }
  // The attributes: a mark outside the values, then the value's other quote, up to the ">".
  for (;;) {
    p = FindTagMark(p, end);
    if (p == end) return end;
    char m = *p++;
    if (m == '>') {
      state_ = State::Text;
      return p;
    }
    if (BeyondAscii(m)) {  // outside the values: in a name, or where nothing may stand
      refusal = Refuse(kNameBeyondAscii, data, static_cast<std::size_t>(p - 1 - data));
      return p;
    }
    if (m == '=') {
      if (++attributes_ > kXmlMaxAttributes) {
        KeepName(name_part_);
        refusal = Refuse("Element \"" + name_ + "\" has more than " +
                             std::to_string(kXmlMaxAttributes) + " attributes",
                         data, static_cast<std::size_t>(p - 1 - data));
        return p;
      }
      if (p == end || (*p != '"' && *p != '\'')) continue;
      m = *p++;  // the value's quote, as it mostly is, right after the "="
    }
    const char* close = m == '"' ? Find(p, end, '"') : Find(p, end, '\'');
    if (close == end) {
      state_ = State::Quote;
      quote_ = m;
      return end;
    }
    p = close + 1;
  }
}

const char* MarkupScanner::Bang(const char* p, const char* end, const char* data,
                                std::string& refusal) {
  for (; p < end && state_ == State::Bang; ++p) {
    bang_ += *p;
    if (bang_ == "--") {
      state_ = State::Comment;
      mark_ = 0;
    } else if (bang_ == "[CDATA[") {
      state_ = State::Cdata;
      mark_ = 0;
    } else if (bang_ == "DOCTYPE") {
      refusal = Refuse("Document type declarations are not accepted", data,
                       static_cast<std::size_t>(p - data));
      return p;
    } else if (!IsPrefixOf(bang_, "--") && !IsPrefixOf(bang_, "[CDATA[") &&
               !IsPrefixOf(bang_, "DOCTYPE")) {
      state_ = State::Text;  // not well-formed: the parser says so
    }
  }
  return p;
}

const char* MarkupScanner::Instruction(const char* p, const char* end, const char* data,
                                       std::string& refusal) {
  // The target, a name like those of the start tags.
  for (const char* t = p; t < end && pi_target_; ++t) {
    if (IsSpace(*t) || *t == '?') {
      pi_target_ = false;
    } else if (BeyondAscii(*t)) {
      refusal = Refuse(kNameBeyondAscii, data, static_cast<std::size_t>(t - data));
      return t;
    }
  }
  // The XML declaration's text is kept a character at a time; it is short.
  while (p < end && in_declaration_) {
    const char c = *p++;
    if (mark_ == '?' && c == '>') {
      state_ = State::Text;
      refusal = EndOfDeclaration(data, static_cast<std::size_t>(p - 1 - data));
      return p;
    }
    if (declaration_.size() < kMaxDeclaration)
      declaration_ += c;
    else
      in_declaration_ = false;  // no declaration is that long: the parser says what it is
    mark_ = c;
  }
  // Any other instruction ends at the first "?>": only each ">" and the byte before it matter.
  while (p < end) {
    const char* gt = Find(p, end, '>');
    if (gt == end) {
      mark_ = end[-1];
      return end;
    }
    const int before = gt == p ? mark_ : gt[-1];
    p = gt + 1;
    if (before == '?') {
      state_ = State::Text;
      return p;
    }
    mark_ = '>';
  }
  return p;
}

const char* MarkupScanner::Closing(const char* p, const char* end) {
  // "-->" or "]]>": two or more of the mark, then ">". Only the count up to two matters.
  const char closing = state_ == State::Comment ? '-' : ']';
  while (p < end) {
    if (mark_ == 0) {
      p = Find(p, end, closing);  // the bytes before it leave the count at none
      if (p == end) return end;
    }
    const char c = *p++;
    if (c == closing) {
      mark_ = std::min(mark_ + 1, 2);
    } else {
      const bool closes = c == '>' && mark_ >= 2;
      mark_ = 0;
      if (closes) {
        state_ = State::Text;
        return p;
      }
    }
  }
  return p;
}

std::string MarkupScanner::EndOfDeclaration(const char* data, std::size_t at) {
  in_declaration_ = false;
  const std::string_view text(declaration_);
  if (text.size() < 4 || text.compare(0, 3, "xml") != 0 || !IsSpace(text[3])) return {};
  const std::string_view encoding = PseudoAttribute(text, "encoding");
  if (encoding.empty()) return {};
  if (!IsAsciiCompatibleEncoding(encoding))
    return Refuse("Encoding \"" + std::string(encoding) + "\" is not accepted", data, at);
  const bool utf8 = IsUtf8(encoding);
  if (byte_order_mark_ && !utf8)
    return Refuse(
        "The byte order mark contradicts the declared encoding \"" + std::string(encoding) + "\"",
        data, at);
  const bool ascii = SameNameNoCase(encoding, "US-ASCII") || SameNameNoCase(encoding, "ASCII");
  if (encoding_ == Encoding::Undecided)
    encoding_ = utf8 ? Encoding::Utf8 : ascii ? Encoding::Ascii : Encoding::SingleByte;
  return {};
}

void MarkupScanner::KeepName(std::string_view part) {
  if (name_.size() < kMaxTagName)
    name_.append(part.data(), std::min(part.size(), kMaxTagName - name_.size()));
}

std::string MarkupScanner::Refuse(std::string text, const char* data, std::size_t at) {
  refused_line_ = 1 + lines_ + CountLines(data, at);
  return text;
}

}  // namespace zelk::xmlparts
