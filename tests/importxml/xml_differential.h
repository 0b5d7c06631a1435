// The data-file reader judged against a second, independent XML parser (libexpat): on any file,
// both accept it and read the same values, or both refuse it.
//
// The second reading holds to the same rules as the reader where the reader refuses on purpose
// what XML allows: a document type declaration, more than kXmlMaxAttributes attributes (namespace
// declarations included) on an element, nesting deeper than 257, element, attribute and
// instruction names beyond ASCII (on which the editions of XML disagree), an encoding outside those
// the centres write (UTF-8 and the single-byte code pages whose markup is ASCII), and a UTF-8 byte
// order mark before the declaration of another encoding (an error that XML names but libexpat
// lets pass, as it lets pass a version number other than "1." and digits, and a namespace name
// that is no URI, judged as libxml2 judges URIs). Everything else, what is well-formed and what is
// valid in the file's encoding, is libexpat's own judgement. The single-byte code pages reach
// libexpat as tables built with iconv.
#pragma once

#include <string>
#include <string_view>

namespace zelk::testing {

// A file as one parser read it: what the reader's model holds (each element's name, attributes
// in the order written and value, its child elements and its texts that are not blank alone),
// or, when it was refused, why.
struct XmlReading {
  bool accepted = false;
  std::string content;  // accepted: the description; refused: the reason
};

XmlReading ReadWithExpat(std::string_view bytes);
// The reader's two ways: the tree, and the reader of one node at a time (reading ahead after
// every node when `readAhead`).
XmlReading ReadWithTree(const std::string& file);
XmlReading ReadWithItems(const std::string& file, bool readAhead);

// Empty when the two readings agree (both accepted with the same description, or both refused);
// otherwise what differs.
std::string Disagreement(const XmlReading& reader, const XmlReading& expat);

}  // namespace zelk::testing
