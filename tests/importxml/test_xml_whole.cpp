// What the reader takes is a whole document, valid in its encoding everywhere, and its values are
// the texts the file holds; anything else is refused, by the tree and by the reader of one node
// at a time alike, before either gives a node.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "import/uDataFilesXml.h"
#include "xml_fixture.h"

using namespace zelk;
using zelk::testing::TempDir;
using zelk::testing::WriteIn;

namespace {

// How a file loads both ways: "refused: <reason>" or the values of the root's child element `v`
// and of its attribute `a`. The two ways must agree.
std::string Outcome(const std::string& file) {
  std::string tree, items;
  try {
    const XmlDocument doc(file);
    const XmlNode v = doc.Root().FindNode("v");
    tree = "v=[" + v.Value() + "] a=[" + v.AttributeValue("a") + "]";
  } catch (const XmlError& e) {
    tree = std::string("refused: ") + e.what();
  }
  try {
    XmlItemReader reader(file);
    XmlNode v;
    while ((v = reader.Next()) && !v.NameIs("v")) {
    }
    items = "v=[" + v.Value() + "] a=[" + v.AttributeValue("a") + "]";
  } catch (const XmlError& e) {
    items = std::string("refused: ") + e.what();
  }
  EXPECT_EQ(tree, items) << file;
  return tree;
}

const std::string kWhole =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- list -->\n<?app x?>\n<r><v "
    "a=\"1\">x</v></r>\n<!-- end -->\n";

}  // namespace

TEST(XmlWhole, AFileCutAnywhereIsRefused) {
  // Cut anywhere but between the markup after its root, a file is no document: nothing of it is
  // ever read, also when the cut leaves only a prolog, or nothing at all.
  TempDir folder;
  const std::size_t rootEnd = kWhole.find("</r>") + 4;
  const std::size_t whole[] = {rootEnd, rootEnd + 1, kWhole.size() - 1, kWhole.size()};
  for (std::size_t size = 0; size <= kWhole.size(); ++size) {
    const bool isWhole = std::find(std::begin(whole), std::end(whole), size) != std::end(whole);
    SCOPED_TRACE("cut after " + std::to_string(size) + " bytes");
    const std::string outcome = Outcome(WriteIn(folder, "cut.xml", kWhole.substr(0, size)));
    if (isWhole) {
      EXPECT_EQ(outcome, "v=[x] a=[1]");
    } else {
      EXPECT_EQ(outcome.rfind("refused: ", 0), 0u) << outcome;
      EXPECT_NE(outcome.find("cut.xml"), std::string::npos) << outcome;
    }
  }
  EXPECT_EQ(Outcome(WriteIn(folder, "whole.xml", kWhole)), "v=[x] a=[1]");
}

TEST(XmlWhole, TextNotValidInItsEncodingIsRefusedWhereverItStands) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string outcome;  // a value, or the start of a refusal's reason
  };
  const std::string invalid = "refused: Invalid UTF-8";
  const std::string control = "refused: Character U+0001 is not allowed";
  const std::string cp = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  const std::vector<Case> cases = {
      {"overlong in CDATA", "<r><v><![CDATA[\xC0\xBC]]></v></r>", invalid},
      {"overlong in CDATA, declared",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r><v><![CDATA[h\xC1\xBFy]]></v></r>", invalid},
      {"overlong in a comment", "<r><!-- \xC0\xBC --><v/></r>", invalid},
      {"overlong in an instruction", "<r><?app \xE0\x80\xBC?><v/></r>", invalid},
      {"overlong in a comment after the root", "<r><v/></r><!-- \xC1\xBF -->", invalid},
      {"overlong in an attribute", "<r><v a=\"\xC0\xBC\"/></r>", invalid},
      {"a surrogate in a text", "<r><v>\xED\xA0\x80</v></r>", invalid},
      {"beyond U+10FFFF", "<r><v>\xF4\x90\x80\x80</v></r>", invalid},
      {"a lone continuation byte", "<r><v>\x80</v></r>", invalid},
      {"a sequence cut by the markup", "<r><v>\xD0</v></r>", invalid},
      {"Windows-1251 bytes without a declaration", "<r><v>\xCF\xE5\xF2\xF0</v></r>", invalid},
      {"a control character in CDATA", "<r><v><![CDATA[\x01]]></v></r>", control},
      {"a control character in a comment", "<r><!--\x01--><v/></r>", control},
      {"a control character, Windows-1251", cp + "<r><v><![CDATA[\x01]]></v></r>", control},
      {"U+FFFE", "<r><v>\xEF\xBF\xBE</v></r>", "refused: Character U+FFFE is not allowed"},
      {"a byte order mark that contradicts the declaration",
       "\xEF\xBB\xBF" + cp + "<r><v>\xCF\xE5\xF2\xF0</v></r>",
       "refused: The byte order mark contradicts the declared encoding"},
      {"valid UTF-8 everywhere",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><!-- \xD0\x96 --><r><?a "
       "\xF0\x9F\x98\x80?>"
       "<v a=\"\xD0\x96\">\xD0\x9F<![CDATA[\xE2\x82\xAC]]></v></r>",
       "v=[\xD0\x9F\xE2\x82\xAC] a=[\xD0\x96]"},
      {"Windows-1251 everywhere", cp + "<!-- \xCF --><r><v a=\"\xC6\">\xCF<![CDATA[\xE5]]></v></r>",
       "v=[\xD0\x9F\xD0\xB5] a=[\xD0\x96]"},
  };
  TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string outcome = Outcome(WriteIn(folder, "data.xml", c.bytes));
    EXPECT_EQ(outcome.substr(0, c.outcome.size()), c.outcome) << outcome;
  }
}

TEST(XmlWhole, ValuesAreTheTextsTheFileHolds) {
  // Blanks are kept wherever they stand: before a CDATA section, before a line end, alone.
  const struct {
    const char* content;
    const char* value;
  } cases[] = {
      {"  <![CDATA[X1]]>", "  X1"},   {" \r\nX4", " \nX4"}, {" \rX5 ", " \nX5 "},
      {"\t<![CDATA[ ]]>\t", "\t \t"}, {"   ", "   "},       {"<!-- c --> x", " x"},
      {" <!-- c -->x", " x"},         {" <?p?> ", "  "},    {"", ""},
  };
  TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(Outcome(WriteIn(folder, "data.xml",
                              std::string("<r>\n  <v a=\" b\tc \">") + c.content + "</v>\n</r>")),
              std::string("v=[") + c.value + "] a=[ b c ]");
  }
}
