// The XML data-file reader: any file either loads or is refused with XmlError, and the two ways of
// reading it agree. The reader of one node at a time checks the whole file before it gives
// anything; the check passes exactly when the tree loads (with the same reason when it does not),
// the reader then reads to the end without an error, and it gives exactly what the tree holds,
// also when it reads each next node ahead of its turn, as the import does while it waits for the
// database. Every read the records use works on whatever was loaded. And the reader agrees with a
// second, independent parser (libexpat): both take the file with the same values, or both refuse
// it (tests/importxml/xml_differential.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "import/uDataFilesXml.h"
#include "importxml/xml_differential.h"
#include "scratch.h"

namespace {

using zelk::XmlError;
using zelk::XmlNode;

[[noreturn]] void Broken(const char* what, const std::string& tree, const std::string& items) {
  std::fprintf(stderr, "%s\n  tree:  %.300s\n  items: %.300s\n", what, tree.c_str(), items.c_str());
  __builtin_trap();
}

void ReadValues(XmlNode element) {
  (void)zelk::ReadLenientInt(element, "id");
  (void)zelk::ReadLenientFloat(element, "sum");
  (void)zelk::ReadLenientTextDecoded(element, "name");
  (void)zelk::ReadLenientNodeInt(element, "num");
  (void)zelk::ReadLenientNodeFloat(element, "amount");
  (void)zelk::ReadLenientNodeTextDecoded(element, "text");
  (void)zelk::ReadOptionalAttrText(element, "comment");
  try {
    (void)zelk::ReadStrictInt(element, "code");
  } catch (const XmlError&) {
  }
  try {
    (void)zelk::ReadOptionalAttrInt(element, "count");
  } catch (const XmlError&) {
  }
  try {
    (void)zelk::ReadStrictTextDecoded(element, "card");
  } catch (const XmlError&) {
  }
}

// Reads what the records read, and writes down the node with all it holds.
void Walk(XmlNode node, std::string& out) {
  out += static_cast<char>('0' + static_cast<int>(node.GetKind()));
  out += node.Name();
  out += '=';
  const std::string_view value = node.ValueView();
  out += std::to_string(value.size());
  out += ':';
  out += value;
  (void)zelk::TryXmlStrToInt(value);
  (void)zelk::TryXmlStrToFloat(value);
  (void)zelk::DecodeXmlText(value);
  (void)zelk::StrToXmlDateTime(value).ToTimestampText();
  (void)zelk::StrToDateTimeByFormat("yyyy-mm-dd hh:nn:ss.zzz am/pm", value);
  if (!node.IsElement()) return;
  ReadValues(node);
  (void)node.ChildElementCount();
  (void)node.ChildNode(node.ChildNodeCount() - 1);
  out += '{';
  // The reader bounds the depth of a document, so the recursion is bounded too.
  for (XmlNode child : node.ChildNodes()) Walk(child, out);
  out += '}';
}

// The root as the reader of one node at a time gives it: its name, then its child nodes.
void WalkRootHead(XmlNode root, std::string& out) {
  out += root.Name();
  ReadValues(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zelk::fuzz::Scratch scratch;
  const std::string file = scratch.Write("data.xml", data, size);

  bool treeLoaded = false;
  std::string tree;  // what the tree holds, or why it did not load
  try {
    const zelk::XmlDocument doc(file);
    treeLoaded = true;
    if (const XmlNode root = doc.Root()) {
      WalkRootHead(root, tree);
      for (XmlNode node : root.ChildNodes()) Walk(node, tree);
    }
  } catch (const XmlError& e) {
    tree = e.what();
  }

  for (const bool ahead : {false, true}) {
    bool checked = false;
    std::string items;
    try {
      zelk::XmlItemReader reader(file);
      checked = true;
      if (const XmlNode root = reader.Root()) {
        WalkRootHead(root, items);
        while (const XmlNode node = reader.Next()) {
          if (ahead) reader.ReadAhead();
          Walk(node, items);
        }
      }
    } catch (const XmlError& e) {
      if (checked) Broken("the check passed and the reader failed", tree, e.what());
      items = e.what();
    }
    if (checked != treeLoaded) Broken("the check and the tree disagree", tree, items);
    if (tree != items) Broken("the reader and the tree read differently", tree, items);
  }

  const std::string differs = zelk::testing::Disagreement(
      zelk::testing::ReadWithTree(file),
      zelk::testing::ReadWithExpat(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (!differs.empty()) Broken("the reader and libexpat disagree", differs, "");
  return 0;
}
