// The pieces of the XML data-file reader that its units share, private to them: the loaded tree,
// the one reading setup that every pass over a file goes through, and the builder of trees from
// that pass's nodes.
//
// Every pass over a file, the tree of a small file, the check of a client data file and the
// reading of its clients alike, is an XmlSource handing its nodes to TreeBuilders: the same bytes
// scanned the same way, the same parser with the same options, limits and encoding conversion, the
// same refusal of anything that is not a whole document, the same names. So the check of a client
// data file refuses exactly what its reading would, because the check is that reading, run to the
// end.
#pragma once

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/posix/file.h"
#include "import/uDataFilesXml.h"
#include "import/uDataFilesXml_Chars.h"
#include "import/uDataFilesXml_Scan.h"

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
  // For each name, the first name of the tree that equals it without regard to letter case, so
  // that a lookup without regard to case compares numbers; and those first names by their text
  // (open addressing over the upper-cased text, kNone where free).
  std::vector<std::uint32_t> folded;
  std::vector<std::uint32_t> folded_index;
  // FoldedName's last answers, by where the asker's text lies: the records ask for the same few
  // dozen names, each written at one place of their code, for every element they read.
  struct Asked {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t names = 0;  // the names the tree had then
    std::uint32_t folded = kNone;
    char text[28];  // the text asked, in case the asker's storage has changed since
  };
  mutable std::array<Asked, 256> asked{};
  std::vector<Attr> attrs;
  std::vector<Item> items;
  std::string values;
  std::uint32_t root = kNone;

  std::string_view Value(std::uint32_t offset, std::uint32_t size) const {
    return std::string_view(values).substr(offset, size);
  }
  bool IsText(std::uint32_t item) const { return items[item].name == kNone; }
  // Adds a name the tree has not had (letter case counted); its number.
  std::uint32_t AddName(std::string_view name);
  // The first name equal to `name` without regard to letter case; kNone when the tree has none.
  std::uint32_t FoldedName(std::string_view name) const;
  void ClearNames();

 private:
  std::uint32_t LookUpFolded(std::string_view name) const;
  // Puts the name `id`, the first of its kind, in folded_index (which has a free slot).
  void IndexFolded(std::uint32_t id);

 public:
  std::uint32_t FirstElement(std::uint32_t item) const {
    while (item != kNone && IsText(item)) item = items[item].next;
    return item;
  }
};

namespace xmlparts {

inline std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The first error the parser reported while a pass read.
struct ParseError {
  bool set = false;
  int code = 0;  // the library's xmlParserErrors
  int line = 0;
  std::string message;
};

// An element's start as the parser gives it: its name, and its attributes (namespace
// declarations apart) as five pointers each: name, prefix, namespace, value and value end.
struct ElementStart {
  const xmlChar* name;
  const xmlChar* prefix;
  int attribute_count;
  const xmlChar** attributes;
};

// What a pass hands its nodes to, in document order. A text comes whole, as the tree holds it
// (adjacent pieces joined, blank ones included), once the node after it begins.
class XmlEvents {
 public:
  virtual void StartElement(const ElementStart& element) = 0;
  virtual void EndElement() = 0;
  virtual void Text(std::string_view text) = 0;

 protected:
  ~XmlEvents() = default;
};

// Opens the file (read-only) for the passes, with the reader's words for a failure.
posix::UniqueFd OpenDataFile(const std::string& fileName);

// One pass over a data file, from its first byte: the file layer's reads, the byte scan of every
// byte before the parser gets it, the parser with its options and limits, its encoding conversion
// and its errors, whether they come through the parser or straight from the conversion. The
// parser is fed the file in pieces of 64 KB (what it reads does not depend on where a piece
// ends: the tests read texts cut at every place by the first piece's end), and what it reads is
// told to `events` as a tree of the library's would hold it, with the tree's limits (a text node of
// at most 10 MB, nesting at most 256 deep), but nothing of it is built.
class XmlSource {
 public:
  // Starts at the beginning of the open file `fd` (which outlives the source). Every byte read is
  // also written to `copyFd` when one is given (its end), so that what was read can be read again
  // exactly.
  XmlSource(int fd, const std::string& fileName, XmlEvents& events, int copyFd = -1);
  XmlSource(const XmlSource&) = delete;
  XmlSource& operator=(const XmlSource&) = delete;
  ~XmlSource();

  // Parses the next piece of the file, telling its nodes to the events: true while the document
  // goes on, false once it has ended whole. Raises XmlError with the reason, the file and the
  // line when the file cannot be read on (and whatever the events raise): what is not a whole
  // document with its root element (a file cut anywhere before its end, or one holding a prolog
  // alone, is none) is refused like any damage.
  bool Step();
  // Every Step between two of these sees the parser's errors (a pass of several steps catches
  // them once, not at each).
  class Catching;

  const std::string& FileName() const { return file_name_; }

  // Raises the reason the pass could not go on, as Step does.
  [[noreturn]] void Fail();

 private:
  // Large pieces: each call into the parser costs a little of its own, and a record is a few
  // hundred bytes.
  static constexpr std::size_t kBlock = 65536;  // read from the file at a time
  static constexpr std::size_t kChunk = 65536;  // given to the parser at a time

  // The parser's calls.
  static void OnStartElement(void* context, const xmlChar* name, const xmlChar* prefix,
                             const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                             int attributeCount, int defaultedCount, const xmlChar** attributes);
  static void OnEndElement(void* context, const xmlChar* name, const xmlChar* prefix,
                           const xmlChar* uri);
  static void OnCharacters(void* context, const xmlChar* text, int size);
  static void OnComment(void* context, const xmlChar* text);
  static void OnInstruction(void* context, const xmlChar* target, const xmlChar* data);
  static void OnParserError(void* context, xmlErrorPtr error);
  static void OnError(void* context, xmlErrorPtr error);
  static XmlSource& Of(void* context);
  // Runs a call of the parser's; what it raises stops the parser and is raised again after it.
  template <class Call>
  void Guarded(Call call);

  int ReadBytes(char* buffer, int size);
  // Reads up to `size` more bytes after those not yet parsed, their line ends read: how many it
  // kept, 0 at the end of the file, -1 when ReadBytes failed.
  int ReadMore(std::size_t size);
  // XML reads every CR LF and every lone CR as one LF, before anything else (a reference &#13;
  // stays a CR). Done here on the bytes, which every encoding here writes CR and LF in alike,
  // because the parser leaves a CR inside a CDATA section as it stands. Keeps what a piece gives
  // in place; how many bytes.
  std::size_t EndLines(char* buffer, std::size_t size);
  void Parse(std::size_t size, bool last);
  void EndText();

  int fd_;
  int copy_fd_;
  const std::string& file_name_;
  XmlEvents& events_;
  MarkupScanner scanner_;
  std::string refusal_;
  int refused_line_ = 0;
  std::string read_error_;
  ParseError error_;
  std::exception_ptr raised_;
  bool saw_element_ = false;
  bool after_cr_ = false;  // the last byte given to the parser was a CR (made an LF)
  bool at_file_end_ = false;
  bool ended_ = false;
  std::vector<char> input_;  // read, not all parsed yet
  std::size_t parsed_ = 0;   // of input_
  // The open elements as the parser counts them, for its depth limit.
  std::deque<xmlNode> open_;
  std::string text_;  // the text node being read
  bool in_text_ = false;
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser_;
};

// Sees to it that the errors the encoding conversion reports outside the parser reach the source,
// and that nothing the parser says goes to the standard error, for as long as it lives (on this
// thread).
class XmlSource::Catching {
 public:
  explicit Catching(XmlSource& source);
  Catching(const Catching&) = delete;
  Catching& operator=(const Catching&) = delete;
  ~Catching();

 private:
  xmlStructuredErrorFunc saved_structured_;
  void* saved_structured_context_;
  xmlGenericErrorFunc saved_generic_;
  void* saved_generic_context_;
};

// Builds a tree from the nodes a source tells. Only the compact tree stays in memory.
class TreeBuilder : public XmlEvents {
 public:
  TreeBuilder(XmlTree& tree, const std::string& fileName) : tree_(tree), file_name_(fileName) {}

  // The rest of the document.
  void Run(XmlSource& source);
  void StartElement(const ElementStart& element) override;
  void EndElement() override;
  void Text(std::string_view text) override;
  // An element alone, with its attributes but not its content.
  void ElementOnly(const ElementStart& element) { AddElement(element); }
  // Whether every element begun has ended.
  bool Closed() const { return open_.empty(); }
  // Empties the tree for the next node; the interned names stay unless there are very many.
  void Reset();

 private:
  static constexpr std::size_t kMaxKeptNames = 4096;

  // An element being read: its last child, and its texts (the first where it lies in the tree,
  // all of them joined once there are several).
  struct Open {
    std::uint32_t item;
    std::uint32_t last_child = XmlTree::kNone;
    std::uint32_t texts = 0;
    std::uint32_t text_offset = 0;
    std::uint32_t text_size = 0;
    std::string joined;
  };

  [[noreturn]] void TooLarge() const;
  std::uint32_t Intern(const xmlChar* name, const xmlChar* prefix);
  std::pair<std::uint32_t, std::uint32_t> AddValue(std::string_view value);
  std::uint32_t AddItem(const XmlTree::Item& item);
  std::uint32_t AddElement(const ElementStart& element);
  void CloseElement(Open& element);

  XmlTree& tree_;
  const std::string& file_name_;
  std::vector<Open> open_;
  // The names last seen by the parser's pointer: a record's few dozen names are found here
  // without hashing their texts.
  struct Seen {
    const xmlChar* name = nullptr;
    std::uint32_t id = 0;
  };
  static constexpr std::size_t kSeenSlots = 256;  // the top 8 bits of a spread pointer
  std::array<Seen, kSeenSlots> by_pointer_{};
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
  std::string qualified_;  // a prefixed name, put together
  std::string decoded_;    // an attribute value with its references replaced
};

// One pass of the reader of one node at a time: the root element with its attributes, then the
// root's child nodes, each whole, then the rest of the document to its end.
class ItemWalk final : private XmlEvents {
 public:
  // Stands at the root. Copies what it reads to `copyFd`, when given (see XmlSource).
  ItemWalk(int fd, const std::string& fileName, int copyFd = -1);
  XmlNode Root() const;
  // As XmlItemReader::Next and ReadAhead.
  XmlNode Next();
  void ReadAhead() noexcept;

 private:
  // A child node of the root, built on its own.
  struct Item {
    explicit Item(const std::string& fileName) : builder(tree, fileName) {}
    XmlTree tree;
    TreeBuilder builder;
  };

  void StartElement(const ElementStart& element) override;
  void EndElement() override;
  void Text(std::string_view text) override;
  // An emptied item to build the next child node in (one given back, else a new one).
  std::unique_ptr<Item> FreshItem();

  const std::string& file_name_;
  XmlTree root_tree_;  // the root element and its attributes
  TreeBuilder root_builder_{root_tree_, file_name_};
  std::unique_ptr<Item> building_;
  // The child nodes read to their end and not yet given: those of the last piece of the file.
  std::deque<std::unique_ptr<Item>> ready_;
  std::unique_ptr<Item> given_;  // the node given last
  std::vector<std::unique_ptr<Item>> spare_;
  int depth_ = 0;
  bool root_seen_ = false;
  bool at_end_ = false;
  std::exception_ptr raised_ahead_;  // by ReadAhead, for the Next it read for
  std::uint32_t next_attribute_ = 0;
  XmlSource source_;  // last: its parser tells the members above
};

}  // namespace xmlparts
}  // namespace zelk
