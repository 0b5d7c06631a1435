#include "import/uDataFilesXml.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlreader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/number/integer.h"
#include "platform/codepage/codepage.h"

namespace zelk {

// The loaded content. Elements and texts are items linked to their siblings; an element's
// attributes lie together in `attrs`. Every value, an element's joined texts included, is one
// piece of `values`, so reads never assemble anything.
struct XmlTree {
  static constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

  struct Attr {
    std::uint32_t name;
    std::uint32_t value_offset;
    std::uint32_t value_size;
  };
  struct Item {
    std::uint32_t name = kNone;  // kNone for a text
    std::uint32_t value_offset = 0;
    std::uint32_t value_size = 0;
    std::uint32_t next = kNone;  // the next sibling item
    std::uint32_t first_child = kNone;
    std::uint32_t attr_begin = 0;
    std::uint32_t attr_count = 0;
  };

  std::deque<std::string> name_storage;  // stable: `names` views it
  std::vector<std::string_view> names;
  std::vector<Attr> attrs;
  std::vector<Item> items;
  std::string values;
  std::uint32_t root = kNone;

  std::string_view Value(std::uint32_t offset, std::uint32_t size) const {
    return std::string_view(values).substr(offset, size);
  }
  bool IsText(std::uint32_t item) const { return items[item].name == kNone; }
  std::uint32_t FirstElement(std::uint32_t item) const {
    while (item != kNone && IsText(item)) item = items[item].next;
    return item;
  }
};

namespace {

// ---------------------------------------------------------------------------------------------
// Names

std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

bool IsBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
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
void OnReaderError(void* arg, xmlErrorPtr error) {
  auto* sink = static_cast<LoadError*>(arg);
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
  return XmlStrToInt(node.ValueView());
}

double NodeFloat(XmlNode node) {
  return XmlStrToFloat(node.ValueView());
}

std::int32_t NodeIntOr(XmlNode node, std::int32_t def) {
  if (!node) return def;
  return TryXmlStrToInt(node.ValueView()).value_or(def);
}

double NodeFloatOr(XmlNode node, double def) {
  if (!node) return def;
  return TryXmlStrToFloat(node.ValueView()).value_or(def);
}

std::string NodeDecoded(XmlNode node) {
  return DecodeXmlText(node.ValueView());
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

// Builds the tree from the reader's stream of nodes. The reader frees what it has passed, so
// only the compact tree stays in memory however large the file is.
class TreeBuilder {
 public:
  TreeBuilder(XmlTree& tree, const std::string& fileName) : tree_(tree), file_name_(fileName) {}

  // Returns the reader's result: 0 at the end of the document, -1 on an error.
  int Run(xmlTextReaderPtr reader) {
    int ret;
    while ((ret = xmlTextReaderRead(reader)) == 1) {
      switch (xmlTextReaderNodeType(reader)) {
        case XML_READER_TYPE_ELEMENT:
          StartElement(reader);
          break;
        case XML_READER_TYPE_END_ELEMENT:
          if (!open_.empty()) {
            EndElement(open_.back().item);
            open_.pop_back();
          }
          break;
        case XML_READER_TYPE_TEXT:
        case XML_READER_TYPE_CDATA:
          Text(View(xmlTextReaderConstValue(reader)));
          break;
        case XML_READER_TYPE_ENTITY_REFERENCE:
          EntityReference(reader);
          break;
        default:  // whitespace, comments, processing instructions, the document type
          break;
      }
    }
    return ret;
  }

 private:
  struct Open {
    std::uint32_t item;
    std::uint32_t last_child;
  };

  [[noreturn]] void TooLarge() const {
    throw XmlError("File " + file_name_ + " is too large to load");
  }

  std::uint32_t Intern(const xmlChar* name) {
    // The reader hands out names from its dictionary, so one pointer is one name; the text is
    // compared too in case a pointer is ever reused.
    const std::string_view text = View(name);
    if (auto it = by_pointer_.find(name);
        it != by_pointer_.end() && tree_.names[it->second] == text)
      return it->second;
    std::uint32_t id;
    if (auto it = by_text_.find(text); it != by_text_.end()) {
      id = it->second;
    } else {
      id = static_cast<std::uint32_t>(tree_.names.size());
      tree_.names.push_back(tree_.name_storage.emplace_back(text));
      by_text_.emplace(tree_.names.back(), id);
    }
    by_pointer_[name] = id;
    return id;
  }

  std::pair<std::uint32_t, std::uint32_t> AddValue(std::string_view value) {
    if (value.size() > XmlTree::kNone - tree_.values.size()) TooLarge();
    const auto offset = static_cast<std::uint32_t>(tree_.values.size());
    tree_.values.append(value);
    return {offset, static_cast<std::uint32_t>(value.size())};
  }

  std::uint32_t AddItem(const XmlTree::Item& item) {
    if (tree_.items.size() >= XmlTree::kNone) TooLarge();
    const auto index = static_cast<std::uint32_t>(tree_.items.size());
    tree_.items.push_back(item);
    if (open_.empty()) {
      if (tree_.root == XmlTree::kNone && item.name != XmlTree::kNone) tree_.root = index;
    } else {
      Open& parent = open_.back();
      if (parent.last_child == XmlTree::kNone)
        tree_.items[parent.item].first_child = index;
      else
        tree_.items[parent.last_child].next = index;
      parent.last_child = index;
    }
    return index;
  }

  void StartElement(xmlTextReaderPtr reader) {
    XmlTree::Item item;
    item.name = Intern(xmlTextReaderConstName(reader));
    item.attr_begin = static_cast<std::uint32_t>(tree_.attrs.size());
    while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
      if (xmlTextReaderIsNamespaceDecl(reader) == 1) continue;
      if (tree_.attrs.size() >= XmlTree::kNone) TooLarge();
      const std::uint32_t name = Intern(xmlTextReaderConstName(reader));
      const auto [offset, size] = AddValue(View(xmlTextReaderConstValue(reader)));
      tree_.attrs.push_back({name, offset, size});
    }
    xmlTextReaderMoveToElement(reader);
    item.attr_count = static_cast<std::uint32_t>(tree_.attrs.size()) - item.attr_begin;
    const std::uint32_t index = AddItem(item);
    if (xmlTextReaderIsEmptyElement(reader) == 1)
      EndElement(index);
    else
      open_.push_back({index, XmlTree::kNone});
  }

  // An element's value is its texts, joined when there are several.
  void EndElement(std::uint32_t element) {
    std::uint32_t texts = 0;
    std::uint32_t only = XmlTree::kNone;
    for (std::uint32_t c = tree_.items[element].first_child; c != XmlTree::kNone;
         c = tree_.items[c].next) {
      if (tree_.IsText(c)) {
        ++texts;
        only = c;
      }
    }
    XmlTree::Item& item = tree_.items[element];
    if (texts == 1) {
      item.value_offset = tree_.items[only].value_offset;
      item.value_size = tree_.items[only].value_size;
    } else if (texts > 1) {
      std::string joined;
      for (std::uint32_t c = item.first_child; c != XmlTree::kNone; c = tree_.items[c].next)
        if (tree_.IsText(c))
          joined += tree_.Value(tree_.items[c].value_offset, tree_.items[c].value_size);
      const auto [offset, size] = AddValue(joined);
      tree_.items[element].value_offset = offset;
      tree_.items[element].value_size = size;
    }
  }

  void Text(std::string_view text) {
    if (IsBlank(text)) return;  // layout
    XmlTree::Item item;
    std::tie(item.value_offset, item.value_size) = AddValue(text);
    AddItem(item);
  }

  // An entity declared in the document stands for its replacement text; external entities are
  // never loaded, so they stand for nothing.
  void EntityReference(xmlTextReaderPtr reader) {
    xmlChar* content = xmlNodeGetContent(xmlTextReaderCurrentNode(reader));
    const std::string text(View(content));
    xmlFree(content);
    Text(text);
  }

  XmlTree& tree_;
  const std::string& file_name_;
  std::vector<Open> open_;
  std::unordered_map<const xmlChar*, std::uint32_t> by_pointer_;
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
};

}  // namespace

// =============================================================================================
// XmlNode

XmlNode::Iterator& XmlNode::Iterator::operator++() {
  switch (kind_) {
    case Kind::None:
      break;
    case Kind::Attribute: {
      const XmlTree::Item& element = tree_->items[element_];
      if (index_ + 1 < element.attr_begin + element.attr_count) {
        ++index_;
      } else {
        index_ = element.first_child;
        kind_ = index_ == XmlTree::kNone ? Kind::None
                : tree_->IsText(index_)  ? Kind::Text
                                         : Kind::Element;
      }
      break;
    }
    default: {
      index_ = tree_->items[index_].next;
      if (elements_only_) index_ = tree_->FirstElement(index_);
      kind_ = index_ == XmlTree::kNone ? Kind::None
              : tree_->IsText(index_)  ? Kind::Text
                                       : Kind::Element;
      break;
    }
  }
  return *this;
}

std::string_view XmlNode::Name() const {
  switch (kind_) {
    case Kind::Element:
      return tree_->names[tree_->items[index_].name];
    case Kind::Attribute:
      return tree_->names[tree_->attrs[index_].name];
    default:
      return {};
  }
}

bool XmlNode::NameIsLike(std::string_view name) const {
  return kind_ != Kind::Text && kind_ != Kind::None && SameNameNoCase(Name(), name);
}

std::string_view XmlNode::ValueView() const {
  switch (kind_) {
    case Kind::Attribute: {
      const XmlTree::Attr& a = tree_->attrs[index_];
      return tree_->Value(a.value_offset, a.value_size);
    }
    case Kind::Element:
    case Kind::Text: {
      const XmlTree::Item& i = tree_->items[index_];
      return tree_->Value(i.value_offset, i.value_size);
    }
    default:
      return {};
  }
}

XmlNode::Range XmlNode::ChildNodes() const {
  if (!IsElement()) return {};
  const XmlTree::Item& element = tree_->items[index_];
  Iterator first;
  first.tree_ = tree_;
  first.element_ = index_;
  if (element.attr_count > 0) {
    first.index_ = element.attr_begin;
    first.kind_ = Kind::Attribute;
  } else if (element.first_child != XmlTree::kNone) {
    first.index_ = element.first_child;
    first.kind_ = tree_->IsText(first.index_) ? Kind::Text : Kind::Element;
  }
  return {first, Iterator()};
}

int XmlNode::ChildNodeCount() const {
  if (!IsElement()) return 0;
  int count = static_cast<int>(tree_->items[index_].attr_count);
  for (std::uint32_t c = tree_->items[index_].first_child; c != XmlTree::kNone;
       c = tree_->items[c].next)
    ++count;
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
  Iterator first;
  first.tree_ = tree_;
  first.element_ = index_;
  first.elements_only_ = true;
  first.index_ = tree_->FirstElement(tree_->items[index_].first_child);
  if (first.index_ != XmlTree::kNone) first.kind_ = Kind::Element;
  return {first, Iterator()};
}

int XmlNode::ChildElementCount() const {
  if (!IsElement()) return 0;
  int count = 0;
  for (std::uint32_t c = tree_->items[index_].first_child; c != XmlTree::kNone;
       c = tree_->items[c].next)
    if (!tree_->IsText(c)) ++count;
  return count;
}

XmlNode XmlNode::FindAttributeExact(std::string_view name) const {
  if (!IsElement()) return {};
  const XmlTree::Item& element = tree_->items[index_];
  for (std::uint32_t a = element.attr_begin; a < element.attr_begin + element.attr_count; ++a)
    if (tree_->names[tree_->attrs[a].name] == name) return XmlNode(tree_, a, Kind::Attribute);
  return {};
}

bool XmlNode::HasAttribute(std::string_view name) const {
  return static_cast<bool>(FindAttributeExact(name));
}

XmlNode XmlNode::FindAttribute(std::string_view name) const {
  if (!IsElement()) return {};
  const XmlTree::Item& element = tree_->items[index_];
  for (std::uint32_t a = element.attr_begin; a < element.attr_begin + element.attr_count; ++a)
    if (SameNameNoCase(tree_->names[tree_->attrs[a].name], name))
      return XmlNode(tree_, a, Kind::Attribute);
  return {};
}

XmlNode XmlNode::FindNode(std::string_view name) const {
  if (XmlNode attr = FindAttribute(name)) return attr;
  if (!IsElement()) return {};
  for (std::uint32_t c = tree_->items[index_].first_child; c != XmlTree::kNone;
       c = tree_->items[c].next)
    if (!tree_->IsText(c) && SameNameNoCase(tree_->names[tree_->items[c].name], name))
      return XmlNode(tree_, c, Kind::Element);
  return {};
}

// =============================================================================================
// XmlDocument

XmlDocument::XmlDocument(const std::string& fileName) : tree_(std::make_unique<XmlTree>()) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw XmlError("Cannot open file " + fileName + ": " + SystemMessage(errno));
  FdCloser closer{fd};

  // No network and no entity substitution: the files come from outside. CDATA joins the texts.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_COMPACT;
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
      xmlReaderForFd(fd, fileName.c_str(), nullptr, options), &xmlFreeTextReader);
  if (!reader) throw XmlError("Cannot read file " + fileName);
  LoadError error;
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &OnReaderError, &error);

  const int ret = TreeBuilder(*tree_, fileName).Run(reader.get());
  if (ret == 0 && !error.set) {
    tree_->attrs.shrink_to_fit();
    tree_->items.shrink_to_fit();
    tree_->values.shrink_to_fit();
    return;
  }
  if (tree_->items.empty() && HoldsNoElement(ReadWholeFile(fileName))) {
    *tree_ = XmlTree();  // a document without a root element
    return;
  }
  std::string message = error.set ? error.message : std::string("Document is not well-formed");
  message += " (" + fileName;
  if (error.set && error.line > 0) message += ", line " + std::to_string(error.line);
  message += ')';
  throw XmlError(message);
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlNode XmlDocument::Root() const {
  if (!tree_ || tree_->root == XmlTree::kNone) return {};
  return XmlNode(tree_.get(), tree_->root, XmlNode::Kind::Element);
}

// =============================================================================================
// Conversions

std::optional<std::int32_t> TryXmlStrToInt(std::string_view text) {
  return TryParseInteger<std::int32_t>(text);
}

std::int32_t XmlStrToInt(std::string_view text) {
  if (auto v = TryXmlStrToInt(text)) return *v;
  throw XmlError(NotAnInteger(text));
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
  XmlNode attr = element.FindAttributeExact(name);
  if (!attr) return std::nullopt;
  return attr.Value();
}

std::optional<std::int32_t> ReadOptionalAttrInt(XmlNode element, std::string_view name) {
  XmlNode attr = element.FindAttributeExact(name);
  if (!attr) return std::nullopt;
  return NodeInt(attr);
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
