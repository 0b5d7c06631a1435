// The loaded tree of an XML data file: building it from a pass's nodes, the node model over it,
// and the document of a small file.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <tuple>

#include "base/posix/file.h"
#include "import/uDataFilesXml_Parts.h"

namespace zelk {
namespace xmlparts {
// ---------------------------------------------------------------------------------------------
// Building

void TreeBuilder::Run(XmlSource& source) {
  while (source.Read()) Handle(source);
}

void TreeBuilder::RunNode(XmlSource& source) {
  Handle(source);
  while (!open_.empty()) {
    if (!source.Read()) source.Fail();
    Handle(source);
  }
}

void TreeBuilder::Reset() {
  tree_.attrs.clear();
  tree_.items.clear();
  tree_.values.clear();
  tree_.root = XmlTree::kNone;
  open_.clear();
  if (tree_.names.size() > kMaxKeptNames) {
    tree_.names.clear();
    tree_.name_storage.clear();
    by_pointer_.fill({});
    by_text_.clear();
  }
}

void TreeBuilder::Handle(XmlSource& source) {
  xmlTextReaderPtr reader = source.Reader();
  switch (xmlTextReaderNodeType(reader)) {
    case XML_READER_TYPE_ELEMENT:
      StartElement(source);
      break;
    case XML_READER_TYPE_END_ELEMENT:
      if (!open_.empty()) {
        EndElement(source, open_.back().item);
        open_.pop_back();
      }
      break;
    case XML_READER_TYPE_TEXT:
    case XML_READER_TYPE_CDATA:
      Text(source, View(xmlTextReaderConstValue(reader)));
      break;
    case XML_READER_TYPE_ENTITY_REFERENCE:
      EntityReference(source);
      break;
    default:  // whitespace, comments, processing instructions
      break;
  }
}

void TreeBuilder::TooLarge(const XmlSource& source) const {
  throw XmlError("File " + source.FileName() + " is too large to load");
}

std::uint32_t TreeBuilder::Intern(const xmlChar* name) {
  // The reader hands out names from its dictionary, so one pointer is one name; the text is
  // compared too in case a pointer is ever reused.
  const std::string_view text = View(name);
  // The names lie packed in the reader's dictionary: the pointer is spread over the slots.
  const std::uint64_t spread =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name)) * 0x9E3779B97F4A7C15ULL;
  Seen& seen = by_pointer_[static_cast<std::size_t>(spread >> 56)];
  if (seen.name == name && tree_.names[seen.id] == text) return seen.id;
  std::uint32_t id;
  if (auto it = by_text_.find(text); it != by_text_.end()) {
    id = it->second;
  } else {
    id = static_cast<std::uint32_t>(tree_.names.size());
    tree_.names.push_back(tree_.name_storage.emplace_back(text));
    by_text_.emplace(tree_.names.back(), id);
  }
  seen = {name, id};
  return id;
}

std::pair<std::uint32_t, std::uint32_t> TreeBuilder::AddValue(const XmlSource& source,
                                                              std::string_view value) {
  if (value.size() > XmlTree::kNone - tree_.values.size()) TooLarge(source);
  const auto offset = static_cast<std::uint32_t>(tree_.values.size());
  tree_.values.append(value);
  return {offset, static_cast<std::uint32_t>(value.size())};
}

std::uint32_t TreeBuilder::AddItem(const XmlSource& source, const XmlTree::Item& item) {
  if (tree_.items.size() >= XmlTree::kNone) TooLarge(source);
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

std::uint32_t TreeBuilder::AddElement(XmlSource& source) {
  xmlTextReaderPtr reader = source.Reader();
  XmlTree::Item item;
  item.name = Intern(xmlTextReaderConstName(reader));
  item.attr_begin = static_cast<std::uint32_t>(tree_.attrs.size());
  while (xmlTextReaderMoveToNextAttribute(reader) == 1) {
    if (xmlTextReaderIsNamespaceDecl(reader) == 1) continue;
    if (tree_.attrs.size() >= XmlTree::kNone) TooLarge(source);
    const std::uint32_t name = Intern(xmlTextReaderConstName(reader));
    const auto [offset, size] = AddValue(source, View(xmlTextReaderConstValue(reader)));
    tree_.attrs.push_back({name, offset, size});
  }
  xmlTextReaderMoveToElement(reader);
  item.attr_count = static_cast<std::uint32_t>(tree_.attrs.size()) - item.attr_begin;
  return AddItem(source, item);
}

void TreeBuilder::StartElement(XmlSource& source) {
  const std::uint32_t index = AddElement(source);
  if (xmlTextReaderIsEmptyElement(source.Reader()) == 1)
    EndElement(source, index);
  else
    open_.push_back({index, XmlTree::kNone});
}

// An element's value is its texts, joined when there are several.
void TreeBuilder::EndElement(const XmlSource& source, std::uint32_t element) {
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
    const auto [offset, size] = AddValue(source, joined);
    tree_.items[element].value_offset = offset;
    tree_.items[element].value_size = size;
  }
}

void TreeBuilder::Text(const XmlSource& source, std::string_view text) {
  if (IsBlank(text)) return;  // layout
  XmlTree::Item item;
  std::tie(item.value_offset, item.value_size) = AddValue(source, text);
  AddItem(source, item);
}

// An entity declared in the document stands for its replacement text; external entities are
// never loaded, so they stand for nothing. (A document type is refused before the parser sees it,
// so no entity is ever declared.)
void TreeBuilder::EntityReference(XmlSource& source) {
  xmlChar* content = xmlNodeGetContent(xmlTextReaderCurrentNode(source.Reader()));
  const std::string text(View(content));
  xmlFree(content);
  Text(source, text);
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

XmlNode XmlNode::FindAttribute(std::string_view name) const {
  if (!IsElement()) return {};
  const XmlTree::Item& element = tree_->items[index_];
  for (std::uint32_t a = element.attr_begin; a < element.attr_begin + element.attr_count; ++a)
    if (xmlparts::SameNameNoCase(tree_->names[tree_->attrs[a].name], name))
      return XmlNode(tree_, a, Kind::Attribute);
  return {};
}

XmlNode XmlNode::FindNode(std::string_view name) const {
  if (XmlNode attr = FindAttribute(name)) return attr;
  if (!IsElement()) return {};
  for (std::uint32_t c = tree_->items[index_].first_child; c != XmlTree::kNone;
       c = tree_->items[c].next)
    if (!tree_->IsText(c) && xmlparts::SameNameNoCase(tree_->names[tree_->items[c].name], name))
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
  xmlparts::XmlSource source(file.Get(), fileName);
  const xmlparts::XmlSource::Catching catching(source);
  xmlparts::TreeBuilder(*tree_).Run(source);
}

XmlDocument::XmlDocument(XmlDocument&& other) noexcept = default;
XmlDocument& XmlDocument::operator=(XmlDocument&& other) noexcept = default;
XmlDocument::~XmlDocument() = default;

XmlNode XmlDocument::Root() const {
  if (!tree_ || tree_->root == XmlTree::kNone) return {};
  return XmlNode(tree_.get(), tree_->root, XmlNode::Kind::Element);
}

}  // namespace zelk
