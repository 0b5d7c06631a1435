// The pieces of the XML data-file reader that its units share, private to them: the loaded tree,
// the one reading setup that every pass over a file goes through, and the builder of trees from
// that pass's nodes.
//
// Every pass over a file, the tree of a small file, the check of a client data file and the
// reading of its clients alike, is an XmlSource followed by a TreeBuilder: the same bytes scanned
// the same way, the same parser with the same options, limits and encoding conversion, the same
// rule for a file without a root, the same names. So the check of a client data file refuses
// exactly what its reading would, because the check is that reading, run to the end.
#pragma once

#include <libxml/xmlreader.h>

#include <array>
#include <cstdint>
#include <deque>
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

namespace xmlparts {

inline std::string_view View(const xmlChar* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// The first error the parser reported while a pass read.
struct ParseError {
  bool set = false;
  int line = 0;
  std::string message;
};

// Opens the file (read-only) for the passes, with the reader's words for a failure.
posix::UniqueFd OpenDataFile(const std::string& fileName);

// One pass over a data file, from its first byte: the file layer's reads, the byte scan of every
// byte before the parser gets it, the parser with its options and limits, its encoding conversion
// and its errors, whether they come through the parser or straight from the conversion.
class XmlSource {
 public:
  // Starts at the beginning of the open file `fd` (which outlives the source).
  XmlSource(int fd, const std::string& fileName);
  XmlSource(const XmlSource&) = delete;
  XmlSource& operator=(const XmlSource&) = delete;
  ~XmlSource();

  // The next node: true while there is one, false at the end of the document. Raises XmlError with
  // the reason, the file and the line when the file cannot be read on; a file whose top level
  // holds no element ends without an error (see AtEndWithoutRoot).
  bool Read();
  // Whether the document ended (Read gave false) with no element at all.
  bool AtEndWithoutRoot() const { return without_root_; }
  // Every Read between two of these sees the parser's errors (a pass of several reads catches them
  // once, not at each).
  class Catching;

  xmlTextReaderPtr Reader() const { return reader_.get(); }
  const std::string& FileName() const { return file_name_; }

  // Raises the reason the pass could not go on, as Read does.
  [[noreturn]] void Fail();

 private:
  static int OnRead(void* context, char* buffer, int size);
  static void OnError(void* context, xmlErrorPtr error);
  int ReadBytes(char* buffer, int size);
  // After a failure before any element: the rest of the file is scanned, and the file has no root
  // when all it holds is a prolog.
  bool RestIsProlog();

  int fd_;
  const std::string& file_name_;
  MarkupScanner scanner_;
  std::string refusal_;
  int refused_line_ = 0;
  std::string read_error_;
  ParseError error_;
  bool first_bytes_ = true;
  bool saw_element_ = false;
  bool without_root_ = false;
  std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader_;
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

// Builds a tree from the nodes a source reads. The source frees what it has passed, so only the
// compact tree stays in memory.
class TreeBuilder {
 public:
  explicit TreeBuilder(XmlTree& tree) : tree_(tree) {}

  // The rest of the document.
  void Run(XmlSource& source);
  // The source's current node with all it holds: an element and its content, or a text. Raises
  // when the document fails or ends inside it.
  void RunNode(XmlSource& source);
  // The source's current element alone, with its attributes but not its content.
  void ElementOnly(XmlSource& source) { AddElement(source); }
  // Empties the tree for the next node; the interned names stay unless there are very many.
  void Reset();

 private:
  static constexpr std::size_t kMaxKeptNames = 4096;

  struct Open {
    std::uint32_t item;
    std::uint32_t last_child;
  };

  void Handle(XmlSource& source);
  [[noreturn]] void TooLarge(const XmlSource& source) const;
  std::uint32_t Intern(const xmlChar* name);
  std::pair<std::uint32_t, std::uint32_t> AddValue(const XmlSource& source, std::string_view value);
  std::uint32_t AddItem(const XmlSource& source, const XmlTree::Item& item);
  std::uint32_t AddElement(XmlSource& source);
  void StartElement(XmlSource& source);
  void EndElement(const XmlSource& source, std::uint32_t element);
  void Text(const XmlSource& source, std::string_view text);
  void EntityReference(XmlSource& source);

  XmlTree& tree_;
  std::vector<Open> open_;
  // The names last seen by the reader's pointer: a record's few dozen names are found here
  // without hashing their texts.
  struct Seen {
    const xmlChar* name = nullptr;
    std::uint32_t id = 0;
  };
  static constexpr std::size_t kSeenSlots = 256;  // the top 8 bits of a spread pointer
  std::array<Seen, kSeenSlots> by_pointer_{};
  std::unordered_map<std::string_view, std::uint32_t> by_text_;
};

// One pass of the reader of one node at a time: the root element with its attributes, then the
// root's child nodes, each whole, then the rest of the document to its end.
class ItemWalk {
 public:
  // Stands at the root; a document without one has nothing to walk.
  ItemWalk(int fd, const std::string& fileName);
  XmlNode Root() const;
  // As XmlItemReader::Next.
  XmlNode Next();

 private:
  XmlSource source_;
  XmlTree root_tree_;  // the root element and its attributes
  XmlTree item_tree_;  // the node given last
  TreeBuilder root_builder_{root_tree_};
  TreeBuilder item_builder_{item_tree_};
  std::uint32_t next_attribute_ = 0;
  bool at_end_ = true;
};

}  // namespace xmlparts
}  // namespace zelk
