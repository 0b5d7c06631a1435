#include "import/uDataFilesXml.h"

#include <fcntl.h>
#include <libxml/SAX2.h>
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
#include <cstring>
#include <ctime>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/codepage/codepage.h"
#include "base/number/integer.h"
#include "base/posix/file.h"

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

std::string SystemMessage(int err) {
  return std::error_code(err, std::generic_category()).message();
}

// The file layer's opening and reading, in the words of the loader's errors.
posix::UniqueFd OpenForReading(const std::string& fileName) {
  try {
    return posix::OpenForReading(fileName);
  } catch (const posix::FileError& e) {
    throw XmlError("Cannot open file " + fileName + ": " + SystemMessage(e.code().value()));
  }
}

std::size_t ReadSome(int fd, char* buffer, std::size_t size, const std::string& fileName) {
  try {
    return posix::ReadSome(fd, buffer, size, fileName);
  } catch (const posix::FileError& e) {
    throw XmlError("Cannot read file " + fileName + ": " + SystemMessage(e.code().value()));
  }
}

void Rewind(int fd, const std::string& fileName) {
  if (::lseek(fd, 0, SEEK_SET) != 0)
    throw XmlError("Cannot read file " + fileName + ": " + SystemMessage(errno));
}

[[noreturn]] void ThrowLoadError(std::string message, const std::string& fileName, int line) {
  message += " (" + fileName;
  if (line > 0) message += ", line " + std::to_string(line);
  message += ')';
  throw XmlError(message);
}

// The parser's options. No network, no entity substitution and no document type: the files come
// from outside. CDATA joins the texts.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                              XML_PARSE_NOCDATA | XML_PARSE_NOBLANKS | XML_PARSE_COMPACT;

// Encodings whose markup characters are the ASCII bytes, so that the raw bytes show the markup
// (the centres write Windows-1251 or UTF-8).
bool IsAsciiCompatibleEncoding(std::string_view name) {
  std::string upper;
  for (char c : name) upper += AsciiUpper(c);
  const auto starts = [&](std::string_view p) { return upper.compare(0, p.size(), p) == 0; };
  return upper == "UTF-8" || upper == "UTF8" || upper == "US-ASCII" || upper == "ASCII" ||
         upper == "KOI8-R" || upper == "KOI8-U" || upper == "CP866" || upper == "IBM866" ||
         starts("WINDOWS-125") || starts("CP125") || starts("ISO-8859-") || starts("ISO8859-");
}

// Looks at the raw bytes before the parser gets them, so that input that would cost far more than
// its size is refused before the parser spends that: a document type declaration (the data files
// declare nothing, and entity declarations would expand without bound) and a start tag with more
// attributes than any record has (the parser's duplicate check is quadratic in their number). It
// also tells whether the bytes hold nothing but a prolog: declaration, comments, processing
// instructions and blanks, a document without a root element, which is no error.
class MarkupScanner {
 public:
  // An empty text: go on. Otherwise the refusal, and the bytes of this call must not be parsed.
  std::string Feed(const char* data, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
      const char c = data[i];
      switch (state_) {
        case State::Text: {
          const void* lt = std::memchr(data + i, '<', size - i);
          const std::size_t end =
              lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - data) : size;
          if (only_prolog_ && !IsBlank(std::string_view(data + i, end - i))) only_prolog_ = false;
          i = end;
          if (lt) {
            state_ = State::Lt;
            ++i;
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
          if (c == '"' || c == '\'') {
            state_ = State::Quote;
            quote_ = c;
            naming_ = false;
          } else if (c == '>') {
            state_ = State::Text;
          } else if (c == '=') {
            naming_ = false;
            if (++attributes_ > kXmlMaxAttributes)
              return Refuse("Element \"" + name_ + "\" has more than " +
                                std::to_string(kXmlMaxAttributes) + " attributes",
                            data, i);
          } else if (naming_) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/')
              naming_ = false;
            else if (name_.size() < 64)
              name_ += c;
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
        case State::EndTag:
          if (c == '>') state_ = State::Text;
          break;
        case State::Pi:
          if (mark_ == '?' && c == '>') state_ = State::Text;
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
    lines_ += static_cast<int>(std::count(data, data + size, '\n'));
    return {};
  }

  bool OnlyProlog() const { return only_prolog_; }
  int RefusedAtLine() const { return refused_line_; }

 private:
  enum class State { Text, Lt, Bang, Tag, Quote, EndTag, Pi, Comment, Cdata };

  static bool IsPrefixOf(std::string_view part, std::string_view whole) {
    return whole.substr(0, part.size()) == part;
  }

  std::string Refuse(std::string text, const char* data, std::size_t at) {
    refused_line_ = 1 + lines_ + static_cast<int>(std::count(data, data + at, '\n'));
    return text;
  }

  State state_ = State::Text;
  bool only_prolog_ = true;
  bool naming_ = false;
  char quote_ = '"';
  int mark_ = 0;  // the closing marks seen (comments, CDATA) or the previous character (PIs)
  int attributes_ = 0;
  int lines_ = 0;
  int refused_line_ = 0;
  std::string bang_;
  std::string name_;
};

// The first pass over a file: the whole document checked by the parser without building anything,
// after the scanner has seen each piece. Whatever the reading pass after it would refuse is
// refused here, so that a file that fails to load fails before anything of it is used.
class Validator {
 public:
  explicit Validator(const std::string& fileName) : file_name_(fileName) {}

  // Checks the file from the descriptor's position to its end; raises XmlError. Returns whether
  // the document has a root element (a document without one is no error).
  bool Run(int fd) {
    std::vector<char> chunk(kChunk);
    std::size_t got = ReadSome(fd, chunk.data(), chunk.size(), file_name_);
    std::size_t skip = 0;
    if (got >= 3 && std::memcmp(chunk.data(), "\xEF\xBB\xBF", 3) == 0) {
      skip = 3;  // the UTF-8 byte order mark
    } else if (got > 0 && (chunk[0] == '\0' || IsWideOrEbcdic(chunk.data(), got))) {
      ThrowLoadError("The file's encoding is not accepted", file_name_, 1);
    }

    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startDocument = &OnStartDocument;
    sax.startElementNs = &OnStartElement;
    sax.entityDecl = &OnEntityDecl;
    sax.getEntity = &OnGetEntity;
    sax.getParameterEntity = &OnGetEntity;
    sax.serror = &OnError;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> ctxt(nullptr, &xmlFreeParserCtxt);
    for (;;) {
      if (std::string refusal = scanner_.Feed(chunk.data() + skip, got - skip); !refusal.empty())
        ThrowLoadError(std::move(refusal), file_name_, scanner_.RefusedAtLine());
      if (!ctxt) {
        // The first bytes tell the parser the encoding, as the reader's own start does.
        const std::size_t head = std::min<std::size_t>(got, 4);
        ctxt.reset(xmlCreatePushParserCtxt(&sax, this, chunk.data(), static_cast<int>(head),
                                           file_name_.c_str()));
        if (!ctxt) throw XmlError("Cannot read file " + file_name_);
        xmlCtxtUseOptions(ctxt.get(), kParseOptions);
        ctxt_ = ctxt.get();
        if (got > head)
          xmlParseChunk(ctxt.get(), chunk.data() + head, static_cast<int>(got - head), 0);
      } else {
        xmlParseChunk(ctxt.get(), chunk.data(), static_cast<int>(got), 0);
      }
      skip = 0;
      if (got == 0 || !Good()) break;
      got = ReadSome(fd, chunk.data(), chunk.size(), file_name_);
    }
    if (Good()) xmlParseChunk(ctxt.get(), nullptr, 0, 1);
    ctxt_ = nullptr;

    if (!refusal_.empty()) ThrowLoadError(refusal_, file_name_, refused_line_);
    if (!error_.set && ctxt->wellFormed) return saw_element_;
    if (!saw_element_ && scanner_.OnlyProlog()) return false;
    ThrowLoadError(error_.set ? error_.message : std::string("Document is not well-formed"),
                   file_name_, error_.set ? error_.line : 0);
  }

 private:
  static constexpr std::size_t kChunk = 65536;

  static Validator& Self(void* ctx) { return *static_cast<Validator*>(ctx); }

  // UTF-16, UCS-4 and EBCDIC, told by their first bytes as the parser tells them.
  static bool IsWideOrEbcdic(const char* data, std::size_t size) {
    const auto b = [&](std::size_t i) {
      return i < size ? static_cast<unsigned char>(data[i]) : 0;
    };
    return (b(0) == 0xFE && b(1) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE) ||
           (b(0) == 0x3C && b(1) == 0x00) || (b(0) == 0x4C && b(1) == 0x6F && b(2) == 0xA7);
  }

  bool Good() const { return refusal_.empty() && !error_.set; }

  void Refuse(std::string text) {
    if (!refusal_.empty()) return;
    refusal_ = std::move(text);
    refused_line_ = ctxt_ ? xmlSAX2GetLineNumber(ctxt_) : 0;
    if (ctxt_) xmlStopParser(ctxt_);
  }

  static void OnStartDocument(void* ctx) {
    Validator& self = Self(ctx);
    const xmlParserCtxtPtr c = self.ctxt_;
    const xmlChar* declared = c && c->input && c->input->encoding ? c->input->encoding
                              : c && c->encoding                  ? c->encoding
                                                                  : nullptr;
    if (declared && !IsAsciiCompatibleEncoding(View(declared)))
      self.Refuse("Encoding \"" + std::string(View(declared)) + "\" is not accepted");
  }

  static void OnStartElement(void* ctx, const xmlChar* name, const xmlChar*, const xmlChar*,
                             int namespaces, const xmlChar**, int attributes, int,
                             const xmlChar**) {
    Validator& self = Self(ctx);
    self.saw_element_ = true;
    // The scanner has refused such a tag already; this is the parser's own count of it.
    if (namespaces + attributes > kXmlMaxAttributes)
      self.Refuse("Element \"" + std::string(View(name)) + "\" has more than " +
                  std::to_string(kXmlMaxAttributes) + " attributes");
  }

  static void OnEntityDecl(void* ctx, const xmlChar* name, int, const xmlChar*, const xmlChar*,
                           xmlChar*) {
    Self(ctx).Refuse("Entity \"" + std::string(View(name)) + "\" is not accepted");
  }

  static xmlEntityPtr OnGetEntity(void* ctx, const xmlChar* name) {
    Self(ctx).Refuse("Entity \"" + std::string(View(name)) + "\" is not accepted");
    return nullptr;
  }

  static void OnError(void* ctx, xmlErrorPtr error) {
    Validator& self = Self(ctx);
    if (error && error->code == XML_ERR_USER_STOP) return;
    OnReaderError(&self.error_, error);
  }

  const std::string& file_name_;
  xmlParserCtxtPtr ctxt_ = nullptr;
  MarkupScanner scanner_;
  LoadError error_;
  std::string refusal_;
  int refused_line_ = 0;
  bool saw_element_ = false;
};

// Opens a reader on the descriptor (from its start) with the parser's options and the error sink.
using ReaderPtr = std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)>;
ReaderPtr OpenReader(int fd, const std::string& fileName, LoadError& error) {
  Rewind(fd, fileName);
  ReaderPtr reader(xmlReaderForFd(fd, fileName.c_str(), nullptr, kParseOptions),
                   &xmlFreeTextReader);
  if (!reader) throw XmlError("Cannot read file " + fileName);
  xmlTextReaderSetStructuredErrorHandler(reader.get(), &OnReaderError, &error);
  return reader;
}

// A reading pass that fails after the validating pass passed: the file changed meanwhile or
// could not be read.
[[noreturn]] void ThrowReadError(const LoadError& error, const std::string& fileName) {
  ThrowLoadError(error.set ? error.message : std::string("Document is not well-formed"), fileName,
                 error.set ? error.line : 0);
}

void InitParserOnce() {
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });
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
// only the compact tree stays in memory.
class TreeBuilder {
 public:
  TreeBuilder(XmlTree& tree, const std::string& fileName) : tree_(tree), file_name_(fileName) {}

  // The rest of the document. Returns the reader's result: 0 at its end, -1 on an error.
  int Run(xmlTextReaderPtr reader) {
    int ret;
    while ((ret = xmlTextReaderRead(reader)) == 1) Handle(reader);
    return ret;
  }

  // The reader's current node with all it holds: an element and its content, or a text. Returns
  // the reader's result: 1 when the node is whole, 0 or -1 when the document ended or failed
  // inside it.
  int RunNode(xmlTextReaderPtr reader) {
    Handle(reader);
    while (!open_.empty()) {
      const int ret = xmlTextReaderRead(reader);
      if (ret != 1) return ret;
      Handle(reader);
    }
    return 1;
  }

  // The reader's current element alone, with its attributes but not its content.
  void ElementOnly(xmlTextReaderPtr reader) { AddElement(reader); }

  // Empties the tree for the next node; the interned names stay unless there are very many.
  void Reset() {
    tree_.attrs.clear();
    tree_.items.clear();
    tree_.values.clear();
    tree_.root = XmlTree::kNone;
    open_.clear();
    if (tree_.names.size() > kMaxKeptNames) {
      tree_.names.clear();
      tree_.name_storage.clear();
      by_pointer_.clear();
      by_text_.clear();
    }
  }

 private:
  static constexpr std::size_t kMaxKeptNames = 4096;

  struct Open {
    std::uint32_t item;
    std::uint32_t last_child;
  };

  void Handle(xmlTextReaderPtr reader) {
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
      default:  // whitespace, comments, processing instructions
        break;
    }
  }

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

  std::uint32_t AddElement(xmlTextReaderPtr reader) {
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
    return AddItem(item);
  }

  void StartElement(xmlTextReaderPtr reader) {
    const std::uint32_t index = AddElement(reader);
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
  InitParserOnce();
  const posix::UniqueFd file = OpenForReading(fileName);
  const int fd = file.Get();
  if (!Validator(fileName).Run(fd)) return;  // a document without a root element

  // The tree is a fraction of the file: its values at most about the file's text, and an
  // attribute or an item takes a dozen bytes or more of it. Reserved room that is never touched
  // costs no memory.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    tree_->values.reserve(size);
    tree_->attrs.reserve(size / 16);
    tree_->items.reserve(size / 32);
  }
  LoadError error;
  const ReaderPtr reader = OpenReader(fd, fileName, error);
  if (TreeBuilder(*tree_, fileName).Run(reader.get()) != 0 || error.set)
    ThrowReadError(error, fileName);
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlNode XmlDocument::Root() const {
  if (!tree_ || tree_->root == XmlTree::kNone) return {};
  return XmlNode(tree_.get(), tree_->root, XmlNode::Kind::Element);
}

// =============================================================================================
// XmlItemReader

struct XmlItemReader::State {
  explicit State(std::string name) : file_name(std::move(name)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::string file_name;
  posix::UniqueFd fd;  // closed after the reader that reads it
  XmlTree root_tree;   // the root element and its attributes
  XmlTree item_tree;   // the node given last
  TreeBuilder root_builder{root_tree, file_name};
  TreeBuilder item_builder{item_tree, file_name};
  ReaderPtr reader{nullptr, &xmlFreeTextReader};
  LoadError error;
  std::uint32_t next_attribute = 0;
  bool at_end = true;
};

XmlItemReader::XmlItemReader(const std::string& fileName)
    : state_(std::make_unique<State>(fileName)) {
  InitParserOnce();
  State& s = *state_;
  s.fd = OpenForReading(fileName);
  if (!Validator(s.file_name).Run(s.fd.Get())) return;  // a document without a root element

  s.reader = OpenReader(s.fd.Get(), s.file_name, s.error);
  int ret;
  while ((ret = xmlTextReaderRead(s.reader.get())) == 1 &&
         xmlTextReaderNodeType(s.reader.get()) != XML_READER_TYPE_ELEMENT) {
  }
  if (ret != 1 || s.error.set) ThrowReadError(s.error, s.file_name);
  s.root_builder.ElementOnly(s.reader.get());
  s.at_end = xmlTextReaderIsEmptyElement(s.reader.get()) == 1;
}

XmlItemReader::~XmlItemReader() = default;

XmlNode XmlItemReader::Root() const {
  const XmlTree& tree = state_->root_tree;
  if (tree.root == XmlTree::kNone) return {};
  return XmlNode(&tree, tree.root, XmlNode::Kind::Element);
}

XmlNode XmlItemReader::Next() {
  State& s = *state_;
  if (s.root_tree.root == XmlTree::kNone) return {};
  const XmlTree::Item& root = s.root_tree.items[s.root_tree.root];
  if (s.next_attribute < root.attr_count)
    return XmlNode(&s.root_tree, root.attr_begin + s.next_attribute++, XmlNode::Kind::Attribute);
  while (!s.at_end) {
    s.item_builder.Reset();
    xmlTextReaderPtr reader = s.reader.get();
    if (xmlTextReaderRead(reader) != 1 || s.error.set) ThrowReadError(s.error, s.file_name);
    if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT &&
        xmlTextReaderDepth(reader) == 0) {
      s.at_end = true;
      break;
    }
    if (s.item_builder.RunNode(reader) != 1 || s.error.set) ThrowReadError(s.error, s.file_name);
    if (s.item_tree.items.empty()) continue;  // layout, a comment
    return XmlNode(&s.item_tree, 0,
                   s.item_tree.IsText(0) ? XmlNode::Kind::Text : XmlNode::Kind::Element);
  }
  return {};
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
