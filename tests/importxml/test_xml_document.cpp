// Loading data files and the node model that the records walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/codepage/codepage.h"
#include "import/uDataFilesXml.h"
#include "xml_fixture.h"

using namespace zelk;
using zelk::testing::LoadedXml;
using zelk::testing::TempDir;
using zelk::testing::WriteIn;

namespace {

// Gives each node's name, or "#text" for a nameless node, so text nodes appear in the expected
// lists; the loose text in AttributesComeFirstInTheOrderWritten shows up as "#text" between Cards
// and Accounts.
std::vector<std::string> Names(XmlNode::Range range) {
  std::vector<std::string> names;
  for (XmlNode n : range) names.emplace_back(n.Name().empty() ? "#text" : n.Name());
  return names;
}

}  // namespace

// The document is converted with cp::Utf8ToCp1251 before loading and declares windows-1251, yet
// every read must return the original UTF-8 name: the raw attribute, the decoding strict reader,
// and the Holder text, whose &amp; must come back as a plain ampersand.
TEST(XmlDocument, ReadsAWindows1251DocumentAsUtf8) {
  const std::string name = "Иванов Пётр, ООО «Ёлка» №5";
  const std::string bytes = cp::Utf8ToCp1251(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n"
      "<ClientData EmitentID=\"7\"><Client ID=\"1\" Name=\"" +
      name + "\"><Holder>Сидоров &amp; сын</Holder></Client></ClientData>\n");
  LoadedXml xml(bytes);
  const XmlNode client = xml.Root().FindNode("Client");
  ASSERT_TRUE(client);
  EXPECT_EQ(client.AttributeValue("Name"), name);
  EXPECT_EQ(ReadStrictTextDecoded(client, "Name"), name);
  EXPECT_EQ(ReadStrictText(client, "Holder"), "Сидоров & сын");
}

// Three prologs are tried in turn: none, an explicit UTF-8 declaration, and a declaration without
// an encoding preceded by three extra bytes; the streamed prolog names the one that failed.
TEST(XmlDocument, ReadsUtf8WithAndWithoutDeclaration) {
  for (const std::string prolog :
       {"", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "\xEF\xBB\xBF<?xml version=\"1.0\"?>"}) {
    LoadedXml xml(prolog + "<r a=\"Жук\"/>");
    EXPECT_EQ(xml.Root().AttributeValue("a"), "Жук") << prolog;
  }
}

TEST(XmlDocument, MalformedDocumentRaisesTheReadersMessage) {
  TempDir folder;
  const std::string file = WriteIn(folder, "bad.xml", "<r>\n<Client ID=\"1\">\n</r>\n");
  try {
    XmlDocument doc(file);
    FAIL() << "loaded a malformed document";
  } catch (const XmlError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("Opening and ending tag mismatch"), std::string::npos) << message;
    EXPECT_NE(message.find(file), std::string::npos) << message;
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
  }
}

// Each failure must raise XmlError rather than yield a document: a path that does not exist, plain
// text, bytes that are not valid under the default UTF-8 encoding, and two top-level elements.
TEST(XmlDocument, OtherLoadFailures) {
  TempDir folder;
  EXPECT_THROW(XmlDocument(folder.string() + "/missing.xml"), XmlError);
  // Text that is no XML at all is an error, not an empty document.
  EXPECT_THROW(XmlDocument(WriteIn(folder, "text.xml", "hello")), XmlError);
  // A 1251 file that claims to be UTF-8.
  EXPECT_THROW(XmlDocument(WriteIn(folder, "enc.xml", "<r a=\"\xC6\xF3\xEA\"/>")), XmlError);
  // Two roots.
  EXPECT_THROW(XmlDocument(WriteIn(folder, "two.xml", "<a/><b/>")), XmlError);
}

// The entity points at a file holding SECRET; the test passes whether loading throws or succeeds,
// as long as the root's value never contains that text.
TEST(XmlDocument, ExternalEntitiesAreNotLoaded) {
  TempDir folder;
  const std::string secret = WriteIn(folder, "secret.txt", "SECRET");
  const std::string file = WriteIn(
      folder, "xxe.xml", "<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret + "\">]><r>&x;</r>");
  std::string value;
  // If the constructor throws, value stays empty and the check below still passes.
  try {
    XmlDocument doc(file);
    value = doc.Root().Value();
  } catch (const XmlError&) {
  }
  EXPECT_EQ(value.find("SECRET"), std::string::npos);
}

// Nine levels of entities each reference the level before ten times; a0 holds 30 characters, so a9
// would expand to 30 × 10^9 characters. Both the reference in element content and the one in an
// attribute must be refused.
TEST(XmlDocument, EntityExpansionBombIsRefused) {
  std::string dtd = "<!DOCTYPE r [<!ENTITY a0 \"lollollollollollollollollollol\">";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  dtd += "]>";
  TempDir folder;
  EXPECT_THROW(XmlDocument(WriteIn(folder, "text.xml", dtd + "<r>&a9;</r>")), XmlError);
  EXPECT_THROW(XmlDocument(WriteIn(folder, "attr.xml", dtd + "<r x=\"&a9;\"/>")), XmlError);
}

// Copies are appended until the text reaches 12 * 1024 * 1024 bytes, then a last client with ID 2;
// the loop keeps only the final element, so reading 2 proves the whole file was parsed.
TEST(XmlDocument, LoadsFilesBeyondTheReadersLookAheadLimit) {
  // A client data file of many clients runs to tens of megabytes.
  std::string bytes = "<ClientData EmitentID=\"1\">";
  const std::string client =
      "<Client ID=\"1\" Name=\"Клиент\"><Cards><Card Num=\"780000000000\"/></Cards></Client>\n";
  while (bytes.size() < 12 * 1024 * 1024) bytes += client;
  bytes += "<Client ID=\"2\"/></ClientData>";
  LoadedXml xml(bytes);
  XmlNode last;
  for (XmlNode n : xml.Root().ChildElements()) last = n;
  EXPECT_EQ(ReadStrictAttrInt(last, "ID"), 2);
}

// None of these inputs holds an element: empty, blanks only, a declaration only, a declaration and
// a comment. Each must throw instead of giving a null root.
TEST(XmlDocument, TopLevelWithoutElementIsNoDocument) {
  for (const char* bytes : {"", "  \n", "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n",
                            "<?xml version=\"1.0\"?><!-- nothing here -->\n"})
    EXPECT_THROW(LoadedXml{bytes}, XmlError) << '"' << bytes << '"';
}

// The comment and processing instruction before the element are skipped, so Root is the element
// itself.
TEST(XmlDocument, RootIsTheFirstTopLevelElement) {
  LoadedXml xml("<?xml version=\"1.0\"?><!-- c --><?pi x?><ClientList EmitentID=\"1\"/>");
  ASSERT_TRUE(xml.Root());
  EXPECT_EQ(xml.Root().Name(), "ClientList");
  EXPECT_TRUE(xml.Root().IsElement());
}

// The handle taken before the move still equals the new owner's root and still reads its
// attribute, while the moved-from document's Root becomes null.
TEST(XmlDocument, DocumentMovesWithItsNodes) {
  LoadedXml xml("<r a=\"1\"/>");
  XmlNode root = xml.doc.Root();
  XmlDocument moved = std::move(xml.doc);
  EXPECT_EQ(moved.Root(), root);
  EXPECT_FALSE(xml.doc.Root());
  EXPECT_EQ(root.AttributeValue("a"), "1");
}

// Attributes come first in source order (Z, A, M, not sorted), then elements and text; the comment
// and the blank-only texts between elements are not nodes, but the blanks around the loose text
// stay in its value. Indexes 0 to 5 are valid; 6 and -1 give a null node.
TEST(XmlNodeModel, AttributesComeFirstInTheOrderWritten) {
  LoadedXml xml(
      "<Client Z=\"3\" A=\"1\" M=\"2\">\n"
      "  <!-- layout and comments are no nodes -->\n"
      "  <Cards DataType=\"1\"/>\n"
      "  loose text\n"
      "  <Accounts/>\n"
      "</Client>");
  const XmlNode client = xml.Root();
  EXPECT_EQ(Names(client.ChildNodes()),
            (std::vector<std::string>{"Z", "A", "M", "Cards", "#text", "Accounts"}));
  EXPECT_EQ(client.ChildNodeCount(), 6);
  EXPECT_EQ(Names(client.ChildElements()), (std::vector<std::string>{"Cards", "Accounts"}));
  EXPECT_EQ(client.ChildElementCount(), 2);

  EXPECT_EQ(client.ChildNode(0).Value(), "3");
  EXPECT_EQ(client.ChildNode(2).Value(), "2");
  EXPECT_EQ(client.ChildNode(0).GetKind(), XmlNode::Kind::Attribute);
  EXPECT_EQ(client.ChildNode(3).GetKind(), XmlNode::Kind::Element);
  EXPECT_EQ(client.ChildNode(4).GetKind(), XmlNode::Kind::Text);
  EXPECT_EQ(client.ChildNode(4).Value(), "\n  loose text\n  ");
  EXPECT_FALSE(client.ChildNode(6));
  EXPECT_FALSE(client.ChildNode(-1));
}

// An attribute, an empty element and a default XmlNode all have zero children; the default node
// also finds nothing and reads as an empty string.
TEST(XmlNodeModel, NodesWithoutChildren) {
  LoadedXml xml("<r a=\"1\"><e/></r>");
  const XmlNode attr = xml.Root().ChildNode(0);
  EXPECT_EQ(attr.ChildNodeCount(), 0);
  EXPECT_EQ(xml.Root().FindNode("e").ChildNodeCount(), 0);
  EXPECT_EQ(XmlNode().ChildNodeCount(), 0);
  EXPECT_FALSE(XmlNode().FindNode("a"));
  EXPECT_EQ(XmlNode().Value(), "");
}

// With no attributes and the blank texts dropped, indexes 0, 1 and 2 are the elements A, B and C,
// so ReadNodeInt reads 5 and 7.
TEST(XmlNodeModel, ChildElementsAsPositionalValues) {
  LoadedXml xml("<Client>\n  <A>5</A>\n  <B>6</B>\n  <C>7</C>\n</Client>");
  const XmlNode client = xml.Root();
  ASSERT_EQ(client.ChildNodeCount(), 3);
  EXPECT_EQ(ReadNodeInt(client.ChildNode(0)), 5);
  EXPECT_EQ(ReadNodeInt(client.ChildNode(2)), 7);
}

TEST(XmlNodeModel, Values) {
  // Character references and the predefined entities; a declared entity is refused (the data
  // files declare none).
  LoadedXml xml(
      "<r a=\"x &amp; &#1046; &lt;y&gt; &quot;q&quot;\" e=\"\" n=\"&#x5A;elk &apos;Ltd&apos;\">"
      "<Name>Пётр</Name><Mixed>one<![CDATA[ <two> ]]>three<i/>four</Mixed>"
      "<Blank>   </Blank><Empty/><Ent>by &#90;elk &amp; &#x441;ын</Ent></r>");
  const XmlNode r = xml.Root();
  EXPECT_EQ(r.AttributeValue("a"), "x & Ж <y> \"q\"");
  EXPECT_EQ(r.AttributeValue("e"), "");
  EXPECT_EQ(r.AttributeValue("n"), "Zelk 'Ltd'");
  EXPECT_EQ(r.AttributeValue("absent"), "");
  EXPECT_EQ(r.FindNode("Name").Value(), "Пётр");
  // The value joins the text and CDATA pieces and skips the empty element i: "one" + " <two> " +
  // "three" + "four".
  EXPECT_EQ(r.FindNode("Mixed").Value(), "one <two> threefour");
  // Text made only of blanks is kept as the element's value, not trimmed.
  EXPECT_EQ(r.FindNode("Blank").Value(), "   ");
  EXPECT_EQ(r.FindNode("Empty").Value(), "");
  EXPECT_EQ(r.FindNode("Ent").Value(), "by Zelk & сын");
}

TEST(XmlNodeModel, LookupsAndLetterCase) {
  LoadedXml xml(
      "<Root VersionUtils=\"1\" emitentid=\"7\">"
      "<services n=\"1\"><service/><Service/><SERVICE/><Service/></services>"
      "<Services n=\"2\"/>"
      "<Dup>element</Dup></Root>");
  const XmlNode root = xml.Root();

  // A list element: the first child node of the name, any letter case.
  const XmlNode services = root.FindNode("Services");
  ASSERT_TRUE(services);
  // The lowercase services, with n=1, comes first, so FindNode returns it and not the later
  // Services element.
  EXPECT_EQ(services.Name(), "services");
  EXPECT_EQ(services.AttributeValue("N"), "1");

  // Items: child nodes whose name equals the item name exactly.
  int items = 0;
  // NameIs is exact, so of service, Service, SERVICE and Service only the two spelled Service
  // count, while ChildElementCount counts all four.
  for (XmlNode n : services.ChildNodes())
    if (n.NameIs("Service")) ++items;
  EXPECT_EQ(items, 2);
  EXPECT_EQ(services.ChildElementCount(), 4);

  // Attribute lookups: any case; presence test: exact.
  EXPECT_EQ(root.AttributeValue("EmitentID"), "7");
  EXPECT_TRUE(root.FindAttribute("EMITENTID"));
  // The attribute is written emitentid, so the exact presence test fails where the case-blind
  // lookups succeed.
  EXPECT_FALSE(root.HasAttribute("EmitentID"));
  EXPECT_TRUE(root.HasAttribute("VersionUtils"));
  EXPECT_FALSE(root.HasAttribute("versionutils"));
  EXPECT_FALSE(root.FindAttribute("Services")) << "elements are not attributes";
  // FindNode also returns attributes, ignoring letter case, but the name must match in full: a
  // prefix or a longer name gives the null node.
  EXPECT_TRUE(root.FindNode("emitentID").GetKind() == XmlNode::Kind::Attribute);
  EXPECT_TRUE(root.FindNode("EmitentI") == XmlNode());
  EXPECT_TRUE(root.FindNode("EmitentIDs") == XmlNode());
  EXPECT_TRUE(root.NameIsLike("ROOT"));
  EXPECT_FALSE(root.NameIs("ROOT"));
}

// The strict reader looks at attributes before child elements: alone, the ID element gives 2, but
// an id attribute wins with 1 despite the different letter case.
TEST(XmlNodeModel, AttributeFoundBeforeElementOfTheSameName) {
  LoadedXml xml("<Client><ID>2</ID></Client>");
  EXPECT_EQ(ReadStrictInt(xml.Root(), "id"), 2);
  LoadedXml both("<Client id=\"1\"><ID>2</ID></Client>");
  EXPECT_EQ(ReadStrictInt(both.Root(), "ID"), 1);
}
