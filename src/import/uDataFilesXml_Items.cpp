// The reader of one node at a time, and the check of a whole file before it gives anything: the
// same reader, run to the end without handing anything out.
#include <optional>
#include <string>
#include <utility>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk {
namespace xmlparts {

ItemWalk::ItemWalk(int fd, const std::string& fileName)
    : file_name_(fileName), source_(fd, fileName, *this) {
  const XmlSource::Catching catching(source_);
  while (!root_seen_ && !at_end_) at_end_ = !source_.Step();
}

void ItemWalk::StartElement(const ElementStart& element) {
  if (depth_++ == 0) {
    root_builder_.ElementOnly(element);
    root_seen_ = true;
    return;
  }
  if (!building_) building_ = FreshItem();
  building_->builder.StartElement(element);
}

void ItemWalk::EndElement() {
  if (--depth_ == 0 || !building_) return;  // the root's end: the rest is read to the end
  building_->builder.EndElement();
  if (building_->builder.Closed()) ready_.push_back(std::move(building_));
}

void ItemWalk::Text(std::string_view text) {
  if (depth_ > 1 && building_) {
    building_->builder.Text(text);
    return;
  }
  if (depth_ != 1 || IsBlank(text)) return;  // layout between the root's children
  std::unique_ptr<Item> item = FreshItem();
  item->builder.Text(text);
  ready_.push_back(std::move(item));
}

std::unique_ptr<ItemWalk::Item> ItemWalk::FreshItem() {
  std::unique_ptr<Item> item;
  if (spare_.empty()) {
    item = std::make_unique<Item>(file_name_);
  } else {
    item = std::move(spare_.back());
    spare_.pop_back();
    item->builder.Reset();
  }
  return item;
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
  if (given_) spare_.push_back(std::move(given_));
  if (raised_ahead_) std::rethrow_exception(std::exchange(raised_ahead_, nullptr));
  if (ready_.empty() && !at_end_) {
    // What follows the root (comments, instructions, or what makes the file fail) is read too,
    // as the tree reads it.
    const XmlSource::Catching catching(source_);
    while (ready_.empty() && !at_end_) at_end_ = !source_.Step();
  }
  if (ready_.empty()) return {};
  given_ = std::move(ready_.front());
  ready_.pop_front();
  const XmlTree& tree = given_->tree;
  return XmlNode(&tree, 0, tree.IsText(0) ? XmlNode::Kind::Text : XmlNode::Kind::Element);
}

void ItemWalk::ReadAhead() noexcept {
  // The reading that the next Next would do, no more: the node given last is not touched.
  if (!ready_.empty() || at_end_ || raised_ahead_) return;
  try {
    const XmlSource::Catching catching(source_);
    while (ready_.empty() && !at_end_) at_end_ = !source_.Step();
  } catch (...) {
    raised_ahead_ = std::current_exception();
  }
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

void XmlItemReader::ReadAhead() noexcept {
  state_->walk->ReadAhead();
}

}  // namespace zelk
