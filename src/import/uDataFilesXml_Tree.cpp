// The loaded tree of an XML data file: building it from a pass's nodes, the node model over it,
// and the document of a small file.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk {
namespace {

// FNV-1a over the upper-cased text: names that are equal without regard to case hash alike.
std::uint32_t FoldedHash(std::string_view name) {
  std::uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(xmlparts::AsciiUpper(c))) * 16777619u;
  return h;
}

}  // namespace

std::uint32_t XmlTree::FoldedName(std::string_view name) const {
  if (name.size() > sizeof(Asked::text)) return LookUpFolded(name);
  const std::uint64_t spread =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name.data())) *
      0x9E3779B97F4A7C15ULL;
  Asked& a = asked[static_cast<std::size_t>(spread >> 56)];
  if (a.data == name.data() && a.size == name.size() && a.names == names.size() &&
      std::memcmp(a.text, name.data(), name.size()) == 0)
    return a.folded;
  a.data = name.data();
  a.size = static_cast<std::uint32_t>(name.size());
  a.names = static_cast<std::uint32_t>(names.size());
  a.folded = LookUpFolded(name);
  std::memcpy(a.text, name.data(), name.size());
  return a.folded;
}

std::uint32_t XmlTree::LookUpFolded(std::string_view name) const {
  if (folded_index.empty()) return kNone;
  const std::size_t mask = folded_index.size() - 1;
  for (std::size_t i = FoldedHash(name) & mask;; i = (i + 1) & mask) {
    const std::uint32_t id = folded_index[i];
    if (id == kNone || xmlparts::SameNameNoCase(names[id], name)) return id;
  }
}

std::uint32_t XmlTree::AddName(std::string_view name) {
  const auto id = static_cast<std::uint32_t>(names.size());
  names.push_back(name_storage.emplace_back(name));
  // Not through FoldedName: its answers are kept by where the asker's text lies, and this text
  // lies in the parser's storage, which is freed with the pass and may hold an asker's text later
  // (the answer kept would be the one from before the name was added).
  const std::uint32_t first = LookUpFolded(name);
  folded.push_back(first == kNone ? id : first);
  if (first != kNone) return id;
  // At most half full, so that a probe meets a free slot soon.
  if (2 * (id + 1) > folded_index.size()) {
    folded_index.assign(std::bit_ceil(std::max<std::size_t>(64, 4 * (id + 1))), kNone);
    for (std::uint32_t n = 0; n < id; ++n)
      if (folded[n] == n) IndexFolded(n);
  }
  IndexFolded(id);
  return id;
}

void XmlTree::IndexFolded(std::uint32_t id) {
  const std::size_t mask = folded_index.size() - 1;
  std::size_t i = FoldedHash(names[id]) & mask;
  while (folded_index[i] != kNone) i = (i + 1) & mask;
  folded_index[i] = id;
}

void XmlTree::ClearNames() {
  names.clear();
  name_storage.clear();
  folded.clear();
  folded_index.clear();
  asked.fill({});
}

namespace xmlparts {
// ---------------------------------------------------------------------------------------------
// Building

void TreeBuilder::Run(XmlSource& source) {
  while (source.Step()) {
  }
}

void TreeBuilder::Reset() {
  tree_.attrs.clear();
  tree_.items.clear();
  tree_.values.clear();
  tree_.root = XmlTree::kNone;
  open_.clear();
  if (tree_.names.size() > kMaxKeptNames) {
    tree_.ClearNames();
    by_pointer_.fill({});
    by_text_.clear();
  }
}

void TreeBuilder::TooLarge() const {
  throw XmlError("File " + file_name_ + " is too large to load");
}

std::uint32_t TreeBuilder::Intern(const xmlChar* name, const xmlChar* prefix) {
  // The parser hands out names from its dictionary, so one pointer is one name; the text is
  // compared too in case a pointer is ever reused. A prefixed name is the prefix, a colon and the
  // name.
  Seen* seen = nullptr;
  if (!prefix) {
    // The names lie packed in the dictionary: the pointer is spread over the slots.
    const std::uint64_t spread =
        static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15ULL;
    seen = &by_pointer_[static_cast<std::size_t>(spread >> 56)];
    if (seen->name == name) {
      const std::string_view known = tree_.names[seen->id];
      const char* text = reinterpret_cast<const char*>(name);
      if (std::strncmp(text, known.data(), known.size()) == 0 && text[known.size()] == 0)
        return seen->id;
    }
  }
  std::string_view text = View(name);
  if (prefix) {
    qualified_.assign(View(prefix));
    qualified_ += ':';
    qualified_ += text;
    text = qualified_;
  }
  std::uint32_t id;
  if (auto it = by_text_.find(text); it != by_text_.end()) {
    id = it->second;
  } else {
    id = tree_.AddName(text);
    by_text_.emplace(tree_.names.back(), id);
  }
  if (seen) *seen = {name, id};
  return id;
}

std::pair<std::uint32_t, std::uint32_t> TreeBuilder::AddValue(std::string_view value) {
  if (value.size() > XmlTree::kNone - tree_.values.size()) TooLarge();
  const auto offset = static_cast<std::uint32_t>(tree_.values.size());
  tree_.values.append(value);
  return {offset, static_cast<std::uint32_t>(value.size())};
}

std::uint32_t TreeBuilder::AddItem(const XmlTree::Item& item) {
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

std::uint32_t TreeBuilder::AddElement(const ElementStart& element) {
  XmlTree::Item item;
  item.name = Intern(element.name, element.prefix);
  item.attr_begin = static_cast<std::uint32_t>(tree_.attrs.size());
  for (int i = 0; i < element.attribute_count; ++i) {
    const xmlChar* const* a = element.attributes + 5 * i;
    if (tree_.attrs.size() >= XmlTree::kNone) TooLarge();
    const std::uint32_t name = Intern(a[0], a[1]);
    std::string_view value(reinterpret_cast<const char*>(a[3]),
                           static_cast<std::size_t>(a[4] - a[3]));
    // The parser writes an ampersand of a value as the reference "&#38;" (no other reference is
    // left in it): the value is the text with it replaced.
    if (value.find('&') != std::string_view::npos) {
      decoded_.clear();
      for (std::size_t at = 0; at < value.size();) {
        const std::size_t amp = value.find("&#38;", at);
        decoded_.append(value.substr(at, amp - at));
        if (amp == std::string_view::npos) break;
        decoded_ += '&';
        at = amp + 5;
      }
      value = decoded_;
    }
    const auto [offset, size] = AddValue(value);
    tree_.attrs.push_back({name, offset, size});
  }
  item.attr_count = static_cast<std::uint32_t>(tree_.attrs.size()) - item.attr_begin;
  return AddItem(item);
}

void TreeBuilder::StartElement(const ElementStart& element) {
  const std::uint32_t item = AddElement(element);  // a child of the element open before it
  open_.emplace_back().item = item;
}

void TreeBuilder::EndElement() {
  if (open_.empty()) return;
  CloseElement(open_.back());
  open_.pop_back();
}

// An element's value is all its texts as the file holds them, blank ones included, joined when
// there are several.
void TreeBuilder::CloseElement(Open& element) {
  if (element.texts == 0) return;
  if (element.texts > 1)
    std::tie(element.text_offset, element.text_size) = AddValue(element.joined);
  XmlTree::Item& item = tree_.items[element.item];
  item.value_offset = element.text_offset;
  item.value_size = element.text_size;
}

// A text of nothing but blanks is layout, no node of its own; it still belongs to its element's
// value.
void TreeBuilder::Text(std::string_view text) {
  const bool layout = IsBlank(text);
  if (layout && open_.empty()) return;
  XmlTree::Item item;
  std::tie(item.value_offset, item.value_size) = AddValue(text);
  if (!layout) AddItem(item);
  if (open_.empty()) return;
  Open& element = open_.back();
  if (element.texts++ == 0) {
    element.text_offset = item.value_offset;
    element.text_size = item.value_size;
    return;
  }
  if (element.texts == 2) element.joined = tree_.Value(element.text_offset, element.text_size);
  element.joined += text;
}

}  // namespace xmlparts

// ---------------------------------------------------------------------------------------------
// The node model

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
  return kind_ != Kind::Text && kind_ != Kind::None && xmlparts::SameNameNoCase(Name(), name);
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

namespace {

// The attribute of `element` whose name folds to `folded`.
std::uint32_t FoldedAttribute(const XmlTree& tree, std::uint32_t element, std::uint32_t folded) {
  const XmlTree::Item& item = tree.items[element];
  for (std::uint32_t a = item.attr_begin; a < item.attr_begin + item.attr_count; ++a)
    if (tree.folded[tree.attrs[a].name] == folded) return a;
  return XmlTree::kNone;
}

}  // namespace

XmlNode XmlNode::FindAttribute(std::string_view name) const {
  if (!IsElement()) return {};
  const std::uint32_t folded = tree_->FoldedName(name);
  if (folded == XmlTree::kNone) return {};
  const std::uint32_t a = FoldedAttribute(*tree_, index_, folded);
  return a == XmlTree::kNone ? XmlNode() : XmlNode(tree_, a, Kind::Attribute);
}

XmlNode XmlNode::FindNode(std::string_view name) const {
  if (!IsElement()) return {};
  const std::uint32_t folded = tree_->FoldedName(name);
  if (folded == XmlTree::kNone) return {};
  if (const std::uint32_t a = FoldedAttribute(*tree_, index_, folded); a != XmlTree::kNone)
    return XmlNode(tree_, a, Kind::Attribute);
  for (std::uint32_t c = tree_->items[index_].first_child; c != XmlTree::kNone;
       c = tree_->items[c].next)
    if (!tree_->IsText(c) && tree_->folded[tree_->items[c].name] == folded)
      return XmlNode(tree_, c, Kind::Element);
  return {};
}

// ---------------------------------------------------------------------------------------------
// XmlDocument

XmlDocument::XmlDocument(const std::string& fileName) : tree_(std::make_unique<XmlTree>()) {
  const posix::UniqueFd file = xmlparts::OpenDataFile(fileName);
  // The tree is a fraction of the file: its values at most about the file's text, and an
  // attribute or an item takes a dozen bytes or more of it. Reserved room that is never touched
  // costs no memory.
  struct stat st {};
  if (::fstat(file.Get(), &st) == 0 && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    tree_->values.reserve(size);
    tree_->attrs.reserve(size / 16);
    tree_->items.reserve(size / 32);
  }
  // One pass: a tree is all or nothing, so it needs no check before it.
  xmlparts::TreeBuilder builder(*tree_, fileName);
  xmlparts::XmlSource source(file.Get(), fileName, builder);
  const xmlparts::XmlSource::Catching catching(source);
  builder.Run(source);
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlNode XmlDocument::Root() const {
  if (!tree_ || tree_->root == XmlTree::kNone) return {};
  return XmlNode(tree_.get(), tree_->root, XmlNode::Kind::Element);
}

}  // namespace zelk
