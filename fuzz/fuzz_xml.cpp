// The XML data-file reader: any file either loads or is refused with XmlError, both as a tree and
// one node at a time, and every read the records use works on whatever it loaded.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/uDataFilesXml.h"
#include "scratch.h"

namespace {

using zelk::XmlError;
using zelk::XmlNode;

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

void Walk(XmlNode element) {
  ReadValues(element);
  (void)element.ChildNodeCount();
  (void)element.ChildElementCount();
  (void)element.ChildNode(element.ChildNodeCount() - 1);
  for (XmlNode node : element.ChildNodes()) {
    (void)node.Name();
    (void)node.NameIsLike("client");
    const std::string_view value = node.ValueView();
    (void)zelk::TryXmlStrToInt(value);
    (void)zelk::TryXmlStrToFloat(value);
    (void)zelk::DecodeXmlText(value);
    (void)zelk::StrToXmlDateTime(value).ToTimestampText();
    (void)zelk::StrToDateTimeByFormat("yyyy-mm-dd hh:nn:ss.zzz am/pm", value);
    // The reader bounds the depth of a document, so the recursion is bounded too.
    if (node.IsElement()) Walk(node);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zelk::fuzz::Scratch scratch;
  const std::string file = scratch.Write("data.xml", data, size);
  bool loaded = false;
  try {
    const zelk::XmlDocument doc(file);
    loaded = true;
    if (const XmlNode root = doc.Root()) Walk(root);
  } catch (const XmlError&) {
  }
  // The reader of one node at a time checks the file as the tree does: it loads exactly when the
  // tree loads, and then reads to the end.
  try {
    zelk::XmlItemReader items(file);
    if (!loaded) __builtin_trap();
    if (const XmlNode root = items.Root()) ReadValues(root);
    while (const XmlNode node = items.Next())
      if (node.IsElement()) Walk(node);
  } catch (const XmlError&) {
    if (loaded) __builtin_trap();
  }
  return 0;
}
