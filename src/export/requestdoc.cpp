#include "export/requestdoc.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"

namespace zelk {

namespace {

struct TTags {
  std::string_view open;
  std::string_view close;
};

constexpr std::array<TTags, 12> kTags = {{
    {"<LostCardReqs>", "</LostCardReqs>"},
    {"<ClientList>", "</ClientList>"},
    {"<TRNs>", "</TRNs>"},
    {"<DRReqs>", "</DRReqs>"},
    {"<IBSConf> ", "</IBSConf>"},
    {"<ConfDRReqs>", "</ConfDRReqs>"},
    {"<DDReqs>", "</DDReqs>"},
    {"<ConfDDReqs>", "</ConfDDReqs>"},
    {"<RCLReqs>", "</RCLReqs>"},
    {"<ConfRCLReqs>", "</ConfRCLReqs>"},
    {"<ChHolderReqs>", "</ChHolderReqs>"},
    {"<POSPrices>", "</POSPrices>"},
}};

const TTags& TagsOf(TSection s) {
  return kTags.at(static_cast<std::size_t>(s));
}

constexpr std::string_view kTrnsOpen = "<TRNs>";
constexpr std::string_view kTrnsClose = "</TRNs>";
constexpr std::string_view kGroupClose = "</TrnGroup>";

// Room for a full document and its close tags, so that building never reallocates.
constexpr std::size_t kSlack = 64 * 1024;

// Length of the run of ASCII bytes at the start of s, read eight bytes at a time.
std::size_t AsciiRun(const char* s, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + i, 8);
    if (w & 0x8080808080808080ull) break;
    i += 8;
  }
  while (i < n && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The Windows-1251 byte of the commonest non-ASCII characters of the rows (the Russian letters),
// or -1 for the rest, which go through the code-page module.
int CyrillicByte(unsigned char b0, unsigned char b1) {
  const unsigned c = ((b0 & 0x1Fu) << 6) | (b1 & 0x3Fu);
  if (c >= 0x410 && c <= 0x44F) return static_cast<int>(0xC0 + (c - 0x410));
  if (c == 0x401) return 0xA8;  // Ё
  if (c == 0x451) return 0xB8;  // ё
  return -1;
}

std::string Two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

std::string Four(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", v);
  return buf;
}

}  // namespace

std::string_view SectionOpenTag(TSection Section) {
  return TagsOf(Section).open;
}
std::string_view SectionCloseTag(TSection Section) {
  return TagsOf(Section).close;
}

void AppendCp1251(std::string& Out, std::string_view Utf8) {
  const char* s = Utf8.data();
  const std::size_t n = Utf8.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t ascii = AsciiRun(s + i, n - i);
    Out.append(s + i, ascii);
    i += ascii;
    if (i == n) break;
    // A run of non-ASCII bytes holds whole UTF-8 sequences when the text is valid.
    std::size_t j = i;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x80) ++j;
    std::size_t k = i;
    while (k + 1 < j) {
      const auto b0 = static_cast<unsigned char>(s[k]);
      const auto b1 = static_cast<unsigned char>(s[k + 1]);
      if ((b0 & 0xE0) != 0xC0 || (b1 & 0xC0) != 0x80) break;
      const int byte = CyrillicByte(b0, b1);
      if (byte < 0) break;
      Out += static_cast<char>(byte);
      k += 2;
    }
    if (k < j)
      Out += cp::Utf8ToCp1251(std::string_view(s + k, j - k), cp::Unmappable::CharReference);
    i = j;
  }
}

TRequestDataDocument::TRequestDataDocument(TDeliver Deliver, std::size_t Limit)
    : deliver_(std::move(Deliver)), limit_(Limit) {}

void TRequestDataDocument::Discard() {
  doc_.clear();
  open_ = false;
  group_.reset();
}

void TRequestDataDocument::Open(std::string_view OpenTags) {
  if (doc_.capacity() < limit_ + kSlack) doc_.reserve(limit_ + kSlack);
  doc_.clear();
  doc_ += kRequestDataHeader;
  doc_ += OpenTags;
  open_ = true;
  group_.reset();
}

void TRequestDataDocument::Deliver() {
  // The document ends here whatever the delivery does.
  struct End {
    TRequestDataDocument& d;
    ~End() { d.Discard(); }
  } end{*this};
  deliver_(doc_);
}

void TRequestDataDocument::BeginSection(TSection Section) {
  Discard();
  section_ = Section;
}

void TRequestDataDocument::AddRow(std::string_view Utf8, std::string_view Suffix) {
  if (!open_) Open(TagsOf(section_).open);
  AppendCp1251(doc_, Utf8);
  doc_ += Suffix;
  if (doc_.size() >= limit_) {
    doc_ += TagsOf(section_).close;
    Deliver();
  }
}

void TRequestDataDocument::EndSection() {
  if (!open_) return;
  doc_ += TagsOf(section_).close;
  Deliver();
}

void TRequestDataDocument::BeginClientList() {
  section_ = TSection::ClientList;
  trnWritten_ = false;
  Open(TagsOf(TSection::ClientList).open);
}

void TRequestDataDocument::AddClient(std::string_view Utf8) {
  AppendCp1251(doc_, Utf8);
}

void TRequestDataDocument::BeginTrns() {
  section_ = TSection::TRNs;
  doc_ += TagsOf(TSection::ClientList).close;
  doc_ += kTrnsOpen;
}

void TRequestDataDocument::CloseTrnDocument() {
  // The flag is the emitent's, not the document's: every document after the first row carries a
  // group, and the first one carries none until a row has been written.
  if (trnWritten_) doc_ += kGroupClose;
  doc_ += kTrnsClose;
  Deliver();
}

void TRequestDataDocument::AddTrn(int ClientType, std::string_view Utf8) {
  if (open_ && doc_.size() >= limit_) CloseTrnDocument();
  if (!open_) Open(kTrnsOpen);
  if (!group_ || *group_ != ClientType) {
    if (group_) doc_ += kGroupClose;
    doc_ += "<TrnGroup Type=\"";
    doc_ += std::to_string(ClientType);
    doc_ += "\">";
    group_ = ClientType;
  }
  AppendCp1251(doc_, Utf8);
  trnWritten_ = true;
}

void TRequestDataDocument::EndTrns() {
  if (open_) CloseTrnDocument();
}

namespace {

// The number of characters of UTF-8 text: the characters of its Windows-1251 form, one byte each.
std::size_t CharCount(std::string_view Utf8) {
  std::size_t n = 0;
  for (const char c : Utf8)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// The first Count characters of UTF-8 text (all of it when it is shorter).
std::string_view FirstChars(std::string_view Utf8, std::size_t Count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < Utf8.size(); ++i) {
    if ((static_cast<unsigned char>(Utf8[i]) & 0xC0) != 0x80) {
      if (chars == Count) return Utf8.substr(0, i);
      ++chars;
    }
  }
  return Utf8;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string FormatRclRow(std::string_view Pattern, std::string_view DateBegin,
                         std::string_view DateOf) {
  const std::string_view args[] = {DateBegin, DateOf};
  std::size_t next = 0;
  std::string out;
  out.reserve(Pattern.size() + DateBegin.size() + DateOf.size());
  auto fail = [&]() -> EFormatError {
    return EFormatError("Format '" + std::string(Pattern) +
                        "' invalid or incompatible with argument");
  };
  // A run of decimal digits at i, moved past; a number too long for any text is an error.
  auto number = [&](std::size_t& i) -> std::size_t {
    const std::size_t from = i;
    while (i < Pattern.size() && IsDigit(Pattern[i])) ++i;
    if (i == from) return 0;
    const auto value =
        TryParseInteger<std::uint32_t>(Pattern.substr(from, i - from), {Blanks::None, Signs::None});
    if (!value || *value > 1'000'000) throw fail();
    return *value;
  };
  for (std::size_t i = 0; i < Pattern.size(); ++i) {
    const char c = Pattern[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // %[index:][-][width][.precision]conversion
    ++i;
    if (i < Pattern.size() && Pattern[i] == '%') {
      out += '%';
      continue;
    }
    std::optional<std::size_t> width;
    const std::size_t digitsAt = i;
    std::size_t value = number(i);
    if (i < Pattern.size() && Pattern[i] == ':') {
      if (i == digitsAt) throw fail();
      next = value;  // the following plain specifiers go on from here
      ++i;
    } else if (i > digitsAt) {
      width = value;
    }
    bool left = false;
    if (!width) {
      if (i < Pattern.size() && Pattern[i] == '-') {
        left = true;
        ++i;
      }
      const std::size_t widthAt = i;
      value = number(i);
      if (i > widthAt) width = value;
    }
    std::optional<std::size_t> precision;
    if (i < Pattern.size() && Pattern[i] == '.') {
      ++i;
      precision = number(i);
    }
    // A '*' (a width or index taken from the arguments) asks for a number: the arguments are
    // texts. So does every conversion but s.
    if (i >= Pattern.size() || (Pattern[i] != 's' && Pattern[i] != 'S')) throw fail();
    if (next >= std::size(args)) throw fail();
    std::string_view text = args[next++];
    if (precision) text = FirstChars(text, *precision);
    const std::size_t chars = CharCount(text);
    const std::size_t pad = width && *width > chars ? *width - chars : 0;
    if (!left) out.append(pad, ' ');
    out += text;
    if (left) out.append(pad, ' ');
  }
  return out;
}

std::string FormatDrDate(db::DateTime Value) {
  using namespace std::chrono;
  const auto day = floor<days>(Value);
  const year_month_day ymd{day};
  const hh_mm_ss<milliseconds> tod{Value - day};
  return Four(static_cast<int>(ymd.year())) + Two(static_cast<int>(unsigned(ymd.month()))) +
         Two(static_cast<int>(unsigned(ymd.day()))) + Two(static_cast<int>(tod.hours().count())) +
         Two(static_cast<int>(tod.minutes().count())) +
         Two(static_cast<int>(tod.seconds().count()));
}

std::string FieldText(const db::Value& Value) {
  using namespace std::chrono;
  struct Visitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(double) const { return Comma(value.AsString()); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const db::Decimal& v) const { return Comma(v.text); }
    std::string operator()(db::DateTime v) const {
      const auto day = floor<days>(v);
      const year_month_day ymd{day};
      const hh_mm_ss<milliseconds> tod{v - day};
      std::string text = Two(static_cast<int>(unsigned(ymd.day()))) + "." +
                         Two(static_cast<int>(unsigned(ymd.month()))) + "." +
                         Four(static_cast<int>(ymd.year()));
      if (v != day) {
        text += " " + Two(static_cast<int>(tod.hours().count())) + ":" +
                Two(static_cast<int>(tod.minutes().count())) + ":" +
                Two(static_cast<int>(tod.seconds().count()));
      }
      return text;
    }
    static std::string Comma(std::string s) {
      for (auto& ch : s)
        if (ch == '.') ch = ',';
      return s;
    }
    const db::Value& value;
  };
  return std::visit(Visitor{Value}, Value.Get());
}

}  // namespace zelk
