// The byte scan that every byte of a data file passes before the parser: its refusals (text and
// line), the same whatever the pieces the file is read in. A piece can end anywhere: inside a
// name, a value, "<!DOC", "?" ">", a UTF-8 sequence or a byte order mark.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "import/uDataFilesXml.h"
#include "import/uDataFilesXml_Scan.h"

using zelk::kXmlMaxAttributes;
using zelk::xmlparts::MarkupScanner;

namespace {

// A scan's result. An empty refusal means the bytes passed, and the line then stays 0, so every
// passing scan compares equal.
struct Outcome {
  std::string refusal;
  int line = 0;  // of the refusal
  bool operator==(const Outcome&) const = default;
};

// Lets gtest print an Outcome in failure messages.
std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  if (o.refusal.empty()) return out << "passed";
  return out << "\"" << o.refusal << "\" at line " << o.line;
}

// How a file is cut: the first piece, then pieces of `piece` bytes.
struct Split {
  // Size of the first piece handed to Feed.
  std::size_t first;
  // Size of every later piece. The last one may be shorter.
  std::size_t piece;
};

// The file's bytes given in pieces up to a refusal.
Outcome Scan(std::string_view bytes, Split split) {
  // A fresh scanner for each scan, so no state carries over from one split to the next.
  MarkupScanner scanner;
  std::size_t at = 0;
  std::size_t piece = split.first;
  // Bytes are fed until they run out or Feed returns a non-empty refusal. The line is read from
  // RefusedAtLine at that moment, and later bytes are never fed. Empty input never calls Feed and
  // passes.
  while (at < bytes.size()) {
    // With 10 bytes, a first piece of 4 and later pieces of 4, the pieces are 4, 4 and 2.
    const std::size_t size = std::min(piece, bytes.size() - at);
    std::string refusal = scanner.Feed(bytes.data() + at, size);
    if (!refusal.empty()) return {refusal, scanner.RefusedAtLine()};
    at += size;
    piece = split.piece;
  }
  return {};
}

Outcome Whole(std::string_view bytes) {
  // A first piece one byte longer than the file holds all of it, so there is a single Feed call
  // and the later size of 1 is never used.
  return Scan(bytes, {bytes.size() + 1, 1});
}

// Every piece size from one byte to a little more than the scanner looks at in one step, the
// reader's own (four bytes, then blocks) and the whole file.
std::vector<Split> Splits(std::size_t size) {
  std::vector<Split> splits;
  // With piece sizes 1 to 17 from the start, every byte position becomes a cut point for some
  // size.
  for (std::size_t piece = 1; piece <= 17; ++piece) splits.push_back({piece, piece});
  splits.push_back({4, 4096});
  // The whole file in one piece is included too, so it is checked against itself as well.
  splits.push_back({size + 1, 1});
  return splits;
}

// The outcome of the file in one piece, after checking that every split gives the same.
Outcome SameForEverySplit(const std::string& bytes) {
  // The one-piece outcome is the reference. Each split that differs is reported with its sizes,
  // and the reference is still returned for the case's own check.
  const Outcome whole = Whole(bytes);
  for (const Split split : Splits(bytes.size()))
    EXPECT_EQ(Scan(bytes, split), whole)
        << "pieces of " << split.piece << " after " << split.first << ": " << bytes;
  return whole;
}

// Builds count attributes a0="0", a1="1" and so on, each preceded by `between`. With "\n" each
// attribute starts a new line, which moves the refusal's line.
std::string Attributes(int count, std::string_view between = " ") {
  std::string s;
  for (int i = 0; i < count; ++i)
    s += std::string(between) + "a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  return s;
}

// The exact refusal for a start tag named `name` that goes over kXmlMaxAttributes.
std::string TooMany(std::string_view name) {
  return "Element \"" + std::string(name) + "\" has more than " +
         std::to_string(kXmlMaxAttributes) + " attributes";
}

// Refusal texts shared by many cases below.
const std::string kDoctype = "Document type declarations are not accepted";
const std::string kWide = "The file's encoding is not accepted";
const std::string kInvalid = "Invalid UTF-8 byte sequence";

Outcome Refused(const std::string& text, int line) {
  return {text, line};
}
Outcome Passed() {
  return {};
}

// A named byte string and the outcome it must give for every split.
struct Case {
  const char* name;
  std::string bytes;
  Outcome expected;
};

void ExpectEverySplit(const Case& c) {
  // Puts the case name on every failure raised inside, each split's mismatch included.
  SCOPED_TRACE(c.name);
  EXPECT_EQ(SameForEverySplit(c.bytes), c.expected);
}

}  // namespace

// A DOCTYPE is refused only as markup. Inside a comment, CDATA, an instruction, a value or text it
// passes, and the lower-case form is not one.
TEST(XmlScan, DocumentTypesCommentsAndCdata) {
  const Case cases[] = {
      {"a document type", "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r/>", Refused(kDoctype, 2)},
      {"a document type after a comment that looks like one",
       "<!-- <!DOCTYPE r> -->\n<!---->\n\n<!DOCTYPE r [<!ENTITY e \"x\">]><r/>",
       Refused(kDoctype, 4)},
      {"a comment closed by more than two dashes", "<!-- - -- --->\n<!DOCTYPE r>",
       Refused(kDoctype, 2)},
      {"a dash and a blank do not close a comment", "<!-- -- > <!DOCTYPE r> -- ->\n-->", Passed()},
      {"\"<!-\" without a second dash opens no comment", "<!-x><!DOCTYPE r>", Refused(kDoctype, 1)},
      {"lower case is no document type", "<!doctype r><r/>", Passed()},
      {"a document type in CDATA", "<r><![CDATA[ ]] > ]]]] <!DOCTYPE r> ]]></r>", Passed()},
      {"CDATA closed by three brackets", "<r><![CDATA[a]]]><!DOCTYPE r>]]></r>",
       Refused(kDoctype, 1)},
      {"a document type in an instruction", "<?pi <!DOCTYPE r> ? > ?\?><r/>", Passed()},
      {"an instruction closed by \"?\?>\"", "<?pi a ?\?>\n<!DOCTYPE r>", Refused(kDoctype, 2)},
      {"a document type in a value", "<r a='<!DOCTYPE r>'/>", Passed()},
      {"a document type in text", "<r>\n&lt;!DOCTYPE r> DOCTYPE\n</r>", Passed()},
  };
  for (const Case& c : cases) ExpectEverySplit(c);
}

// The count restarts at each start tag, skips everything inside quoted values, and names the tag
// by at most its first 64 characters.
TEST(XmlScan, AttributesAreCountedPerStartTagOutsideTheirValues) {
  // Exactly kXmlMaxAttributes attributes, the most a tag may hold.
  const std::string hundred = Attributes(kXmlMaxAttributes);
  const std::string long_name(70, 'N');
  const Case cases[] = {
      {"as many as allowed", "<r>\n<Client" + hundred + "/></r>", Passed()},
      {"one more", "<r>\n<Client" + hundred + " z=\"1\"/></r>", Refused(TooMany("Client"), 2)},
      {"one more, one a line", "<r>\n<Client" + Attributes(kXmlMaxAttributes + 1, "\n") + "/>",
       Refused(TooMany("Client"), 2 + kXmlMaxAttributes + 1)},
      {"a name ended by a line end", "<r>\n<C\n" + hundred + " z='1'/><D\t" + hundred + " z='1'/>",
       Refused(TooMany("C"), 3)},
      {"a name kept to its first 64 characters", "<" + long_name + hundred + " z='1'>",
       Refused(TooMany(long_name.substr(0, 64)), 1)},
      {"values holding \"=\", \">\" and the other quote",
       "<r a='=\"=>' b=\"'='>=\" c='x                     = > \" = > \"      '" +
           Attributes(kXmlMaxAttributes - 3) + "/>",
       Passed()},
      {"one more after such values",
       "<r a='=\"=>' b=\"'='>=\" c='x                     = > \" = > \"      '" +
           Attributes(kXmlMaxAttributes - 2) + "/>",
       Refused(TooMany("r"), 1)},
      {"blanks around \"=\"", "<r" + Attributes(kXmlMaxAttributes) + " z \n = \n '1'/>",
       Refused(TooMany("r"), 2)},
      {"each start tag counts anew",
       "<r" + hundred + "><s" + hundred + "/><s" + hundred + "></s></r>", Passed()},
      {"\"=\" in text, end tags, comments and instructions",
       "<r>" + std::string(300, '=') + "</r" + std::string(200, '=') + "><!--" +
           std::string(200, '=') + "--><?pi " + std::string(200, '=') + "?>",
       Passed()},
  };
  for (const Case& c : cases) ExpectEverySplit(c);
}

// Wide encodings are refused by their first bytes. A declared encoding counts only at the very
// start or right after a UTF-8 byte order mark (EF BB BF).
TEST(XmlScan, EncodingsByTheFirstBytesAndByTheDeclaration) {
  using namespace std::string_literals;
  // A file that ends inside an unfinished byte order mark passes, but other bytes after its start
  // are refused as invalid UTF-8. "Lo" followed by ordinary markup passes, and a zero byte later
  // is refused as U+0000 rather than as a wide encoding.
  const Case cases[] = {
      {"UTF-8 declared", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r/>", Passed()},
      {"Windows-1251 declared, single quotes, blanks",
       "<?xml version='1.0' encoding = 'windows-1251' ?><r/>", Passed()},
      {"UTF-16 declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n<r/>",
       Refused("Encoding \"UTF-16\" is not accepted", 1)},
      {"declared on the second line", "<?xml version=\"1.0\"\n  encoding='EBCDIC-US'?><r/>",
       Refused("Encoding \"EBCDIC-US\" is not accepted", 2)},
      {"declared after a byte order mark", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UCS-4\"?>",
       Refused("Encoding \"UCS-4\" is not accepted", 1)},
      {"no declaration when not at the start", " <?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>",
       Passed()},
      {"an instruction named otherwise", "<?xml-stylesheet encoding=\"UTF-16\"?>", Passed()},
      {"a byte order mark and a document", "\xEF\xBB\xBF<r/>", Passed()},
      {"a byte order mark alone", "\xEF\xBB\xBF", Passed()},
      {"a byte order mark and a prolog", "\xEF\xBB\xBF\n<!-- c -->\n<?pi?>\n", Passed()},
      {"a byte order mark's start", "\xEF\xBB<r/>", Refused(kInvalid, 1)},
      {"UTF-16, little end first, marked", "\xFF\xFE<\0r\0/\0>\0"s, Refused(kWide, 1)},
      {"UTF-16, big end first, marked", "\xFE\xFF\0<\0r\0/\0>"s, Refused(kWide, 1)},
      {"UTF-16, little end first", "<\0?\0x\0m\0l\0"s, Refused(kWide, 1)},
      {"UCS-4", "\0\0\0<"s, Refused(kWide, 1)},
      {"EBCDIC", "Lo\xA7\x94\x93", Refused(kWide, 1)},
      {"a start like EBCDIC's", "Lo<r/>", Passed()},
      {"a lone \"<\"", "<", Passed()},
      {"two bytes like a mark's start", "\xEF\xBB", Passed()},
      {"a zero byte later", "<r>\0</r>"s, Refused("Character U+0000 is not allowed", 1)},
  };
  for (const Case& c : cases) ExpectEverySplit(c);
}

// Validity follows the file's encoding in values, text, comments, CDATA and instructions alike.
// With windows-1251 declared, high bytes pass but control characters are still refused. With
// US-ASCII declared, any byte above 0x7F is refused and named.
TEST(XmlScan, TextIsJudgedByTheFilesEncodingEverywhere) {
  const std::string cp = "<?xml version='1.0' encoding='windows-1251'?>";
  const Case cases[] = {
      {"UTF-8 of every length", "<r a='\xD0\x96'>\xE2\x82\xAC<!--\xF0\x9F\x98\x80--></r>",
       Passed()},
      {"overlong, in CDATA", "<r>\n\n<![CDATA[\xC0\xBC]]></r>", Refused(kInvalid, 3)},
      {"overlong, three bytes", "<r><?p \xE0\x80\xBC?></r>", Refused(kInvalid, 1)},
      {"a surrogate", "<r>\n<!-- \xED\xA0\x80 --></r>", Refused(kInvalid, 2)},
      {"beyond U+10FFFF", "<r a='\xF4\x90\x80\x80'/>", Refused(kInvalid, 1)},
      {"a sequence ended by a line end", "<r>\xD0\n</r>", Refused(kInvalid, 1)},
      {"U+FFFF", "<r>\n\xEF\xBF\xBF</r>", Refused("Character U+FFFF is not allowed", 2)},
      {"a control character", "<r>\n\t\r\n\x1F</r>", Refused("Character U+001F is not allowed", 3)},
      {"Windows-1251 declared", cp + "\n<r a='\xC6'>\xC0\xBC\x98<!--\xFF--></r>", Passed()},
      {"Windows-1251 declared, a control character", cp + "<r>\x01</r>",
       Refused("Character U+0001 is not allowed", 1)},
      {"UTF-8 declared", "<?xml version='1.0' encoding='utf-8'?><r>\xC6</r>", Refused(kInvalid, 1)},
      {"US-ASCII declared", "<?xml version='1.0' encoding='US-ASCII'?><r/>\n<!---->\n\x9C",
       Refused("Byte 0x9C is not ASCII", 3)},
      {"an instruction first, in UTF-8", "<?xml-stylesheet href='\xD0\x96'?><r>\xC6</r>",
       Refused(kInvalid, 1)},
      {"a byte order mark and UTF-8 declared",
       "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?><r>\xD0\x96</r>", Passed()},
      {"a byte order mark and Windows-1251 declared", "\xEF\xBB\xBF" + cp + "<r>\xC6</r>",
       Refused("The byte order mark contradicts the declared encoding \"windows-1251\"", 1)},
  };
  for (const Case& c : cases) ExpectEverySplit(c);
}

// Lines are counted across the whole file, inside values, comments and CDATA too. Unfinished
// constructs at the end, and an empty file, pass this scan.
TEST(XmlScan, RefusedLines) {
  const Case cases[] = {
      {"nothing", "", Passed()},
      {"blanks", " \t\r\n\n ", Passed()},
      {"declaration, comments, instructions and blanks",
       "<?xml version=\"1.0\"?>\r\n<!-- a <r> -->\n<?pi <r> ?>\n<!---->\t\n", Passed()},
      {"an unclosed comment", "<!-- <r>", Passed()},
      {"text", "<!-- c -->\nx", Passed()},
      {"CDATA", "<![CDATA[]]>", Passed()},
      {"an end tag", "</r>", Passed()},
      {"an element", "<?pi?><r/>\n", Passed()},
      {"a start tag that is not closed", "<r a=\"1", Passed()},
      {"lines ended by CR LF", "<r>\r\n\r\n<a/>\r\n\r\n<!DOCTYPE r>", Refused(kDoctype, 5)},
      {"lines inside values and comments",
       "<r a='\n\n'>\n<!--\n\n-->\n<![CDATA[\n]]>\n<!DOCTYPE r>", Refused(kDoctype, 9)},
      {"a refusal on the 40th line", std::string(39, '\n') + "<!DOCTYPE r>", Refused(kDoctype, 40)},
  };
  for (const Case& c : cases) ExpectEverySplit(c);
}

// Files put together from pieces of markup at random (a fixed seed): whatever they hold, the
// outcome is the same for every split.
TEST(XmlScan, RandomFilesGiveTheSameOutcomeForEverySplit) {
  using namespace std::string_literals;
  // The parts include pieces of every construct checked above, so random joins keep cutting
  // comments, CDATA, instructions, declarations, byte order marks and attribute values at awkward
  // places.
  const std::string parts[] = {
      "<",
      ">",
      "/",
      "!",
      "?",
      "-",
      "--",
      "]]",
      "[CDATA[",
      "DOC",
      "TYPE",
      "<!DOCTYPE r>",
      "<!--",
      "-->",
      "]]>",
      "<![CDATA[",
      "<?",
      "?>",
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
      "<?xml version='1.0' encoding='windows-1251'?>",
      "\"",
      "'",
      "=",
      " a=\"1\"",
      " b='=>'",
      "\n",
      "\r\n",
      " ",
      "<r>",
      "</r>",
      "<Client",
      "x",
      "\xEF\xBB\xBF",
      "\xEF",
      "\xFE",
      "\xFF",
      "L",
      "o",
      "\0"s,
      "<?pi a ?? > ?>",
      "<!-- a - -- > --->",
      Attributes(40),
      "<TRN Trn_GUID=\"9b2f0c1e-1-2\" Amount=\"40,5\" Date_Of=\"31-01-2024 08:15:00\"/>"};
  // A fixed seed gives the same 600 files on every run, so a failure can be repeated.
  std::mt19937 random(20261213);
  std::size_t refused = 0;
  for (int file = 0; file < 600; ++file) {
    std::string bytes;
    // Zero to eleven parts per file. A count of zero gives the empty file.
    const std::size_t count = random() % 12;
    for (std::size_t i = 0; i < count; ++i) bytes += parts[random() % std::size(parts)];
    if (!SameForEverySplit(bytes).refusal.empty()) ++refused;
  }
  // Both kinds are among them: the files are no mere noise.
  EXPECT_GT(refused, 50u);
  EXPECT_LT(refused, 550u);
}
