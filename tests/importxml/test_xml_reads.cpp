// The value reads of the records: where a value is found, what an absent or malformed value does,
// number conversions with the decimal comma, decoded and as-held texts.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "import/uDataFilesXml.h"
#include "xml_fixture.h"

using namespace zelk;
using zelk::testing::LoadedXml;
using zelk::testing::TempDir;
using zelk::testing::WriteIn;

namespace {

// One item with its values as attributes, as child elements and in other letter cases.
constexpr const char* kItem =
    "<Item Int=\"12\" Bad=\"12a\" Empty=\"\" Comma=\"12,5\" Dot=\"12.5\" Neg=\"-7\""
    " lower=\"5\" Text=\"abc\" Cyr=\"Ёж\" Euro=\"5 €\" Emoji=\"a😀b\">"
    "  <ElemInt>34</ElemInt>"
    "  <ElemFloat>-0,25</ElemFloat>"
    "  <ElemText>Сорок два</ElemText>"
    "  <ElemEmpty/>"
    "  <ElemBad>x</ElemBad>"
    "</Item>";

struct ReadCase {
  const char* name;
  std::function<std::string(XmlNode)> read;
  // The table prints every result as text so that numbers, texts and thrown errors can all be
  // compared in one loop.
  const char* expected;  // the value as text, or "!" + the start of the error message
};

// Uses "%g", so 12.5 prints as "12.5", -0.25 as "-0.25" and 12.0 as "12". The expected texts in
// the table rely on this shortest form, not on a fixed number of decimals.
std::string S(double v) {
  // "%g" keeps at most six significant digits, so even "-1.79769e+308" fits well within 32 bytes.
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", v);
  return buffer;
}
// Overload for the int32 results of the integer reads, so they print without a decimal part.
std::string S(std::int32_t v) {
  return std::to_string(v);
}

}  // namespace

// Every read kind is checked against the one item of kItem, which holds good, malformed, empty and
// absent values as attributes and as child elements.
TEST(XmlReads, TableOfReadKinds) {
  LoadedXml xml(kItem);
  const XmlNode item = xml.Root();
  // The rows fix how the read kinds differ. Strict reads search attributes and child elements in
  // any letter case and throw XmlError. Lenient reads search attributes only and fall back to the
  // default on an absent, empty or malformed value. Lenient node reads also search child elements
  // but give back an empty text that was found. Strict attribute reads ignore child elements.
  // ReadAttrInt converts "" when the attribute is absent. A comma is the only decimal separator,
  // so "12.5" is refused.
  const ReadCase cases[] = {
      // strict: attribute or element, any letter case
      {"strict int attr", [](XmlNode e) { return S(ReadStrictInt(e, "int")); }, "12"},
      {"strict int elem", [](XmlNode e) { return S(ReadStrictInt(e, "elemint")); }, "34"},
      {"strict int 12a", [](XmlNode e) { return S(ReadStrictInt(e, "Bad")); },
       "!'12a' is not a valid integer value"},
      {"strict int empty", [](XmlNode e) { return S(ReadStrictInt(e, "Empty")); },
       "!'' is not a valid integer value"},
      {"strict int absent", [](XmlNode e) { return S(ReadStrictInt(e, "None")); },
       "!Value \"None\" not found in element \"Item\""},
      {"strict float comma", [](XmlNode e) { return S(ReadStrictFloat(e, "Comma")); }, "12.5"},
      {"strict float elem", [](XmlNode e) { return S(ReadStrictFloat(e, "ElemFloat")); }, "-0.25"},
      {"strict float int", [](XmlNode e) { return S(ReadStrictFloat(e, "Int")); }, "12"},
      {"strict float dot", [](XmlNode e) { return S(ReadStrictFloat(e, "Dot")); },
       "!'12.5' is not a valid floating point value"},
      {"strict float absent", [](XmlNode e) { return S(ReadStrictFloat(e, "None")); },
       "!Value \"None\""},
      {"strict text", [](XmlNode e) { return ReadStrictText(e, "TEXT"); }, "abc"},
      {"strict text elem", [](XmlNode e) { return ReadStrictText(e, "ElemText"); }, "Сорок два"},
      {"strict text empty elem", [](XmlNode e) { return ReadStrictText(e, "ElemEmpty"); }, ""},
      {"strict text absent", [](XmlNode e) { return ReadStrictText(e, "None"); }, "!Value"},
      {"strict decoded", [](XmlNode e) { return ReadStrictTextDecoded(e, "Cyr"); }, "Ёж"},
      {"strict decoded euro", [](XmlNode e) { return ReadStrictTextDecoded(e, "Euro"); }, "5 €"},
      {"strict decoded emoji", [](XmlNode e) { return ReadStrictTextDecoded(e, "Emoji"); }, "a?b"},
      {"strict as held emoji", [](XmlNode e) { return ReadStrictText(e, "Emoji"); }, "a😀b"},
      // lenient: attribute only
      {"lenient int", [](XmlNode e) { return S(ReadLenientInt(e, "LOWER", -1)); }, "5"},
      {"lenient int 12a", [](XmlNode e) { return S(ReadLenientInt(e, "Bad", -1)); }, "-1"},
      {"lenient int empty", [](XmlNode e) { return S(ReadLenientInt(e, "Empty", -1)); }, "-1"},
      {"lenient int absent", [](XmlNode e) { return S(ReadLenientInt(e, "None", -1)); }, "-1"},
      {"lenient int no D", [](XmlNode e) { return S(ReadLenientInt(e, "None")); }, "0"},
      {"lenient int elem", [](XmlNode e) { return S(ReadLenientInt(e, "ElemInt", -1)); }, "-1"},
      {"lenient float", [](XmlNode e) { return S(ReadLenientFloat(e, "Comma", -1.0)); }, "12.5"},
      {"lenient float dot", [](XmlNode e) { return S(ReadLenientFloat(e, "Dot", -1.0)); }, "-1"},
      {"lenient float absent", [](XmlNode e) { return S(ReadLenientFloat(e, "None", -1.0)); },
       "-1"},
      {"lenient text", [](XmlNode e) { return ReadLenientText(e, "text", "d"); }, "abc"},
      {"lenient text empty", [](XmlNode e) { return ReadLenientText(e, "Empty", "d"); }, "d"},
      {"lenient text absent", [](XmlNode e) { return ReadLenientText(e, "None", "d"); }, "d"},
      {"lenient text no D", [](XmlNode e) { return ReadLenientText(e, "None"); }, ""},
      {"lenient text elem", [](XmlNode e) { return ReadLenientText(e, "ElemText", "d"); }, "d"},
      {"lenient decoded", [](XmlNode e) { return ReadLenientTextDecoded(e, "Emoji", "d"); }, "a?b"},
      {"lenient decoded empty", [](XmlNode e) { return ReadLenientTextDecoded(e, "Empty", "d"); },
       "d"},
      {"lenient decoded absent", [](XmlNode e) { return ReadLenientTextDecoded(e, "None", "d"); },
       "d"},
      // lenient node: attribute or element
      {"node int elem", [](XmlNode e) { return S(ReadLenientNodeInt(e, "ELEMINT", -1)); }, "34"},
      {"node int attr", [](XmlNode e) { return S(ReadLenientNodeInt(e, "Int", -1)); }, "12"},
      {"node int bad", [](XmlNode e) { return S(ReadLenientNodeInt(e, "ElemBad", -1)); }, "-1"},
      {"node int absent", [](XmlNode e) { return S(ReadLenientNodeInt(e, "None", -1)); }, "-1"},
      {"node float elem", [](XmlNode e) { return S(ReadLenientNodeFloat(e, "ElemFloat", -1.0)); },
       "-0.25"},
      {"node float dot", [](XmlNode e) { return S(ReadLenientNodeFloat(e, "Dot", -1.0)); }, "-1"},
      {"node decoded", [](XmlNode e) { return ReadLenientNodeTextDecoded(e, "elemtext", "d"); },
       "Сорок два"},
      {"node decoded empty",
       [](XmlNode e) { return ReadLenientNodeTextDecoded(e, "ElemEmpty", "d"); }, ""},
      {"node decoded empty attr",
       [](XmlNode e) { return ReadLenientNodeTextDecoded(e, "Empty", "d"); }, ""},
      {"node decoded absent", [](XmlNode e) { return ReadLenientNodeTextDecoded(e, "None", "d"); },
       "d"},
      // strict attribute: child elements are not looked at
      {"attr int", [](XmlNode e) { return S(ReadStrictAttrInt(e, "NEG")); }, "-7"},
      {"attr int elem", [](XmlNode e) { return S(ReadStrictAttrInt(e, "ElemInt")); },
       "!Attribute \"ElemInt\" not found in element \"Item\""},
      {"attr int 12a", [](XmlNode e) { return S(ReadStrictAttrInt(e, "Bad")); },
       "!'12a' is not a valid integer value"},
      {"attr text", [](XmlNode e) { return ReadStrictAttrText(e, "text"); }, "abc"},
      {"attr text empty", [](XmlNode e) { return ReadStrictAttrText(e, "Empty"); }, ""},
      {"attr text elem", [](XmlNode e) { return ReadStrictAttrText(e, "ElemText"); }, "!Attribute"},
      {"attr decoded", [](XmlNode e) { return ReadStrictAttrTextDecoded(e, "cyr"); }, "Ёж"},
      {"attr decoded absent", [](XmlNode e) { return ReadStrictAttrTextDecoded(e, "None"); },
       "!Attribute"},
      // attribute integer: the empty string when absent
      {"attr-int", [](XmlNode e) { return S(ReadAttrInt(e, "int")); }, "12"},
      {"attr-int absent", [](XmlNode e) { return S(ReadAttrInt(e, "None")); },
       "!'' is not a valid integer value"},
      {"attr-int elem", [](XmlNode e) { return S(ReadAttrInt(e, "ElemInt")); },
       "!'' is not a valid integer value"},
  };
  // Each row runs against the same item. An XmlError becomes "!" plus its message, so a refusal
  // compares like any value.
  for (const ReadCase& c : cases) {
    std::string got;
    try {
      got = c.read(item);
    } catch (const XmlError& e) {
      got = std::string("!") + e.what();
    }
    const std::string expected = c.expected;
    // An expected "!" text is only the start of the message, so the result is cut to that length
    // first. For example, "!Value" matches "Value \"None\" not found in element \"Item\"". A lone
    // "!" would be compared whole.
    if (expected.size() > 1 && expected[0] == '!')
      EXPECT_EQ(got.substr(0, expected.size()), expected) << c.name;
    else
      EXPECT_EQ(got, expected) << c.name;
  }
}

// Unlike the case-blind reads above, the optional reads match the name exactly. They give nullopt
// only when the attribute is absent.
TEST(XmlReads, OptionalAttributesNeedTheExactName) {
  LoadedXml xml(
      "<Root EmitentID=\"1\" versionutils=\"2.0\" CurrDate=\"x\" DataType=\"3\""
      " DataTypeTotal=\"abc\"/>");
  const XmlNode root = xml.Root();
  EXPECT_EQ(ReadOptionalAttrText(root, "CurrDate"), "x");
  // Only the letter case differs from "versionutils", and that is enough to miss.
  EXPECT_EQ(ReadOptionalAttrText(root, "VersionUtils"), std::nullopt);
  EXPECT_EQ(ReadOptionalAttrText(root, "versionutils"), "2.0");
  EXPECT_EQ(ReadOptionalAttrInt(root, "DataType"), 3);
  EXPECT_EQ(ReadOptionalAttrInt(root, "datatype"), std::nullopt);
  // The attribute is present but holds "abc". The optional covers absence only, so a malformed
  // value still throws.
  EXPECT_THROW(ReadOptionalAttrInt(root, "DataTypeTotal"), XmlError);
  // The presence test never looks at child elements.
  LoadedXml child("<Client><Phone>1</Phone></Client>");
  // Phone is a child element and not an attribute of Client, so it counts as absent.
  EXPECT_EQ(ReadOptionalAttrText(child.Root(), "Phone"), std::nullopt);
}

// Names found without regard to letter case are remembered by where the asker's text lies: the
// answer must follow the text asked, whatever storage it comes from, and names that a reused item
// meets later must be found.
TEST(XmlReads, NamesInAnyCaseFollowTheTextAskedWherever) {
  // Forty letters, asked below in lower case, so case-blind lookup is also checked on a long name.
  const std::string longName(40, 'L');
  // Both "code" and "CODE" exist, and the table expects the first in document order ("1") for
  // either spelling. "Name" is an attribute and "name" a child element, and FindNode gives the
  // attribute's "n".
  LoadedXml xml("<Item code=\"1\" CODE=\"2\" Name=\"n\" " + longName +
                "=\"long\"><Amount>7</Amount><name>child</name></Item>");
  const XmlNode item = xml.Root();
  struct Ask {
    const char* name;
    const char* attribute;  // FindAttribute's value, "-" for none
    const char* node;       // FindNode's value
  };
  // "amount" exists only as a child element, so FindAttribute finds nothing while FindNode gives
  // 7. "nam" is a prefix of "Name" and must not match, and the empty name matches nothing.
  const Ask asks[] = {
      {"Code", "1", "1"},
      {"code", "1", "1"},
      {"NAME", "n", "n"},
      {"amount", "-", "7"},
      {"AMOUNT", "-", "7"},
      {"missing", "-", "-"},
      {"nam", "-", "-"},
      {"", "-", "-"},
      {"llllllllllllllllllllllllllllllllllllllll", "long", "long"},
  };
  // One buffer for every question, so that every text lies at the same place; asked twice round.
  std::string asked;
  // No name is longer than 40 characters, so after reserving 64 bytes assign never reallocates.
  // Every question's text then starts at the same address.
  asked.reserve(64);
  // The second round asks the same texts from the same place. Any answer kept from the first round
  // by address instead of by text would show up here.
  for (int round = 0; round < 2; ++round)
    for (const Ask& a : asks) {
      asked.assign(a.name);
      const XmlNode attribute = item.FindAttribute(asked);
      // For "Code" and "NAME", FindNode returns the attribute even though "name" is also a child
      // element, so attributes are searched before children.
      const XmlNode node = item.FindNode(asked);
      EXPECT_EQ(attribute ? attribute.Value() : "-", a.attribute) << a.name;
      EXPECT_EQ(node ? node.Value() : "-", a.node) << a.name;
      // And from a literal of its own.
      EXPECT_EQ(item.FindNode(std::string_view(a.name)) ? item.FindNode(a.name).Value() : "-",
                a.node)
          << a.name;
    }

  // Items read one at a time reuse their storage: names missing from the items before are found
  // in a later one, asked from the same place every time. Enough items that storage comes round.
  std::string document = "<r>";
  std::vector<std::string> expected;
  // Every 1500th client gets an extra attribute, four clients in all. i % 3000 is zero only at
  // 3000 and 6000, so those get "EXTRA=y" while 1500 and 4500 get "Extra=x". Expected therefore
  // holds "1500=x", "3000=y", "4500=x" and "6000=y".
  for (int i = 1; i <= 6000; ++i) {
    const bool extra = i % 1500 == 0;
    document += "<Client ID=\"" + std::to_string(i) + "\"";
    if (extra) document += i % 3000 ? " Extra=\"x\"" : " EXTRA=\"y\"";
    document += "/>";
    if (extra) expected.push_back(std::to_string(i) + (i % 3000 ? "=x" : "=y"));
  }
  document += "</r>";
  TempDir folder;
  // Next gives one client at a time and returns a false node after the last one, which ends the
  // loop.
  XmlItemReader reader(WriteIn(folder, "items.xml", document));
  std::vector<std::string> extras;
  // "extra" is asked in lower case from one literal, so it must match both spellings. "Id" must
  // find "ID".
  while (const XmlNode client = reader.Next())
    if (const XmlNode extra = client.FindAttribute("extra"))
      extras.push_back(client.AttributeValue("Id") + "=" + extra.Value());
  // All four must be found in order, and none of the other 5996 clients may report one.
  EXPECT_EQ(extras, expected);
}

// TryXmlStrToInt accepts only an optional sign and decimal digits filling the whole text, within
// int32. Anything else gives nullopt without throwing, including blanks, a comma, an exponent, hex
// and overflow. The lowest value is written -2147483647 - 1 because 2147483648 does not fit an int
// literal.
TEST(XmlReads, IntegerConversion) {
  struct {
    const char* text;
    // An empty optional marks a text that must be refused.
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"+15", 15},
      {"-15", -15},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", {}},
      {"-2147483649", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"-", {}},
      {"+", {}},
      {" 1", {}},
      {"1 ", {}},
      {"1,0", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"1!000", {}},
      {"--1", {}},
  };
  // The text is quoted in the failure message so that empty and blank cases stay visible.
  for (const auto& c : cases) EXPECT_EQ(TryXmlStrToInt(c.text), c.value) << '"' << c.text << '"';
}

// A comma is the decimal point and a point is refused. Digits may stand on one side of the comma
// only (",5", "5,"), and an exponent with E or e is accepted. "inf", "nan", hex floats, a second
// comma, blanks and values out of range such as 1e999 all give nullopt.
TEST(XmlReads, FloatConversionUsesTheDecimalComma) {
  struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"12,5", 12.5},  {"-12,5", -12.5}, {"+0,125", 0.125}, {"12", 12.0}, {",5", 0.5},
      {"5,", 5.0},     {"1,5E3", 1500},  {"1e-2", 0.01},    {"-0", 0.0},  {"12.5", {}},
      {"1!000,5", {}}, {"", {}},         {",", {}},         {"-", {}},    {"1,2,3", {}},
      {" 1", {}},      {"1 ", {}},       {"1e", {}},        {"1e+", {}},  {"inf", {}},
      {"nan", {}},     {"1e999", {}},    {"0x1p3", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(TryXmlStrToFloat(c.text), c.value) << '"' << c.text << '"';
  // XmlStrToFloat is the throwing form: a text that the Try form refuses raises XmlError.
  EXPECT_THROW(XmlStrToFloat("12.5"), XmlError);
}

TEST(XmlReads, NumberFormatIsTheReadersOwn) {
  // A process locale with a decimal point changes nothing, and nothing is set for the process.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  // This reads 2.5 from a comma text under whatever LC_NUMERIC the process has.
  EXPECT_EQ(XmlStrToFloat("2,5"), 2.5);
  // The locale name is unchanged after the call, so the conversion never sets the process locale.
  EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), before);
  EXPECT_EQ(kXmlNumberFormat.decimal_separator, ',');
  // '!' is the thousand separator, yet "1!000" and "1!000,5" are refused by the conversions above.
  EXPECT_EQ(kXmlNumberFormat.thousand_separator, '!');
}

// DecodeXmlText keeps what windows-1251 can carry: Cyrillic letters and the listed signs pass
// unchanged. Each character outside it becomes a single "?", a four-byte emoji included.
TEST(XmlReads, DecodedTextKeepsWhatWindows1251Carries) {
  struct {
    const char* held;
    const char* decoded;
  } cases[] = {
      {"", ""},
      {"plain ASCII", "plain ASCII"},
      {"Съешь же ещё этих мягких французских булок", "Съешь же ещё этих мягких французских булок"},
      {"ЁЂЃЉЊЌЋЏЎІЇЄҐ ёђѓљњќћџўіїєґ", "ЁЂЃЉЊЌЋЏЎІЇЄҐ ёђѓљњќћџўіїєґ"},
      {"№ € ‰ « » — – “ ” ™ ©", "№ € ‰ « » — – “ ” ™ ©"},
      {"Ä ß ü Ω 中", "? ? ? ? ?"},
      {"x😀y", "x?y"},
  };
  // The held text labels a failure.
  for (const auto& c : cases) EXPECT_EQ(DecodeXmlText(c.held), c.decoded) << c.held;
}
