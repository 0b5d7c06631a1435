// The reader of one child node of the root at a time gives what the tree gives, in its order.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

// A node and everything under it, as text: kind, name, value, then its child nodes.
std::string Describe(XmlNode node) {
  std::string s = node.IsElement() ? "<" : node.GetKind() == XmlNode::Kind::Attribute ? "@" : "#";
  s += std::string(node.Name()) + "=" + node.Value();
  if (node.IsElement()) {
    s += "{";
    for (XmlNode child : node.ChildNodes()) s += Describe(child) + ";";
    s += "}";
  }
  return s;
}

// A root (its start tag given) holding `count` clients numbered from 0, a card each, numbered
// alike.
std::string ClientsWithACard(const std::string& rootStart, int count) {
  std::string bytes = rootStart;
  for (int i = 0; i < count; ++i)
    bytes += "<Client ID=\"" + std::to_string(i) + "\"><Card Num=\"" + std::to_string(i) +
             "\"/></Client>";
  return bytes + "</r>";
}

}  // namespace

TEST(XmlItemReader, GivesTheRootsChildNodesAsTheTreeDoes) {
  const std::vector<std::string> documents = {
      "<r/>",
      "<r a=\"1\" B=\"2\"/>",
      "<?xml version=\"1.0\"?>\n<!-- c --><r a=\"1\">\n  text <![CDATA[and more]]>\n"
      "  <Client ID=\"1\" Name=\"&lt;Ёлка&gt;\"><Cards DataType=\"1\"><Card Num=\"5\"/></Cards>"
      "<Holder>Сидоров &amp; сын</Holder></Client>\n  <!-- between -->\n  <?pi x?>\n"
      "  <client/><Other>x<y/>z</Other>tail</r>\n<!-- after -->\n",
      cp::Utf8ToCp1251("<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
                       "<ClientData EmitentID=\"7\" FilialNum=\"1\">\r\n"
                       "<Client ID=\"1\" Name=\"Пётр «Ёж» №5\"/>\r\n</ClientData>\r\n"),
  };
  TempDir folder;
  for (const std::string& bytes : documents) {
    SCOPED_TRACE(bytes);
    LoadedXml tree(bytes);
    std::vector<std::string> expected;
    for (XmlNode n : tree.Root().ChildNodes()) expected.push_back(Describe(n));

    XmlItemReader items(WriteIn(folder, "items.xml", bytes));
    ASSERT_TRUE(items.Root());
    EXPECT_EQ(items.Root().Name(), tree.Root().Name());
    EXPECT_EQ(ReadOptionalAttrText(items.Root(), "a"), ReadOptionalAttrText(tree.Root(), "a"));
    std::vector<std::string> got;
    while (XmlNode n = items.Next()) got.push_back(Describe(n));
    EXPECT_EQ(got, expected);
    EXPECT_FALSE(items.Next());  // and stays at the end
  }
}

TEST(XmlItemReader, TextsReadTheSameWhereverTheyLieInTheFile) {
  // The parser takes a file in pieces; a text node is whole however the pieces cut it, blanks
  // included, so both readers give every value alike at any offset.
  const struct {
    const char* content;
    const char* value;
  } cases[] = {
      {"a b<d/>\t\r\tabc", "a b\t\n\tabc"},
      {"x<!--c--> <![CDATA[ y ]]>&#13;\r\n z", "x  y \r\n z"},
      {"<d/>  <![CDATA[q]]>", "  q"},
      {"<d/> \r\n<d/>", " \n"},
      {"\xD0\x9F\xD1\x91\xD1\x82\xD1\x80 &amp; &#38; \xD1\x81\xD1\x8B\xD0\xBD  \r\n",
       "\xD0\x9F\xD1\x91\xD1\x82\xD1\x80 & & \xD1\x81\xD1\x8B\xD0\xBD  \n"},
  };
  // The parser gets 4 bytes, then pieces of 64 KB: the texts are put across the first cut.
  constexpr std::size_t kFirstCut = 4 + 65536;
  constexpr std::size_t kBefore = 15;  // the bytes before the padding's end and the text
  TempDir folder;
  for (const auto& c : cases) {
    for (std::size_t pad = kFirstCut - kBefore - 48; pad < kFirstCut - kBefore + 2; ++pad) {
      SCOPED_TRACE(std::string(c.content) + " after " + std::to_string(pad) + " bytes");
      const std::string bytes =
          "<r a=\"" + std::string(pad, 'v') + "\"><n/><c>" + c.content + "</c><n/></r>";
      LoadedXml tree(bytes);
      XmlItemReader items(WriteIn(folder, "items.xml", bytes));
      XmlNode element;
      while ((element = items.Next()) && !element.NameIs("c")) {
      }
      ASSERT_TRUE(element);
      ASSERT_EQ(element.Value(), c.value);
      ASSERT_EQ(tree.Root().FindNode("c").Value(), c.value);
    }
  }
}

TEST(XmlItemReader, DocumentsWithoutARootAndLoadFailures) {
  TempDir folder;
  for (const char* bytes : {"", "<?xml version=\"1.0\"?><!-- nothing -->\n"})
    EXPECT_THROW(XmlItemReader(WriteIn(folder, "empty.xml", bytes)), XmlError) << bytes;
  EXPECT_THROW(XmlItemReader(folder.string() + "/missing.xml"), XmlError);
  EXPECT_THROW(XmlItemReader(WriteIn(folder, "text.xml", "hello")), XmlError);
  try {
    XmlItemReader items(WriteIn(folder, "bad.xml", "<r>\n<Client ID=\"1\">\n</r>\n"));
    FAIL() << "loaded a malformed document";
  } catch (const XmlError& e) {
    const std::string message = e.what();
    EXPECT_NE(message.find("Opening and ending tag mismatch"), std::string::npos) << message;
    EXPECT_NE(message.find("line 3"), std::string::npos) << message;
  }
}

TEST(XmlItemReader, ReadsEveryNodeOfALargeFileInTurn) {
  // Each node replaces the one before; a large file is never held whole.
  const std::string bytes = ClientsWithACard("<r>", 30000);
  TempDir folder;
  XmlItemReader items(WriteIn(folder, "many.xml", bytes));
  int count = 0;
  while (XmlNode client = items.Next()) {
    ASSERT_EQ(ReadStrictAttrInt(client, "ID"), count);
    ASSERT_EQ(client.ChildElementCount(), 1);
    ASSERT_EQ(ReadStrictAttrInt(client.FindNode("Card"), "Num"), count);
    ++count;
  }
  EXPECT_EQ(count, 30000);
}

TEST(XmlItemReader, ReadingAheadAndChangesAfterTheCheckChangeNothingRead) {
  // The import reads the next node while it waits for the database. That must change nothing: the
  // node given last stays whole. Nor does a change of the file once it was checked: the nodes are
  // those of the bytes checked, to the end.
  const std::string bytes = ClientsWithACard("<r a=\"1\">", 6000);
  struct Case {
    const char* name;
    std::size_t spoilAt;  // where the file is spoilt once checked; npos: it is not
    bool cut = false;     // spoilt by cutting it there
  };
  const Case cases[] = {
      {"unchanged", std::string::npos},
      {"spoilt in the second piece", 70000},
      {"spoilt near the end", bytes.size() - 40},
      {"cut in the second piece", 70000, true},
  };
  TempDir folder;
  std::string unchanged;
  for (const Case& c : cases) {
    // What each way of reading saw: the clients, in turn, then how it ended.
    std::string seen[2];
    for (int ahead = 0; ahead < 2; ++ahead) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", reading ahead" : ""));
      const std::string file = WriteIn(folder, "spoilt.xml", bytes);
      XmlItemReader items(file);
      if (c.cut) {
        std::filesystem::resize_file(file, c.spoilAt);
      } else if (c.spoilAt != std::string::npos) {
        std::fstream spoil(file, std::ios::in | std::ios::out | std::ios::binary);
        spoil.seekp(static_cast<std::streamoff>(c.spoilAt));
        spoil << "</x>";
      }
      try {
        while (XmlNode node = items.Next()) {
          if (ahead) items.ReadAhead();
          // The node given last is whole after the reading ahead.
          seen[ahead] += node.GetKind() == XmlNode::Kind::Attribute
                             ? "@" + node.Value()
                             : ReadStrictAttrText(node, "ID") + "/" +
                                   ReadStrictAttrText(node.FindNode("Card"), "Num");
          seen[ahead] += ';';
        }
        seen[ahead] += "end";
      } catch (const XmlError& e) {
        seen[ahead] += std::string("failed: ") + e.what();
      }
    }
    EXPECT_EQ(seen[1], seen[0]) << c.name;
    if (unchanged.empty()) unchanged = seen[0];
    EXPECT_EQ(seen[0], unchanged) << c.name;
  }
  EXPECT_EQ(unchanged.substr(unchanged.size() - 14), ";5999/5999;end") << unchanged.substr(0, 40);
}
