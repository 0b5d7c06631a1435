// The reader of one node at a time, and the check of a whole file before it gives anything: the
// same reader, run to the end without handing anything out.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk {
namespace xmlparts {

ItemWalk::ItemWalk(int fd, const std::string& fileName, int copyFd)
    : file_name_(fileName), source_(fd, fileName, *this, copyFd) {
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

namespace {

// A file of this process's own, which no name leads to: in the data file's folder, where there is
// room for the file already, or in memory where that folder's file system cannot hold one.
posix::UniqueFd PrivateFile(const std::string& fileName) {
  std::string folder = std::filesystem::path(fileName).parent_path().string();
  if (folder.empty()) folder = ".";
  try {
    return posix::OpenRegular(folder, O_TMPFILE | O_RDWR, S_IRUSR | S_IWUSR);
  } catch (const posix::FileError&) {
  }
  posix::UniqueFd memory(::memfd_create("zelk-data-file", MFD_CLOEXEC));
  if (!memory)
    throw XmlError("Cannot copy file " + fileName + ": " +
                   std::error_code(errno, std::generic_category()).message());
  return memory;
}

// What tells a change of the file: which file it is, its size and the times of its last change.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

struct stat StatOf(int fd, const std::string& fileName) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw XmlError("Cannot read file " + fileName + ": " +
                   std::error_code(errno, std::generic_category()).message());
  return st;
}

}  // namespace

struct XmlItemReader::State {
  explicit State(std::string name) : file_name(std::move(name)) {}
  std::string file_name;
  posix::UniqueFd copy;                    // the bytes checked, which the reading pass reads
  std::optional<xmlparts::ItemWalk> walk;  // the reading pass
};

XmlItemReader::XmlItemReader(const std::string& fileName)
    : state_(std::make_unique<State>(fileName)) {
  State& s = *state_;
  // The check: the reading pass itself, to the end, one node at a time and nothing handed out.
  // What it cannot finish, the reading pass could not either. It keeps what it read in a copy of
  // its own, and the reading pass reads that copy: so the clients written are those of the bytes
  // checked, whatever happens to the file meanwhile. A file that changed while the check read it
  // is refused: the check may have read part of each version.
  const posix::UniqueFd file = xmlparts::OpenDataFile(s.file_name);
  s.copy = PrivateFile(s.file_name);
  const struct stat before = StatOf(file.Get(), s.file_name);
  {
    xmlparts::ItemWalk check(file.Get(), s.file_name, s.copy.Get());
    while (check.Next()) {
    }
  }
  if (!SameFile(before, StatOf(file.Get(), s.file_name)))
    throw XmlError("File " + s.file_name + " changed while it was read");
  s.walk.emplace(s.copy.Get(), s.file_name);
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
