/*
 * Reads an XML file two ways and reduces each reading to one comparable string: through libexpat,
 * driven by ExpatReading's callbacks, and through the project's reader, by its tree (ReadWithTree)
 * or its node-at-a-time reader (ReadWithItems). ExpatReading first screens the bytes itself: the
 * leading bytes, the version, the encoding and a byte order mark. It then parses in one call while
 * its handlers keep a stack of open elements; each element gathers its attributes, value, text
 * runs and described children, and when it ends it is folded into its parent or becomes the root
 * string. Any handler may stop the parse with a reason, and the first reason wins over libexpat's
 * own error text; Disagreement then compares two readings.
 */
#include "xml_differential.h"

#include <expat.h>
#include <iconv.h>
#include <libxml/uri.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/uDataFilesXml.h"

namespace zelk::testing {
namespace {

// Depth counts the open elements including the one being started, so a 257th nested element is
// taken and a 258th is refused.
constexpr int kMaxDepth = 257;  // the open elements the reader takes

// Prefixes the byte length so that adjacent values cannot run together in a description: "ab"
// becomes "2:ab" and an empty value becomes "0:".
std::string Sized(std::string_view value) {
  return std::to_string(value.size()) + ":" + std::string(value);
}

// True for an empty string too; only space, tab, CR and LF count as blank.
bool IsBlankText(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One element as the description writes it: the root without its value (the reader of one node
// at a time gives the root's attributes and children, not its value).
std::string DescribeElement(std::string_view name, const std::string& attributes,
                            std::string_view value, const std::string& children, bool root) {
  // For name "a", attributes " id=1:5", value "x" and no children, a non-root element gives "<a
  // id=1:5>=1:x{}" and the root gives "<a id=1:5>{}".
  std::string out = "<" + std::string(name) + attributes + ">";
  if (!root) out += "=" + Sized(value);
  return out + "{" + children + "}";
}

// Folds ASCII letters only and leaves other bytes as they are, which is all the encoding names
// need.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ---------------------------------------------------------------------------------------------
// libexpat

// The encodings the centres write, by their names as the declaration gives them.
bool IsSupported(std::string_view name) {
  const std::string upper = Upper(name);
  if (upper == "UTF-8" || upper == "UTF8" || upper == "US-ASCII" || upper == "ASCII" ||
      upper == "KOI8-R" || upper == "KOI8-U" || upper == "CP866" || upper == "IBM866")
    return true;
  // Windows-1250 to Windows-1257 under either spelling, with 1255 left out; for example "cp1251"
  // upper-cases to "CP1251" and matches.
  for (int n = 1250; n <= 1257; ++n)
    if (n != 1255 && (upper == "WINDOWS-" + std::to_string(n) || upper == "CP" + std::to_string(n)))
      return true;
  // ISO-8859-1 to ISO-8859-16, with or without the hyphen after ISO.
  for (int n = 1; n <= 16; ++n)
    if (upper == "ISO-8859-" + std::to_string(n) || upper == "ISO8859-" + std::to_string(n))
      return true;
  return false;
}

bool IsUtf8Name(std::string_view name) {
  const std::string upper = Upper(name);
  return upper == "UTF-8" || upper == "UTF8";
}

bool IsXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The value of the pseudo-attribute `name` of the XML declaration at the start of `bytes`; empty
// when there is none.
std::string Declared(std::string_view bytes, std::string_view name) {
  // Only a declaration that opens the bytes counts, and "<?xml" must be followed by whitespace, so
  // "<?xml-stylesheet" is no declaration.
  if (bytes.substr(0, 5) != "<?xml" || bytes.size() < 6 || !IsXmlSpace(bytes[5])) return {};
  // Without "?>" the search runs to the end of the bytes.
  const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
  for (std::size_t at = declaration.find(name); at != std::string_view::npos;
       at = declaration.find(name, at + 1)) {
    // The name must follow whitespace, so a match inside a longer name is skipped and the search
    // goes on from the next byte.
    if (!IsXmlSpace(declaration[at - 1])) continue;
    std::size_t i = at + name.size();
    while (i < declaration.size() && IsXmlSpace(declaration[i])) ++i;
    if (i >= declaration.size() || declaration[i] != '=') continue;
    ++i;
    while (i < declaration.size() && IsXmlSpace(declaration[i])) ++i;
    if (i >= declaration.size() || (declaration[i] != '"' && declaration[i] != '\'')) continue;
    // The value ends at the same quote that opened it: version = '1.0' gives 1.0, and an unclosed
    // quote gives empty.
    const std::size_t end = declaration.find(declaration[i], i + 1);
    if (end == std::string_view::npos) return {};
    return std::string(declaration.substr(i + 1, end - i - 1));
  }
  return {};
}

// A single-byte code page, as a table built with iconv.
int OnUnknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
  // Each byte is converted alone to UTF-32LE, so the map holds one code point per byte.
  iconv_t cd = iconv_open("UTF-32LE", name);
  if (cd == reinterpret_cast<iconv_t>(-1)) return XML_STATUS_ERROR;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8] = {};
    char* inp = &in;
    char* outp = reinterpret_cast<char*>(out);
    std::size_t inLeft = 1;
    std::size_t outLeft = sizeof out;
    // Resets the conversion state so that no byte's result depends on the byte converted before
    // it.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    const std::size_t done = iconv(cd, &inp, &inLeft, &outp, &outLeft);
    // A byte that fails, or that yields anything but one four-byte code point, maps to -1, which
    // libexpat takes as a byte that cannot occur in the encoding.
    if (done == static_cast<std::size_t>(-1) || sizeof out - outLeft != 4) {
      info->map[b] = -1;
      continue;
    }
    // Assembles the four little-endian bytes into the code point; the output 41 00 00 00 gives
    // 0x41.
    info->map[b] = static_cast<int>(out[0] | (out[1] << 8) | (out[2] << 16) |
                                    (static_cast<std::uint32_t>(out[3]) << 24));
  }
  iconv_close(cd);
  info->data = nullptr;
  // With no convert function, libexpat reads every byte as one character through the map alone.
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

class ExpatReading {
 public:
  XmlReading Read(std::string_view bytes) {
    std::string_view rest = bytes;
    // The byte order mark is skipped only for reading the declaration; XML_Parse below is given
    // the whole bytes.
    const bool mark = rest.substr(0, 3) == "\xEF\xBB\xBF";
    if (mark) rest.remove_prefix(3);
    // The reader takes no encoding whose markup is not ASCII, whatever its first bytes.
    if (bytes.substr(0, 2) == "\xFE\xFF" || bytes.substr(0, 2) == "\xFF\xFE" ||
        bytes.substr(0, 4) == "Lo\xA7\x94" ||
        bytes.substr(0, 4).find('\0') != std::string_view::npos)
      return Refused("a wide or EBCDIC encoding");
    // XML's version number, which libexpat does not look at: "1." and digits.
    const std::string version = Declared(rest, "version");
    // "1.0" and "1.10" pass; "1." (too short), "2.0" and "1.x" are refused; a file with no
    // declared version passes.
    if (!version.empty() && (version.size() < 3 || version.compare(0, 2, "1.") != 0 ||
                             version.find_first_not_of("0123456789", 2) != std::string::npos))
      return Refused("version " + version);
    const std::string declared = Declared(rest, "encoding");
    if (!declared.empty() && !IsSupported(declared)) return Refused("encoding " + declared);
    // A mark is allowed only with no declared encoding or with one declared as UTF-8.
    if (mark && !declared.empty() && !IsUtf8Name(declared))
      return Refused("a byte order mark before " + declared);

    // A declared UTF-8 is passed to libexpat as "UTF-8", so the alias UTF8 is read the same way;
    // otherwise libexpat detects the encoding and asks OnUnknownEncoding about names it does not
    // know. The \x01 separator is the one Name splits on.
    XML_Parser parser =
        XML_ParserCreateNS(!declared.empty() && IsUtf8Name(declared) ? "UTF-8" : nullptr, '\x01');
    if (!parser) return Refused("no parser");
    // Triplets carry the prefix, so names are described with the prefix the file wrote.
    XML_SetReturnNSTriplet(parser, 1);
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &OnStart, &OnEnd);
    XML_SetCharacterDataHandler(parser, &OnText);
    XML_SetCommentHandler(parser, &OnComment);
    XML_SetProcessingInstructionHandler(parser, &OnInstruction);
    XML_SetStartNamespaceDeclHandler(parser, &OnNamespace);
    XML_SetStartDoctypeDeclHandler(parser, &OnDoctype);
    XML_SetUnknownEncodingHandler(parser, &OnUnknownEncoding, nullptr);
    // Stop needs the parser while the handlers run.
    parser_ = parser;
    const XML_Status status =
        XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
    XmlReading reading;
    if (status == XML_STATUS_OK) {
      reading = {true, root_};
    } else {
      // A stop by a handler makes the parse fail; the handler's own reason is reported in place of
      // libexpat's error text.
      reading = Refused(stopped_.empty() ? XML_ErrorString(XML_GetErrorCode(parser)) : stopped_);
      reading.content += " at line " + std::to_string(XML_GetCurrentLineNumber(parser));
    }
    XML_ParserFree(parser);
    return reading;
  }

 private:
  // One open element: value gathers all of its direct text, run only the text since the last
  // start, end, comment or instruction, and children the finished descriptions in order. For
  // <a>x<b/>y</a>, value is "xy" and children is "#1:x<b>=0:{}#1:y".
  struct Open {
    std::string name;
    std::string attributes;
    std::string value;
    std::string run;  // the text since the last markup
    std::string children;
  };

  static XmlReading Refused(std::string why) { return {false, "expat: " + std::move(why)}; }
  static ExpatReading& Of(void* data) { return *static_cast<ExpatReading*>(data); }

  // "uri\1local\1prefix" as the reader names it: "prefix:local", or "local".
  static std::string Name(const XML_Char* triplet) {
    // "u\1item\1p" gives "p:item", "u\1item" with no prefix gives "item", and a name outside any
    // namespace comes back whole.
    const std::string_view s(triplet);
    const std::size_t first = s.find('\x01');
    if (first == std::string_view::npos) return std::string(s);
    const std::size_t second = s.find('\x01', first + 1);
    if (second == std::string_view::npos) return std::string(s.substr(first + 1));
    return std::string(s.substr(second + 1)) + ":" +
           std::string(s.substr(first + 1, second - first - 1));
  }

  // Only the first reason is kept; the parse is stopped for good, not suspended.
  void Stop(std::string why) {
    if (stopped_.empty()) stopped_ = std::move(why);
    XML_StopParser(parser_, XML_FALSE);
  }

  // A blank run is dropped, so indentation between elements never appears as text.
  void EndRun() {
    if (open_.empty()) return;
    Open& e = open_.back();
    if (!IsBlankText(e.run)) e.children += "#" + Sized(e.run);
    e.run.clear();
  }

  static void OnNamespace(void* data, const XML_Char*, const XML_Char* uri) {
    ExpatReading& r = Of(data);
    // Counted here and charged to the next element start, which libexpat calls after the
    // declarations made on that element.
    ++r.namespaces_;
    // A namespace's name is a URI: a rule of XML's namespaces that libexpat leaves to its users.
    // Held as libxml2 holds it, this one rule being a matter of what a URI is, not of XML.
    if (uri && *uri) {
      // An empty or absent namespace name is not checked.
      xmlURIPtr parsed = xmlParseURI(uri);
      if (!parsed) return r.Stop("a namespace name that is no URI");
      xmlFreeURI(parsed);
    }
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    ExpatReading& r = Of(data);
    r.EndRun();
    int count = 0;
    std::string described;
    const auto beyondAscii = [](std::string_view s) {
      return std::any_of(s.begin(), s.end(), [](char c) { return (c & 0x80) != 0; });
    };
    // The names are checked before the attribute limit and the depth.
    bool ascii = !beyondAscii(name);
    for (const XML_Char** a = attributes; *a; a += 2) {
      ascii = ascii && !beyondAscii(a[0]);
      ++count;
      // Attributes arrive in written order as name and value pairs ended by a null name; with
      // namespace processing, xmlns declarations are not among them, hence the separate count.
      described += " " + Name(a[0]) + "=" + Sized(a[1]);
    }
    if (!ascii) return r.Stop("a name beyond ASCII");
    // Three attributes and two namespace declarations count as five against the limit.
    if (count + std::exchange(r.namespaces_, 0) > kXmlMaxAttributes)
      return r.Stop("too many attributes");
    if (static_cast<int>(r.open_.size()) + 1 > kMaxDepth) return r.Stop("too deep");
    r.open_.push_back({Name(name), std::move(described), {}, {}, {}});
  }

  static void OnEnd(void* data, const XML_Char*) {
    ExpatReading& r = Of(data);
    if (r.open_.empty()) return;  // the end of an element refused at its start
    r.EndRun();
    Open e = std::move(r.open_.back());
    r.open_.pop_back();
    // The element whose end empties the stack is the root; its description is the whole reading.
    const bool root = r.open_.empty();
    std::string described = DescribeElement(e.name, e.attributes, e.value, e.children, root);
    if (root)
      r.root_ = std::move(described);
    else
      r.open_.back().children += described;
  }

  static void OnText(void* data, const XML_Char* text, int size) {
    ExpatReading& r = Of(data);
    // Text outside the root, such as whitespace after it, is ignored.
    if (r.open_.empty()) return;
    // libexpat may hand one text over in several pieces; appending to both value and run keeps it
    // whole.
    r.open_.back().value.append(text, static_cast<std::size_t>(size));
    r.open_.back().run.append(text, static_cast<std::size_t>(size));
  }

  // A comment ends the current text run, so "a<!--c-->b" gives two texts while the value stays
  // "ab".
  static void OnComment(void* data, const XML_Char*) { Of(data).EndRun(); }
  static void OnInstruction(void* data, const XML_Char* target, const XML_Char*) {
    for (const char* c = target; *c; ++c)
      if ((*c & 0x80) != 0) return Of(data).Stop("a name beyond ASCII");
    Of(data).EndRun();
  }
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Of(data).Stop("a document type declaration");
  }

  XML_Parser parser_ = nullptr;
  std::vector<Open> open_;
  int namespaces_ = 0;
  std::string root_;
  std::string stopped_;
};

// ---------------------------------------------------------------------------------------------
// The reader

std::string Describe(XmlNode element, bool root) {
  // Walks the child nodes in order, with attributes among them, and builds the same form as the
  // libexpat reading so that the two strings compare directly.
  std::string attributes, children;
  for (const XmlNode n : element.ChildNodes()) {
    switch (n.GetKind()) {
      case XmlNode::Kind::Attribute:
        attributes += " " + std::string(n.Name()) + "=" + Sized(n.ValueView());
        break;
      case XmlNode::Kind::Element:
        children += Describe(n, false);
        break;
      case XmlNode::Kind::Text:
        children += "#" + Sized(n.ValueView());
        break;
      case XmlNode::Kind::None:
        break;
    }
  }
  return DescribeElement(element.Name(), attributes, element.ValueView(), children, root);
}

}  // namespace

XmlReading ReadWithExpat(std::string_view bytes) {
  // A fresh ExpatReading for each call, since its stack, namespace count and stopped reason are
  // never cleared.
  return ExpatReading().Read(bytes);
}

// Only XmlError counts as a refusal; any other exception leaves the function.
XmlReading ReadWithTree(const std::string& file) {
  try {
    const XmlDocument doc(file);
    return {true, Describe(doc.Root(), true)};
  } catch (const XmlError& e) {
    return {false, e.what()};
  }
}

XmlReading ReadWithItems(const std::string& file, bool readAhead) {
  try {
    XmlItemReader reader(file);
    std::string attributes, children;
    // Next yields the root's attributes and children one at a time and a null node at the end.
    // With readAhead the reader moves on before n is described, so n must stay valid past its own
    // turn.
    while (const XmlNode n = reader.Next()) {
      if (readAhead) reader.ReadAhead();
      if (n.GetKind() == XmlNode::Kind::Attribute)
        attributes += " " + std::string(n.Name()) + "=" + Sized(n.ValueView());
      else if (n.IsElement())
        children += Describe(n, false);
      else
        children += "#" + Sized(n.ValueView());
    }
    // The root gets no value here; DescribeElement's root form leaves the value out anyway.
    return {true, DescribeElement(reader.Root().Name(), attributes, {}, children, true)};
  } catch (const XmlError& e) {
    return {false, e.what()};
  }
}

// Refusal reasons are never compared, so two refusals agree whatever their texts; each description
// is cut to 2000 characters in the message.
std::string Disagreement(const XmlReading& reader, const XmlReading& expat) {
  if (reader.accepted != expat.accepted)
    return reader.accepted ? "the reader accepted what libexpat refused (" + expat.content + ")"
                           : "the reader refused what libexpat accepted (" + reader.content + ")";
  if (reader.accepted && reader.content != expat.content)
    return "the values differ:\n  reader: " + reader.content.substr(0, 2000) +
           "\n  expat:  " + expat.content.substr(0, 2000);
  return {};
}

}  // namespace zelk::testing
