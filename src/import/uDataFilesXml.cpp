#include "import/uDataFilesXml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/codepage/codepage.h"

namespace zelk {
namespace {

// ---------------------------------------------------------------------------------------------
// Names and the node model

std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameName(const xmlChar* s, std::string_view name) {
  if (!s) return name.empty();
  for (char c : name) {
    if (*s == 0 || static_cast<char>(*s) != c) return false;
    ++s;
  }
  return *s == 0;
}

bool SameNameNoCase(const xmlChar* s, std::string_view name) {
  if (!s) return name.empty();
  for (char c : name) {
    if (*s == 0 || AsciiUpper(static_cast<char>(*s)) != AsciiUpper(c)) return false;
    ++s;
  }
  return *s == 0;
}

bool IsBlank(const xmlChar* s) {
  if (!s) return true;
  for (; *s; ++s)
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  return true;
}

bool IsTextLike(const xmlNode* n) {
  return n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE ||
         n->type == XML_ENTITY_REF_NODE;
}

// Child nodes of the model: elements and texts that are not layout whitespace.
bool IsListed(const xmlNode* n) {
  if (n->type == XML_ELEMENT_NODE || n->type == XML_ENTITY_REF_NODE) return true;
  if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) return !IsBlank(n->content);
  return false;
}

xmlNode* FirstListed(xmlNode* n) {
  while (n && !IsListed(n)) n = n->next;
  return n;
}

xmlNode* FirstElement(xmlNode* n) {
  while (n && n->type != XML_ELEMENT_NODE) n = n->next;
  return n;
}

xmlNode* AsNode(xmlAttr* a) {
  return reinterpret_cast<xmlNode*>(a);
}
xmlAttr* AsAttr(xmlNode* n) {
  return reinterpret_cast<xmlAttr*>(n);
}

// Appends a list of texts and entity references as the reader presents them: references replaced.
void AppendTexts(std::string& out, xmlNode* list, bool skipBlank) {
  for (xmlNode* n = list; n; n = n->next) {
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (!skipBlank || !IsBlank(n->content)) out += View(n->content);
    } else if (n->type == XML_ENTITY_REF_NODE) {
      xmlChar* s = xmlNodeGetContent(n);  // the entity's replacement text
      out += View(s);
      xmlFree(s);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::string Quote(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  s += '\'';
  s += text;
  s += '\'';
  return s;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// ---------------------------------------------------------------------------------------------
// Loading

struct LoadError {
  bool set = false;
  int code = 0;
  int line = 0;
  std::string message;
};

// Keeps the first error of a parse: later ones are mostly consequences of it.
void OnParseError(void* userData, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  auto* sink = static_cast<LoadError*>(ctxt ? ctxt->_private : nullptr);
  if (!sink || sink->set || !error) return;
  if (error->level != XML_ERR_ERROR && error->level != XML_ERR_FATAL) return;
  sink->set = true;
  sink->code = error->code;
  sink->line = error->line;
  sink->message = error->message ? error->message : "";
  while (!sink->message.empty() && (sink->message.back() == '\n' || sink->message.back() == '\r' ||
                                    sink->message.back() == ' '))
    sink->message.pop_back();
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

std::string SystemMessage(int err) {
  return std::error_code(err, std::generic_category()).message();
}

std::string ReadWholeFile(const std::string& fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw XmlError("Cannot open file " + fileName + ": " + SystemMessage(errno));
  FdCloser closer{fd};
  std::string bytes;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 65536> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      throw XmlError("Cannot read file " + fileName + ": " + SystemMessage(errno));
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Whether the bytes hold nothing but a declaration, comments, processing instructions and
// whitespace: a document without a root element, which is no error.
bool HoldsNoElement(std::string_view s) {
  if (StartsWith(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  for (;;) {
    const std::size_t start = s.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return true;
    s.remove_prefix(start);
    std::string_view close;
    if (StartsWith(s, "<?")) {
      close = "?>";
    } else if (StartsWith(s, "<!--")) {
      close = "-->";
    } else {
      return false;
    }
    const std::size_t end = s.find(close, 2);
    if (end == std::string_view::npos) return false;
    s.remove_prefix(end + close.size());
  }
}

// ---------------------------------------------------------------------------------------------
// Decoded texts

// One UTF-8 character that Windows-1251 cannot carry becomes "?"; the others stay as they are.
void AppendNarrowed(std::string& out, std::string_view ch) {
  std::string narrow;  // one byte: never leaves the small-string buffer
  try {
    narrow = cp::Utf8ToCp1251(ch, cp::Unmappable::Question);
  } catch (const cp::CodepageError&) {
    narrow = "?";
  }
  if (narrow == "?")
    out += '?';
  else
    out += ch;
}

std::size_t Utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;  // a stray byte: narrowed to "?" below
}

// ---------------------------------------------------------------------------------------------
// Reads

[[noreturn]] void ThrowMissing(const char* what, XmlNode element, std::string_view name) {
  std::string message(what);
  message += " \"";
  message += name;
  message += "\" not found in element \"";
  message += element.Name();
  message += '"';
  throw XmlError(message);
}

XmlNode RequireNode(XmlNode element, std::string_view name) {
  XmlNode node = element.FindNode(name);
  if (!node) ThrowMissing("Value", element, name);
  return node;
}

XmlNode RequireAttribute(XmlNode element, std::string_view name) {
  XmlNode node = element.FindAttribute(name);
  if (!node) ThrowMissing("Attribute", element, name);
  return node;
}

std::int32_t NodeInt(XmlNode node) {
  std::string scratch;
  return XmlStrToInt(node.ValueView(scratch));
}

double NodeFloat(XmlNode node) {
  std::string scratch;
  return XmlStrToFloat(node.ValueView(scratch));
}

std::int32_t NodeIntOr(XmlNode node, std::int32_t def) {
  if (!node) return def;
  std::string scratch;
  return TryXmlStrToInt(node.ValueView(scratch)).value_or(def);
}

double NodeFloatOr(XmlNode node, double def) {
  if (!node) return def;
  std::string scratch;
  return TryXmlStrToFloat(node.ValueView(scratch)).value_or(def);
}

std::string NodeDecoded(XmlNode node) {
  std::string scratch;
  return DecodeXmlText(node.ValueView(scratch));
}

// ---------------------------------------------------------------------------------------------
// Dates

constexpr std::array<std::string_view, 7> kLongDayNames = {
    "SUNDAY", "MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY"};
constexpr std::array<std::string_view, 12> kLongMonthNames = {
    "JANUARY", "FEBRUARY", "MARCH",     "APRIL",   "MAY",      "JUNE",
    "JULY",    "AUGUST",   "SEPTEMBER", "OCTOBER", "NOVEMBER", "DECEMBER"};

constexpr std::array<std::string_view, 18> kDateTokens = {"DD", "DDD", "DDDD", "MM", "MMM", "MMMM",
                                                          "YY", "YYY", "YYYY", "HH", "NN",  "SS",
                                                          "ZZ", "ZZZ", "AP",   "AM", "AMP", "AMPM"};

bool IsDateToken(std::string_view run) {
  for (std::string_view t : kDateTokens)
    if (t == run) return true;
  return false;
}

bool StartsToken(char c) {
  switch (c) {
    case 'A':
    case 'D':
    case 'H':
    case 'M':
    case 'N':
    case 'P':
    case 'S':
    case 'Y':
    case 'Z':
      return true;
    default:
      return false;
  }
}

bool IsBlankChar(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// The text being parsed, consumed from the front and compared in upper case.
class DateText {
 public:
  explicit DateText(std::string_view text) : rest_(text) {}
  bool Empty() const { return rest_.empty(); }
  std::size_t Size() const { return rest_.size(); }
  char At(std::size_t i) const { return AsciiUpper(rest_[i]); }
  std::string_view Take(std::size_t n) {
    const std::string_view head = rest_.substr(0, n);
    rest_.remove_prefix(head.size());
    return head;
  }
  void Drop(std::size_t n) { rest_.remove_prefix(std::min(n, rest_.size())); }
  // Whether the first three characters equal the first three of `name`.
  bool StartsLike(std::string_view name) const {
    if (rest_.size() < 3 || name.size() < 3) return false;
    for (std::size_t i = 0; i < 3; ++i)
      if (At(i) != name[i]) return false;
    return true;
  }

 private:
  std::string_view rest_;
};

// A field's digits; 0 when they are no integer. Leading blanks are always allowed, trailing ones
// only where the field is trimmed.
int FieldValue(std::string_view s, bool trim) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  if (trim)
    while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return TryXmlStrToInt(s).value_or(0);
}

bool IsLeapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

bool IsValid(const XmlDateTime& t) {
  if (t.year < 1 || t.year > 9999 || t.month < 1 || t.month > 12) return false;
  if (t.day < 1 || t.day > DaysInMonth(t.year, t.month)) return false;
  return t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
         t.second < 60 && t.millisecond >= 0 && t.millisecond < 1000;
}

int CurrentLocalYear() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_year + 1900;
}

}  // namespace

// =============================================================================================
// XmlNode

XmlNode::Iterator& XmlNode::Iterator::operator++() {
  if (!node_) return *this;
  if (elements_only_) {
    node_ = FirstElement(node_->next);
  } else if (node_->type == XML_ATTRIBUTE_NODE) {
    xmlAttr* attr = AsAttr(node_);
    node_ = attr->next ? AsNode(attr->next) : FirstListed(attr->parent->children);
  } else {
    node_ = FirstListed(node_->next);
  }
  return *this;
}

XmlNode::Kind XmlNode::GetKind() const {
  if (!node_) return Kind::None;
  switch (node_->type) {
    case XML_ELEMENT_NODE:
      return Kind::Element;
    case XML_ATTRIBUTE_NODE:
      return Kind::Attribute;
    default:
      return Kind::Text;
  }
}

std::string_view XmlNode::Name() const {
  if (!node_) return {};
  if (node_->type == XML_ELEMENT_NODE) return View(node_->name);
  if (node_->type == XML_ATTRIBUTE_NODE) return View(AsAttr(node_)->name);
  return {};
}

bool XmlNode::NameIs(std::string_view name) const {
  const Kind kind = GetKind();
  if (kind != Kind::Element && kind != Kind::Attribute) return false;
  return SameName(kind == Kind::Element ? node_->name : AsAttr(node_)->name, name);
}

bool XmlNode::NameIsLike(std::string_view name) const {
  const Kind kind = GetKind();
  if (kind != Kind::Element && kind != Kind::Attribute) return false;
  return SameNameNoCase(kind == Kind::Element ? node_->name : AsAttr(node_)->name, name);
}

std::string_view XmlNode::ValueView(std::string& scratch) const {
  if (!node_) return {};
  switch (node_->type) {
    case XML_ATTRIBUTE_NODE: {
      xmlNode* list = AsAttr(node_)->children;
      if (!list) return {};
      if (!list->next && list->type == XML_TEXT_NODE) return View(list->content);
      scratch.clear();
      AppendTexts(scratch, list, false);
      return scratch;
    }
    case XML_ELEMENT_NODE: {
      // The common case, one text: a view of it. Otherwise the listed texts joined.
      xmlNode* only = nullptr;
      int texts = 0;
      for (xmlNode* n = node_->children; n; n = n->next) {
        if (IsTextLike(n) && IsListed(n)) {
          only = n;
          ++texts;
        }
      }
      if (texts == 0) return {};
      if (texts == 1 && only->type != XML_ENTITY_REF_NODE) return View(only->content);
      scratch.clear();
      AppendTexts(scratch, node_->children, true);
      return scratch;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
      return View(node_->content);
    case XML_ENTITY_REF_NODE: {
      xmlChar* s = xmlNodeGetContent(node_);
      scratch.assign(View(s));
      xmlFree(s);
      return scratch;
    }
    default:
      return {};
  }
}

std::string XmlNode::Value() const {
  std::string scratch;
  const std::string_view v = ValueView(scratch);
  if (v.data() == scratch.data()) return scratch;
  return std::string(v);
}

XmlNode::Range XmlNode::ChildNodes() const {
  if (!IsElement()) return {};
  xmlNode* first = node_->properties ? AsNode(node_->properties) : FirstListed(node_->children);
  return {Iterator(first, false), Iterator(nullptr, false)};
}

int XmlNode::ChildNodeCount() const {
  int count = 0;
  for (XmlNode n : ChildNodes()) {
    (void)n;
    ++count;
  }
  return count;
}

XmlNode XmlNode::ChildNode(int index) const {
  if (index < 0) return {};
  for (XmlNode n : ChildNodes())
    if (index-- == 0) return n;
  return {};
}

XmlNode::Range XmlNode::ChildElements() const {
  if (!IsElement()) return {};
  return {Iterator(FirstElement(node_->children), true), Iterator(nullptr, true)};
}

int XmlNode::ChildElementCount() const {
  int count = 0;
  for (XmlNode n : ChildElements()) {
    (void)n;
    ++count;
  }
  return count;
}

bool XmlNode::HasAttribute(std::string_view name) const {
  if (!IsElement()) return false;
  for (xmlAttr* a = node_->properties; a; a = a->next)
    if (SameName(a->name, name)) return true;
  return false;
}

XmlNode XmlNode::FindAttribute(std::string_view name) const {
  if (!IsElement()) return {};
  for (xmlAttr* a = node_->properties; a; a = a->next)
    if (SameNameNoCase(a->name, name)) return XmlNode(AsNode(a));
  return {};
}

std::string XmlNode::AttributeValue(std::string_view name) const {
  return FindAttribute(name).Value();
}

XmlNode XmlNode::FindNode(std::string_view name) const {
  if (XmlNode attr = FindAttribute(name)) return attr;
  if (!IsElement()) return {};
  for (xmlNode* n = FirstElement(node_->children); n; n = FirstElement(n->next))
    if (SameNameNoCase(n->name, name)) return XmlNode(n);
  return {};
}

// =============================================================================================
// XmlDocument

XmlDocument::XmlDocument(const std::string& fileName) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  std::string bytes = ReadWholeFile(fileName);
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw XmlError("File " + fileName + " is too large to load");

  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(xmlNewParserCtxt(),
                                                                    &xmlFreeParserCtxt);
  if (!ctxt) throw XmlError("Out of memory loading " + fileName);
  LoadError error;
  ctxt->_private = &error;
  ctxt->sax->serror = &OnParseError;

  // No network and no entity substitution: the files come from outside. CDATA joins the texts.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_COMPACT;
  doc_ = xmlCtxtReadMemory(ctxt.get(), bytes.data(), static_cast<int>(bytes.size()),
                           fileName.c_str(), nullptr, options);
  if (doc_) return;
  if (HoldsNoElement(bytes)) return;  // a document without a root element
  std::string message = error.set ? error.message : std::string("Document is not well-formed");
  message += " (" + fileName;
  if (error.set && error.line > 0) message += ", line " + std::to_string(error.line);
  message += ')';
  throw XmlError(message);
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept : doc_(other.doc_) {
  other.doc_ = nullptr;
}

XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept {
  if (this != &other) {
    if (doc_) xmlFreeDoc(doc_);
    doc_ = other.doc_;
    other.doc_ = nullptr;
  }
  return *this;
}

XmlDocument::~XmlDocument() {
  if (doc_) xmlFreeDoc(doc_);
}

XmlNode XmlDocument::Root() const {
  return doc_ ? XmlNode(xmlDocGetRootElement(doc_)) : XmlNode();
}

// =============================================================================================
// Conversions

std::optional<std::int32_t> TryXmlStrToInt(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1)
      return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::int32_t XmlStrToInt(std::string_view text) {
  if (auto v = TryXmlStrToInt(text)) return *v;
  throw XmlError(Quote(text) + " is not a valid integer value");
}

std::optional<double> TryXmlStrToFloat(std::string_view text) {
  // Checked here, in the reader's format, then handed to from_chars in its own ('.') format.
  std::size_t i = 0;
  const std::size_t n = text.size();
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t mantissa = i;
  std::size_t digits = 0;
  for (; i < n && IsDigit(text[i]); ++i) ++digits;
  if (i < n && text[i] == kXmlNumberFormat.decimal_separator) {
    ++i;
    for (; i < n && IsDigit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t expDigits = 0;
    for (; i < n && IsDigit(text[i]); ++i) ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  std::string buffer(text.substr(mantissa));  // short numbers stay in the small-string buffer
  for (char& c : buffer)
    if (c == kXmlNumberFormat.decimal_separator) c = '.';
  double value = 0;
  const auto [end, ec] = std::from_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::general);
  if (ec != std::errc() || end != buffer.data() + buffer.size()) return std::nullopt;
  return negative ? -value : value;
}

double XmlStrToFloat(std::string_view text) {
  if (auto v = TryXmlStrToFloat(text)) return *v;
  throw XmlError(Quote(text) + " is not a valid floating point value");
}

std::string DecodeXmlText(std::string_view held) {
  std::size_t i = 0;
  while (i < held.size() && static_cast<unsigned char>(held[i]) < 0x80) ++i;
  if (i == held.size()) return std::string(held);  // plain ASCII: nothing to narrow

  std::string out;
  out.reserve(held.size());
  out.append(held.substr(0, i));
  while (i < held.size()) {
    const auto lead = static_cast<unsigned char>(held[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    const std::size_t len = std::min(Utf8Length(lead), held.size() - i);
    const std::string_view ch = held.substr(i, len);
    // The Russian alphabet (U+0410..U+044F) is the bulk of the texts and always fits.
    const auto second = len == 2 ? static_cast<unsigned char>(ch[1]) : 0;
    if ((lead == 0xD0 && second >= 0x90 && second <= 0xBF) ||
        (lead == 0xD1 && second >= 0x80 && second <= 0x8F))
      out += ch;
    else
      AppendNarrowed(out, ch);
    i += len;
  }
  return out;
}

// =============================================================================================
// Reads

std::int32_t ReadStrictInt(XmlNode element, std::string_view name) {
  return NodeInt(RequireNode(element, name));
}

double ReadStrictFloat(XmlNode element, std::string_view name) {
  return NodeFloat(RequireNode(element, name));
}

std::string ReadStrictText(XmlNode element, std::string_view name) {
  return RequireNode(element, name).Value();
}

std::string ReadStrictTextDecoded(XmlNode element, std::string_view name) {
  return NodeDecoded(RequireNode(element, name));
}

std::int32_t ReadLenientInt(XmlNode element, std::string_view name, std::int32_t def) {
  return NodeIntOr(element.FindAttribute(name), def);
}

double ReadLenientFloat(XmlNode element, std::string_view name, double def) {
  return NodeFloatOr(element.FindAttribute(name), def);
}

std::string ReadLenientText(XmlNode element, std::string_view name, std::string_view def) {
  std::string value = element.FindAttribute(name).Value();
  return value.empty() ? std::string(def) : value;
}

std::string ReadLenientTextDecoded(XmlNode element, std::string_view name, std::string_view def) {
  XmlNode attr = element.FindAttribute(name);
  std::string value = attr ? NodeDecoded(attr) : std::string();
  return value.empty() ? std::string(def) : value;
}

std::int32_t ReadLenientNodeInt(XmlNode element, std::string_view name, std::int32_t def) {
  return NodeIntOr(element.FindNode(name), def);
}

double ReadLenientNodeFloat(XmlNode element, std::string_view name, double def) {
  return NodeFloatOr(element.FindNode(name), def);
}

std::string ReadLenientNodeTextDecoded(XmlNode element, std::string_view name,
                                       std::string_view def) {
  XmlNode node = element.FindNode(name);
  return node ? NodeDecoded(node) : std::string(def);
}

std::int32_t ReadStrictAttrInt(XmlNode element, std::string_view name) {
  return NodeInt(RequireAttribute(element, name));
}

std::string ReadStrictAttrText(XmlNode element, std::string_view name) {
  return RequireAttribute(element, name).Value();
}

std::string ReadStrictAttrTextDecoded(XmlNode element, std::string_view name) {
  return NodeDecoded(RequireAttribute(element, name));
}

std::int32_t ReadAttrInt(XmlNode element, std::string_view name) {
  XmlNode attr = element.FindAttribute(name);
  return attr ? NodeInt(attr) : XmlStrToInt("");
}

std::optional<std::string> ReadOptionalAttrText(XmlNode element, std::string_view name) {
  // The attributes come first among the child nodes.
  for (XmlNode n : element.ChildNodes()) {
    if (n.GetKind() != XmlNode::Kind::Attribute) break;
    if (n.NameIs(name)) return n.Value();
  }
  return std::nullopt;
}

std::optional<std::int32_t> ReadOptionalAttrInt(XmlNode element, std::string_view name) {
  std::optional<std::string> text = ReadOptionalAttrText(element, name);
  if (!text) return std::nullopt;
  return XmlStrToInt(*text);
}

std::int32_t ReadNodeInt(XmlNode node) {
  return NodeInt(node);
}

// =============================================================================================
// Dates

std::chrono::local_time<std::chrono::milliseconds> XmlDateTime::ToLocalTime() const {
  using namespace std::chrono;
  const local_days date{std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) /
                        std::chrono::day(static_cast<unsigned>(day))};
  return local_time<milliseconds>(date) + hours(hour) + minutes(minute) + seconds(second) +
         milliseconds(millisecond);
}

std::string XmlDateTime::ToTimestampText() const {
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.%03d", year, month, day, hour,
                minute, second, millisecond);
  return buffer;
}

XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text, int currentYear) {
  enum class HalfDay { None, Am, Pm };
  XmlDateTime t{1, 1, 1, 0, 0, 0, 0};
  HalfDay half = HalfDay::None;
  DateText rest(text);

  std::size_t i = 0;
  while (i < format.size()) {
    const char c = AsciiUpper(format[i]);
    if (!StartsToken(c)) {
      if (rest.Size() > 1) rest.Drop(1);
      ++i;
      continue;
    }
    // The longest run of the pattern, one character at a time, that is still a token.
    char run[5] = {c, 0, 0, 0, 0};
    std::size_t len = 1;
    while (len < 4 && i + len < format.size()) {
      run[len] = AsciiUpper(format[i + len]);
      if (!IsDateToken(std::string_view(run, len + 1))) {
        run[len] = 0;
        break;
      }
      ++len;
    }
    const std::string_view token(run, len);
    i += len;
    if (rest.Empty() || !IsDateToken(token)) continue;

    if (token == "DD") {
      t.day = FieldValue(rest.Take(2), true);
    } else if (token == "DDD") {
      rest.Drop(3);
    } else if (token == "DDDD") {
      for (std::string_view name : kLongDayNames) {
        if (rest.StartsLike(name)) {
          rest.Drop(name.size());
          break;
        }
      }
    } else if (token == "MM") {
      t.month = FieldValue(rest.Take(2), true);
    } else if (token == "MMM" || token == "MMMM") {
      for (std::size_t m = 0; m < kLongMonthNames.size(); ++m) {
        if (rest.StartsLike(kLongMonthNames[m])) {
          t.month = static_cast<int>(m) + 1;
          rest.Drop(token == "MMM" ? 3 : kLongMonthNames[m].size());
          break;
        }
      }
    } else if (token == "YY") {
      const int n = FieldValue(rest.Take(2), false);
      const int century = currentYear / 100 * 100;
      t.year = n < 50 ? century + n : century - 100 + n;
    } else if (token == "YYYY") {
      t.year = FieldValue(rest.Take(4), false);
    } else if (token == "HH") {
      t.hour = FieldValue(rest.Take(2), true);
    } else if (token == "NN") {
      t.minute = FieldValue(rest.Take(2), true);
    } else if (token == "SS") {
      t.second = FieldValue(rest.Take(2), true);
    } else if (token == "ZZ" || token == "ZZZ") {
      t.millisecond = FieldValue(rest.Take(3), true);
    } else if (token == "AP") {
      half = rest.At(0) == 'A' ? HalfDay::Am : HalfDay::Pm;
      rest.Drop(1);
    } else if (token == "AM" || token == "AMP" || token == "AMPM") {
      const bool am = rest.Size() >= 2 && rest.At(0) == 'A' && rest.At(1) == 'M';
      half = am ? HalfDay::Am : HalfDay::Pm;
      rest.Drop(2);
    }
    // YYY reads nothing.
  }
  if (half == HalfDay::Pm) t.hour += 12;
  return IsValid(t) ? t : XmlDateTime{};
}

XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text) {
  return StrToDateTimeByFormat(format, text, CurrentLocalYear());
}

XmlDateTime StrToXmlDateTime(std::string_view text) {
  return StrToDateTimeByFormat("dd-mm-yyyy hh:nn:ss", text);
}

}  // namespace zelk
