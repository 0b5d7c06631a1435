// Files built to cost far more than their size: refused as damaged files, quickly, by the tree
// and by the reader of one node at a time alike.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "import/uDataFilesXml.h"
#include "xml_fixture.h"

using namespace zelk;
using zelk::testing::TempDir;
using zelk::testing::WriteIn;

namespace {

// Builds count attributes, each preceded by a space and set to "1": Attributes(2) gives ` a0="1"
// a1="1"`. With the prefix "xmlns:n" they become namespace declarations.
std::string Attributes(int count, const std::string& prefix = "a") {
  std::string s;
  for (int i = 0; i < count; ++i) s += " " + prefix + std::to_string(i) + "=\"" + "1\"";
  return s;
}

// The error of loading the file both ways; empty when both load. The two must agree.
std::string LoadError(const std::string& file) {
  std::string tree, items;
  try {
    const XmlDocument doc(file);
  } catch (const XmlError& e) {
    tree = e.what();
  }
  try {
    // Draining the reader with Next lets failures found during the walk surface as well; the
    // EXPECT_EQ below then requires both error strings to match exactly, empty included.
    XmlItemReader reader(file);
    while (reader.Next()) {
    }
  } catch (const XmlError& e) {
    items = e.what();
  }
  EXPECT_EQ(tree, items) << file;
  return tree;
}

// Wraps an empty string depth times: Nested(2) is "<a><a></a></a>".
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s = "<a>" + s + "</a>";
  return s;
}

// Times the work on the steady clock, which does not jump when the wall clock is changed.
double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

TEST(XmlHostile, RefusedFilesNameTheReasonTheFileAndTheLine) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;  // empty: the file loads
  };
  const std::string many = "Element \"Client\" has more than 100 attributes";
  // The limit is inclusive: kXmlMaxAttributes attributes load, and one more fails even when the
  // extra value holds = and >, or when 60 plain attributes and 41 namespace declarations make 101.
  // The UTF-16 bytes are built with an explicit length of 10 because they contain NUL bytes.
  const Case cases[] = {
      {"as many attributes as allowed", "<r>\n<Client" + Attributes(kXmlMaxAttributes) + "/></r>",
       ""},
      {"one more", "<r>\n<Client" + Attributes(kXmlMaxAttributes + 1) + "/></r>", many},
      {"one more, the values holding = and >",
       "<r>\n<Client" + Attributes(kXmlMaxAttributes) + " z='=>' /></r>", many},
      {"namespace declarations count too",
       "<r>\n<Client" + Attributes(60) + Attributes(41, "xmlns:n") + "/></r>", many},
      {"quotes and markup in comments, CDATA and instructions do not count",
       "<?xml version=\"1.0\"?><?pi a=\"=\"?><!-- <x a='1'> = = --><r><![CDATA[<x a=1>]]>\n"
       "<Client" +
           Attributes(kXmlMaxAttributes) + ">a = \"b\" &gt; = </Client></r>",
       ""},
      {"an entity declaration",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>",
       "Document type declarations are not accepted"},
      {"a document type without declarations", "<!DOCTYPE r><r/>",
       "Document type declarations are not accepted"},
      {"an undeclared entity", "<r>\n&e;</r>", "Entity 'e' not defined"},
      {"a byte the declared code page lacks",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<r><c/>\n<c a=\"\x98\"/></r>",
       "input conversion failed"},
      {"nesting deeper than 256", "<r>\n" + Nested(300) + "</r>", "Excessive depth in document"},
      {"UTF-16", std::string("\xFF\xFE<\0r\0/\0>\0", 10), "The file's encoding is not accepted"},
      {"an encoding that hides the markup", "<?xml version=\"1.0\" encoding=\"UTF-7\"?><r/>",
       "Encoding \"UTF-7\" is not accepted"},
  };
  TempDir folder;
  // Every case is written to the same file name in turn. An empty message requires both readers to
  // load it; otherwise the error must hold the message, the path and ", line ".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = WriteIn(folder, "data.xml", c.bytes);
    const std::string error = LoadError(file);
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_NE(error.find(file), std::string::npos) << error;
    EXPECT_NE(error.find(", line "), std::string::npos) << error;
  }
}

TEST(XmlHostile, AnEntityBombIsRefusedAtOnce) {
  // 200 KB of replacement text referenced 2,000 times would be 400 MB.
  const std::string bytes = "<?xml version=\"1.0\"?>\n<!DOCTYPE ClientData [<!ENTITY e \"" +
                            std::string(200 * 1024, 'x') + "\">]>\n<ClientData EmitentID=\"1\">" +
                            [] {
                              std::string refs;
                              for (int i = 0; i < 2000; ++i)
                                refs += "<Client Name=\"&e;\">&e;</Client>";
                              return refs;
                            }() +
                            "</ClientData>";
  TempDir folder;
  const std::string file = WriteIn(folder, "data.xml", bytes);
  std::string error;
  // The declaration alone is refused, so the 400 MB expansion never happens; the load must finish
  // within 20 seconds and name that reason.
  EXPECT_LT(Seconds([&] { error = LoadError(file); }), 20.0);
  EXPECT_NE(error.find("Document type declarations are not accepted"), std::string::npos) << error;
}

TEST(XmlHostile, AnElementOfFiftyThousandAttributesIsRefusedBeforeTheParserChecksThem) {
  // The parser's own duplicate check would take seconds to minutes on this one start tag.
  TempDir folder;
  const std::string file = WriteIn(folder, "data.xml",
                                   "<ClientData EmitentID=\"1\"><Client ID=\"1\"/>\n<Client" +
                                       Attributes(50000) + "/></ClientData>");
  std::string error;
  EXPECT_LT(Seconds([&] { error = LoadError(file); }), 20.0);
  EXPECT_NE(error.find("Element \"Client\" has more than 100 attributes"), std::string::npos)
      << error;
  EXPECT_NE(error.find(", line 2)"), std::string::npos) << error;
}

TEST(XmlHostile, AFileThatFailsLateFailsBeforeTheFirstNode) {
  // The reader of one node at a time checks the whole file before it gives anything.
  std::string bytes = "<ClientData EmitentID=\"1\">";
  // The 20,000 valid clients come before each bad ending, and EXPECT_THROW on the constructor
  // alone demands that the failure comes before any node is given. The endings are an unclosed
  // Client, a second top-level element, one attribute over the limit, and a DOCTYPE after the
  // root.
  for (int i = 0; i < 20000; ++i) bytes += "<Client ID=\"" + std::to_string(i) + "\"/>\n";
  TempDir folder;
  for (const std::string& end :
       {std::string("<Client></ClientData>"), std::string("</ClientData><x/>"),
        "<Client" + Attributes(kXmlMaxAttributes + 1) + "/></ClientData>",
        std::string("</ClientData>\n<!DOCTYPE x>")}) {
    SCOPED_TRACE(end.substr(0, 40));
    const std::string file = WriteIn(folder, "data.xml", bytes + end);
    EXPECT_THROW(XmlItemReader{file}, XmlError);
  }
}
