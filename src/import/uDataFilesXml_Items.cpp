// The reader of one node at a time, and the check of a whole file before it gives anything: the
// same reader, run to the end without handing anything out.
#include <optional>
#include <string>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk {
namespace xmlparts {

ItemWalk::ItemWalk(int fd, const std::string& fileName) : source_(fd, fileName) {
  const XmlSource::Catching catching(source_);
  while (source_.Read()) {
    if (xmlTextReaderNodeType(source_.Reader()) != XML_READER_TYPE_ELEMENT) continue;
    root_builder_.ElementOnly(source_);
    at_end_ = xmlTextReaderIsEmptyElement(source_.Reader()) == 1;
    if (at_end_) {
      while (source_.Read()) {
      }
    }
    return;
  }
}

XmlNode ItemWalk::Root() const {
  if (root_tree_.root == XmlTree::kNone) return {};
  return XmlNode(&root_tree_, root_tree_.root, XmlNode::Kind::Element);
}

XmlNode ItemWalk::Next() {
  if (root_tree_.root == XmlTree::kNone) return {};
  const XmlTree::Item& root = root_tree_.items[root_tree_.root];
  if (next_attribute_ < root.attr_count)
    return XmlNode(&root_tree_, root.attr_begin + next_attribute_++, XmlNode::Kind::Attribute);
  const XmlSource::Catching catching(source_);
  while (!at_end_) {
    item_builder_.Reset();
    if (!source_.Read()) source_.Fail();
    xmlTextReaderPtr reader = source_.Reader();
    if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_END_ELEMENT &&
        xmlTextReaderDepth(reader) == 0) {
      at_end_ = true;
      // What follows the root (comments, instructions, or what makes the file fail) is read too,
      // as the tree reads it.
      while (source_.Read()) {
      }
      break;
    }
    item_builder_.RunNode(source_);
    if (item_tree_.items.empty()) continue;  // layout, a comment
    return XmlNode(&item_tree_, 0,
                   item_tree_.IsText(0) ? XmlNode::Kind::Text : XmlNode::Kind::Element);
  }
  return {};
}

}  // namespace xmlparts

struct XmlItemReader::State {
  explicit State(std::string name) : file_name(std::move(name)) {}
  std::string file_name;
  posix::UniqueFd fd;                      // closed after the walk that reads it
  std::optional<xmlparts::ItemWalk> walk;  // the reading pass
};

XmlItemReader::XmlItemReader(const std::string& fileName)
    : state_(std::make_unique<State>(fileName)) {
  State& s = *state_;
  s.fd = xmlparts::OpenDataFile(s.file_name);
  // The check: the reading pass itself, to the end, one node at a time and nothing handed out.
  // What it cannot finish, the reading pass could not either.
  {
    xmlparts::ItemWalk check(s.fd.Get(), s.file_name);
    while (check.Next()) {
    }
  }
  s.walk.emplace(s.fd.Get(), s.file_name);
}

XmlItemReader::~XmlItemReader() = default;

XmlNode XmlItemReader::Root() const {
  return state_->walk->Root();
}

XmlNode XmlItemReader::Next() {
  return state_->walk->Next();
}

}  // namespace zelk
