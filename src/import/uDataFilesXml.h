// Reading the import service's XML data files: the document and its node model, the value reads
// that the records use, and the parser of the data files' date texts.
//
// Node model. Every node of an element's content is an XmlNode: the element's attributes first, in
// the order written, then its child elements and texts in document order. Whitespace-only texts are
// layout, not nodes (so that values taken by position are those written, however the file is laid
// out); comments, processing instructions and namespace declarations are not nodes either. A node
// is a small handle into its document and is valid while the XmlDocument lives (for an
// XmlItemReader, see Next).
//
// Texts. Every value is UTF-8, as the reader holds it ("as held"): the text the file holds, blanks
// included wherever they stand (an element's value is all its texts, layout ones too, CDATA
// sections among them), with only what XML itself replaces (references, line ends as LF, blanks
// in attribute values as spaces). The bytes are passed on unchanged, and a Windows-1251 edge
// converts them like any other text (the values read as held are codes, numbers, e-mail addresses
// and dates). A "decoded" text is the same value narrowed to what Windows-1251 can carry: each
// character that the code page lacks becomes "?". It stays UTF-8 inside the program; converting it
// with zelk::cp::Utf8ToCp1251 at an edge never fails.
//
// Numbers. The reader has a number format of its own (decimal comma, "!" thousands separator);
// the process's locale is never consulted or changed. An integer is an optional sign and decimal
// digits that fit in 32 bits; a float is an optional sign, digits with one optional decimal comma
// and an optional exponent. Neither accepts blanks or a thousands separator.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelk {

// A document that cannot be loaded, a value that is missing or does not convert.
class XmlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct XmlNumberFormat {
  char decimal_separator;
  char thousand_separator;
};
inline constexpr XmlNumberFormat kXmlNumberFormat{',', '!'};

struct XmlTree;  // the loaded content, private to the reader
namespace xmlparts {
class ItemWalk;
}

class XmlNode {
 public:
  enum class Kind : std::uint8_t { None, Element, Attribute, Text };

  // Iterates the child nodes of an element (attributes, then elements and texts), or only its
  // child elements.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = XmlNode;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = XmlNode;

    Iterator() = default;
    XmlNode operator*() const { return XmlNode(tree_, index_, kind_); }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const {
      return kind_ == other.kind_ && (kind_ == Kind::None || index_ == other.index_);
    }

   private:
    friend class XmlNode;
    const XmlTree* tree_ = nullptr;
    std::uint32_t element_ = 0;  // the element whose children are walked
    std::uint32_t index_ = 0;
    Kind kind_ = Kind::None;  // None at the end
    bool elements_only_ = false;
  };

  struct Range {
    Iterator first;
    Iterator last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };

  XmlNode() = default;
  explicit operator bool() const { return kind_ != Kind::None; }
  Kind GetKind() const { return kind_; }
  bool IsElement() const { return kind_ == Kind::Element; }

  // The name of an element or attribute; empty for a text.
  std::string_view Name() const;
  // Name comparisons: exact (letter case counts) and without regard to (ASCII) letter case.
  bool NameIs(std::string_view name) const { return kind_ != Kind::Text && Name() == name; }
  bool NameIsLike(std::string_view name) const;

  // The value as held: an attribute's value with references replaced; an element's texts
  // joined; a text itself. The view is valid while the document lives.
  std::string_view ValueView() const;
  std::string Value() const { return std::string(ValueView()); }

  // Child nodes of an element; a node of another kind has none.
  Range ChildNodes() const;
  int ChildNodeCount() const;
  XmlNode ChildNode(int index) const;  // none when out of range
  Range ChildElements() const;
  int ChildElementCount() const;

  // Whether the element has an attribute of exactly this name.
  bool HasAttribute(std::string_view name) const;
  // The attribute of exactly this name; none when absent.
  XmlNode FindAttributeExact(std::string_view name) const;
  // The attribute of this name, compared without regard to letter case; none when absent.
  XmlNode FindAttribute(std::string_view name) const;
  // That attribute's value as held; the empty string when there is none.
  std::string AttributeValue(std::string_view name) const { return FindAttribute(name).Value(); }
  // The first child node (attribute or element) of this name, compared without regard to
  // letter case; none when absent.
  XmlNode FindNode(std::string_view name) const;

  bool operator==(const XmlNode& other) const {
    return kind_ == other.kind_ &&
           (kind_ == Kind::None || (tree_ == other.tree_ && index_ == other.index_));
  }

 private:
  friend class XmlDocument;
  friend class xmlparts::ItemWalk;
  XmlNode(const XmlTree* tree, std::uint32_t index, Kind kind)
      : tree_(tree), index_(index), kind_(kind) {}
  const XmlTree* tree_ = nullptr;
  std::uint32_t index_ = 0;
  Kind kind_ = Kind::None;
};

// Loading. Every pass over a file is read the same way: the same parser options and limits (a
// text node or an attribute value of at most 10 MB, nesting at most 257 deep), the same encoding
// conversion (a byte that the declared code page has no character for fails the file), the same
// names. Only a whole document is taken: one cut anywhere before its end, or one without a root
// element, is refused. Refused besides what is not well-formed: text that is not valid in the
// file's encoding wherever it stands (CDATA sections, comments, instructions and attribute values
// included: no UTF-8 or a character XML does not allow), a UTF-8 byte order mark before the
// declaration of another encoding, element, attribute and instruction names beyond ASCII, a
// document type declaration (so no entity is ever declared or expanded), an element with more than
// kXmlMaxAttributes attributes (namespace declarations included), and an encoding in which the
// markup is not written in ASCII bytes (UTF-16, EBCDIC and the like), or whose characters may take
// several bytes (Windows-1255, Windows-1258); the centres write Windows-1251 or UTF-8. The error
// gives the reader's reason, the file and the line.
//
// The widest record reads about thirty values; what a file carries beyond that is not read.
inline constexpr int kXmlMaxAttributes = 100;

// A data file, read into a compact tree held in memory: for the small files (the order list, the
// client lists, the reference data).
class XmlDocument {
 public:
  // Loads the file (read-only). Raises XmlError with the reader's message when the file cannot be
  // read, is not well-formed or is refused (above).
  explicit XmlDocument(const std::string& fileName);
  XmlDocument(XmlDocument&& other) noexcept;
  XmlDocument& operator=(XmlDocument&& other) noexcept;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;
  ~XmlDocument();

  // The first element of the top level (a loaded document has one; a moved-from one none). Nodes
  // stay valid when the document is moved.
  XmlNode Root() const;

 private:
  std::unique_ptr<XmlTree> tree_;
};

// A data file read one child node of the root at a time, so that the memory it takes is that of
// the largest child, whatever the file's size: for the client data file.
class XmlItemReader {
 public:
  // Checks the whole file by reading it to its end exactly as Next will, one node at a time and
  // nothing kept; raises what that reading raises, which is what XmlDocument raises, and raises
  // when the file changed while the check read it. Then stands at the root. Next reads the very
  // bytes the check read: the check keeps them in a private copy (unnamed, in the file's folder),
  // so a change of the file after the check changes nothing read.
  explicit XmlItemReader(const std::string& fileName);
  XmlItemReader(const XmlItemReader&) = delete;
  XmlItemReader& operator=(const XmlItemReader&) = delete;
  ~XmlItemReader();

  // The root element with its attributes (its content is read with Next). Valid while the reader
  // lives.
  XmlNode Root() const;
  // The root's next child node, in the order of XmlNode::ChildNodes: the root's attributes, then
  // its child elements, each whole with its content, and its texts; none after the last. A node
  // that Next gave before, and every node inside it, is no longer valid. Raises XmlError only when
  // the private copy can no longer be read (a failing disk).
  XmlNode Next();
  // Reads the node that Next gives next, ahead of its turn, so that reading can overlap a wait;
  // the node Next gave last stays valid, and what the reading raises is raised by that Next.
  void ReadAhead() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Conversions with the reader's number format; integers are decimal with an optional sign and no
// blanks (the default syntax of base/number/integer.h). The throwing forms raise
// "'<text>' is not a valid integer value" / "'<text>' is not a valid floating point value".
std::optional<std::int32_t> TryXmlStrToInt(std::string_view text);
std::int32_t XmlStrToInt(std::string_view text);
std::optional<double> TryXmlStrToFloat(std::string_view text);
double XmlStrToFloat(std::string_view text);
// A text as held, narrowed to the Windows-1251 repertoire (see above).
std::string DecodeXmlText(std::string_view held);

// The reads of the records. `element` is the record's element, `name` the value's name.
// Strict reads raise XmlError for a missing value and for one that does not convert.

// Strict: the first child node (attribute or element) of that name, any letter case.
std::int32_t ReadStrictInt(XmlNode element, std::string_view name);
double ReadStrictFloat(XmlNode element, std::string_view name);
std::string ReadStrictText(XmlNode element, std::string_view name);
std::string ReadStrictTextDecoded(XmlNode element, std::string_view name);

// Lenient: the attribute of that name, any letter case; the default when it is absent, does not
// convert or (texts) is empty.
std::int32_t ReadLenientInt(XmlNode element, std::string_view name, std::int32_t def = 0);
double ReadLenientFloat(XmlNode element, std::string_view name, double def = 0.0);
std::string ReadLenientText(XmlNode element, std::string_view name, std::string_view def = {});
std::string ReadLenientTextDecoded(XmlNode element, std::string_view name,
                                   std::string_view def = {});

// Lenient node reads: the first child node of that name, any letter case; the default when it is
// absent or does not convert. A present node with an empty value gives the empty text.
std::int32_t ReadLenientNodeInt(XmlNode element, std::string_view name, std::int32_t def = 0);
double ReadLenientNodeFloat(XmlNode element, std::string_view name, double def = 0.0);
std::string ReadLenientNodeTextDecoded(XmlNode element, std::string_view name,
                                       std::string_view def = {});

// Strict attribute reads: the attribute of that name, any letter case; child elements are not
// looked at.
std::int32_t ReadStrictAttrInt(XmlNode element, std::string_view name);
std::string ReadStrictAttrText(XmlNode element, std::string_view name);
std::string ReadStrictAttrTextDecoded(XmlNode element, std::string_view name);

// The attribute's value (any letter case, empty when absent) as an integer; raises when it is
// absent or does not convert.
std::int32_t ReadAttrInt(XmlNode element, std::string_view name);

// Optional attributes: read only when an attribute of exactly that name exists (letter case
// counts); nothing otherwise. The integer form raises when the value does not convert.
std::optional<std::string> ReadOptionalAttrText(XmlNode element, std::string_view name);
std::optional<std::int32_t> ReadOptionalAttrInt(XmlNode element, std::string_view name);

// A node's own value as a strict integer (for values taken by position).
std::int32_t ReadNodeInt(XmlNode node);

// A local date and time as the data files write it. The default value is the zero moment,
// 30 December 1899 00:00:00, which the parser gives for a text that makes no valid date.
struct XmlDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;

  bool operator==(const XmlDateTime&) const = default;
  bool IsZero() const { return *this == XmlDateTime{}; }
  // The same moment as a local time (no time zone).
  std::chrono::local_time<std::chrono::milliseconds> ToLocalTime() const;
  // "yyyy-mm-dd hh:nn:ss.zzz", the text form of a timestamp without time zone.
  std::string ToTimestampText() const;
};

// Parses `text` by the pattern `format` (tokens DD, MM, YY, YYYY, HH, NN, SS, ZZZ, MMM, AM/PM
// and the like, any letter case; any other pattern character skips one character of the text).
// Never raises: fields the text does not reach keep 1 January of year 1, 00:00:00.000; fields that
// make no valid date and time give the zero moment.
XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text);
// The same with the current year given: a two-digit year YY below 50 falls in the current
// century, any other in the previous one.
XmlDateTime StrToDateTimeByFormat(std::string_view format, std::string_view text, int currentYear);
// The data files' date format, "dd-mm-yyyy hh:nn:ss".
XmlDateTime StrToXmlDateTime(std::string_view text);

}  // namespace zelk
