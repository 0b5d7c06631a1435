// The RequestData documents as bytes: header, tags, the split at the size limit, the client list
// and its transaction groups, and the row texts the run writes (no database needed).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/UDravexUtils.h"
#include "export/requestdoc.h"

namespace zelk {
namespace {

// Written out rather than taken from the program, so that a changed header fails every document
// check below.
const std::string kHeader = "<?xml version=\"1.0\" encoding=\"WINDOWS-1251\"?><RequestData>";

// Collects the delivered documents.
struct Documents {
  // Holds every delivered document, in the order of delivery, as a copy of the string handed to
  // the callback.
  std::vector<std::string> docs;
  // The callback captures this, so the Documents object must outlive any TRequestDataDocument that
  // calls it.
  TRequestDataDocument::TDeliver Deliver() {
    return [this](std::string& d) { docs.push_back(d); };
  }
};

// Builds a row of exactly size bytes: the fixed parts <R V=" and "/> take 9 bytes and the letter
// fills the rest, so size must be at least 9. For example, Row('x', 60) is those 9 bytes plus 51
// letters.
std::string Row(char c, std::size_t size) {
  return "<R V=\"" + std::string(size - 9, c) + "\"/>";
}

// Even with no clients and no transactions, the client list and the transaction part give one
// document, unlike an empty section in the next test.
TEST(RequestDataDocument, EmptyClientListAndTransactionsGiveTheOneFirstDocument) {
  Documents out;
  TRequestDataDocument doc(out.Deliver());
  doc.BeginClientList();
  doc.BeginTrns();
  doc.EndTrns();
  ASSERT_EQ(out.docs.size(), 1u);
  EXPECT_EQ(out.docs[0], kHeader + "<ClientList></ClientList><TRNs></TRNs>");
  EXPECT_FALSE(doc.IsOpen());
}

// A section that got no row delivers nothing, not even an empty document.
TEST(RequestDataDocument, SectionWithoutRowsGivesNoDocument) {
  Documents out;
  TRequestDataDocument doc(out.Deliver());
  doc.BeginSection(TSection::DDReqs);
  doc.EndSection();
  EXPECT_TRUE(out.docs.empty());
}

// With 100,000-byte rows the default limit is reached by the 15th row of a document. The 16th row
// opens the next one, so 32 rows split into 15, 15 and 2.
TEST(RequestDataDocument, RowsOf100000BytesSplit15And15And2) {
  Documents out;
  TRequestDataDocument doc(out.Deliver());
  doc.BeginSection(TSection::DRReqs);
  for (int i = 0; i < 32; ++i) doc.AddRow(Row('a' + i % 26, 100'000));
  doc.EndSection();
  ASSERT_EQ(out.docs.size(), 3u);
  const std::size_t counts[] = {15, 15, 2};
  for (int d = 0; d < 3; ++d) {
    const std::string& s = out.docs[d];
    // Each document is the header, the 8-byte open tag, its rows and the 9-byte close tag, so its
    // size gives its row count.
    EXPECT_EQ(s.size(), kHeader.size() + 8 + counts[d] * 100'000 + 9) << d;
    EXPECT_EQ(s.substr(0, kHeader.size() + 8), kHeader + "<DRReqs>");
    EXPECT_EQ(s.substr(s.size() - 9), "</DRReqs>");
  }
  // Every row once, in order.
  EXPECT_EQ(out.docs[1].substr(kHeader.size() + 8, 10), Row('a' + 15, 100'000).substr(0, 10));
}

// A limit of 100 is below the header alone, so each row closes its document as soon as it is
// added. The IBSConf open tag carries a trailing space, which its close tag does not.
TEST(RequestDataDocument, IbsConfirmationsOpenWithTheBlankAndCloseOnSplit) {
  Documents out;
  TRequestDataDocument doc(out.Deliver(), 100);
  doc.BeginSection(TSection::IBSConf);
  doc.AddRow(Row('x', 60));
  doc.AddRow(Row('y', 60));
  doc.EndSection();
  // 58 + 10 + 60 bytes reach the limit with each row: one document per row.
  ASSERT_EQ(out.docs.size(), 2u);
  EXPECT_EQ(out.docs[0], kHeader + "<IBSConf> " + Row('x', 60) + "</IBSConf>");
  EXPECT_EQ(out.docs[1], kHeader + "<IBSConf> " + Row('y', 60) + "</IBSConf>");
  EXPECT_FALSE(doc.IsOpen());
}

TEST(RequestDataDocument, EveryOpenTagAsTheCentresExpect) {
  const std::vector<std::pair<TSection, std::string>> cases = {
      {TSection::LostCardReqs, "<LostCardReqs>"},
      {TSection::DRReqs, "<DRReqs>"},
      {TSection::IBSConf, "<IBSConf> "},
      {TSection::ConfDRReqs, "<ConfDRReqs>"},
      {TSection::DDReqs, "<DDReqs>"},
      {TSection::ConfDDReqs, "<ConfDDReqs>"},
      {TSection::RCLReqs, "<RCLReqs>"},
      {TSection::ConfRCLReqs, "<ConfRCLReqs>"},
      {TSection::ChHolderReqs, "<ChHolderReqs>"},
      {TSection::POSPrices, "<POSPrices>"},
  };
  for (const auto& [section, tag] : cases) {
    Documents out;
    TRequestDataDocument doc(out.Deliver());
    doc.BeginSection(section);
    doc.AddRow("<A/>");
    doc.EndSection();
    // Takes the element name from between < and >, so the trailing space of the IBSConf tag is
    // dropped and the close tag becomes </IBSConf>.
    std::string name = tag.substr(1, tag.find('>') - 1);
    ASSERT_EQ(out.docs.size(), 1u);
    EXPECT_EQ(out.docs[0], kHeader + tag + "<A/></" + name + ">");
  }
}

// The client list is not split even past the limit, so all 16 rows stay in the first document.
// That document closes at BeginTrns with an empty TRNs element, and the transactions go into a
// second document that has no client list.
TEST(RequestDataDocument, ClientListIsNeverSplitAndTransactionsFollowInNewDocuments) {
  Documents out;
  TRequestDataDocument doc(out.Deliver());
  doc.BeginClientList();
  for (int i = 0; i < 16; ++i) doc.AddClient(Row('c', 100'000));  // 1,600,000 bytes
  doc.BeginTrns();
  doc.AddTrn(1, "<T1/>");
  doc.AddTrn(1, "<T2/>");
  doc.EndTrns();
  ASSERT_EQ(out.docs.size(), 2u);
  // The size is the header, the 12-byte <ClientList>, the rows, the 13-byte </ClientList>, the
  // 6-byte <TRNs> and the 7-byte </TRNs>.
  EXPECT_EQ(out.docs[0].size(), kHeader.size() + 12 + 1'600'000 + 13 + 6 + 7);
  EXPECT_EQ(out.docs[0].substr(out.docs[0].size() - 26), "</ClientList><TRNs></TRNs>");
  EXPECT_EQ(out.docs[1], kHeader + "<TRNs><TrnGroup Type=\"1\"><T1/><T2/></TrnGroup></TRNs>");
}

// A new TrnGroup opens whenever a transaction's type differs from the one before it, so the types
// 1, 1, 2, 1 give three groups, not two.
TEST(RequestDataDocument, TransactionsGroupedByConsecutiveClientType) {
  Documents out;
  TRequestDataDocument doc(out.Deliver());
  doc.BeginClientList();
  doc.AddClient("<C/>");
  doc.BeginTrns();
  doc.AddTrn(1, "<a/>");
  doc.AddTrn(1, "<b/>");
  doc.AddTrn(2, "<c/>");
  doc.AddTrn(1, "<d/>");
  doc.EndTrns();
  ASSERT_EQ(out.docs.size(), 1u);
  EXPECT_EQ(out.docs[0], kHeader +
                             "<ClientList><C/></ClientList><TRNs>"
                             "<TrnGroup Type=\"1\"><a/><b/></TrnGroup>"
                             "<TrnGroup Type=\"2\"><c/></TrnGroup>"
                             "<TrnGroup Type=\"1\"><d/></TrnGroup></TRNs>");
}

// A limit reached inside a group closes the group and TRNs in the first document. The next
// document reopens TRNs and a group of the same type, without a client list, and type 3 then opens
// a group of its own.
TEST(RequestDataDocument, SplitInsideAGroupClosesItAndOpensItAgain) {
  Documents out;
  // The first document reaches the limit with the second row of type 1.
  const std::size_t limit = kHeader.size() + std::string("<ClientList></ClientList><TRNs>").size() +
                            std::string("<TrnGroup Type=\"1\">").size() + 2 * 50;
  TRequestDataDocument doc(out.Deliver(), limit);
  doc.BeginClientList();
  doc.BeginTrns();
  doc.AddTrn(1, Row('a', 50));
  doc.AddTrn(1, Row('b', 50));
  doc.AddTrn(1, Row('c', 50));
  doc.AddTrn(3, Row('d', 50));
  doc.EndTrns();
  ASSERT_EQ(out.docs.size(), 2u);
  EXPECT_EQ(out.docs[0], kHeader + "<ClientList></ClientList><TRNs><TrnGroup Type=\"1\">" +
                             Row('a', 50) + Row('b', 50) + "</TrnGroup></TRNs>");
  EXPECT_EQ(out.docs[1], kHeader + "<TRNs><TrnGroup Type=\"1\">" + Row('c', 50) +
                             "</TrnGroup><TrnGroup Type=\"3\">" + Row('d', 50) +
                             "</TrnGroup></TRNs>");
}

TEST(RequestDataDocument, SizeIsCountedInWindows1251Bytes) {
  Documents out;
  // 100 Cyrillic letters: 200 bytes of UTF-8, 100 bytes of Windows-1251.
  std::string cyr;
  for (int i = 0; i < 100; ++i) cyr += "\xD0\x96";  // Ж
  // This is the 58-byte header plus the 8-byte <DDReqs> plus 100, and a document goes out as soon
  // as its counted size reaches it.
  const std::size_t limit = kHeader.size() + 8 + 100;
  TRequestDataDocument doc(out.Deliver(), limit);
  doc.BeginSection(TSection::DDReqs);
  // 58 + 8 + 99 = 165 bytes counted is one short of the limit, so the document stays open.
  doc.AddRow(cyr.substr(0, 198));  // 99 letters: below the limit
  EXPECT_TRUE(doc.IsOpen());
  // 165 + 1 = 166 equals the limit, so this row closes and delivers the document.
  doc.AddRow("x");
  ASSERT_EQ(out.docs.size(), 1u);
  EXPECT_EQ(out.docs[0], kHeader + "<DDReqs>" + std::string(99, '\xC6') + "x</DDReqs>");
}

// An exception from the delivery callback passes out of EndSection, and the document still ends up
// closed rather than half open.
TEST(RequestDataDocument, DeliveryErrorEndsTheDocument) {
  TRequestDataDocument doc([](std::string&) { throw std::runtime_error("down"); });
  doc.BeginSection(TSection::DDReqs);
  doc.AddRow("<A/>");
  EXPECT_THROW(doc.EndSection(), std::runtime_error);
  EXPECT_FALSE(doc.IsOpen());
}

// Output is appended after what the string already holds. Characters that Windows-1251 has map to
// its single bytes; any other code point, even outside the basic plane, becomes a decimal
// character reference such as &#20013;.
TEST(AppendCp1251, ConvertsAndKeepsWhatWindows1251CannotHoldAsReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii <a b=\"1\"/>", "plain ascii <a b=\"1\"/>"},
      {"\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2", "\xC8\xE2\xE0\xED\xEE\xE2"},  // Иванов
      {"\xD0\x81\xD1\x91", "\xA8\xB8"},                                                  // Ёё
      {"\xE2\x84\x96 5", "\xB9 5"},                                                      // №
      {"\xE2\x82\xAC", "\x88"},                                                          // €
      {"\xE4\xB8\xAD", "&#20013;"},                                                      // 中
      {"a\xF0\x9F\x98\x80z", "a&#128512;z"},                                             // 😀
      {"\xD0\x96\xE4\xB8\xAD\xD0\x96", "\xC6&#20013;\xC6"},
  };
  for (const auto& [in, expected] : cases) {
    std::string out = "pre:";
    AppendCp1251(out, in);
    EXPECT_EQ(out, "pre:" + expected) << in;
  }
}

// A truncated sequence, and bytes that cannot begin a UTF-8 sequence, both throw rather than being
// passed through or replaced.
TEST(AppendCp1251, InvalidUtf8Raises) {
  std::string out;
  EXPECT_ANY_THROW(AppendCp1251(out, "ab\xD0"));
  EXPECT_ANY_THROW(AppendCp1251(out, "\xFF\xFE"));
}

// Only the s conversion, in either case, and %% are accepted. An s may carry an index with a
// colon, a minus flag, a width and a precision; a leading zero in the width still pads with
// spaces, and a width shorter than the text does not cut it.
TEST(FormatRclRow, SpecifiersOfTheFormatRoutineForTexts) {
  struct Case {
    std::string pattern;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"<R B=\"%s\" O=\"%s\"/>", "<R B=\"01.02.2026\" O=\"28.02.2026\"/>"},
      {"<R B=\"%s\"/>", "<R B=\"01.02.2026\"/>"},
      {"<R/>", "<R/>"},
      {"", ""},
      {"<R P=\"100%%\" B=\"%s\"/>", "<R P=\"100%\" B=\"01.02.2026\"/>"},
      {"%S|%s", "01.02.2026|28.02.2026"},
      // Indexes, and the plain specifier after an indexed one takes the next argument.
      {"<R E=\"%1:s\" B=\"%0:s\" W=\"%12s\"/>",
       "<R E=\"28.02.2026\" B=\"01.02.2026\" W=\"  28.02.2026\"/>"},
      {"%1:s%0:s", "28.02.202601.02.2026"},
      {"%0:s|%0:s|%s", "01.02.2026|01.02.2026|28.02.2026"},
      // Width, left justification, precision.
      {"[%12s]", "[  01.02.2026]"},
      {"[%-12s]", "[01.02.2026  ]"},
      {"[%-s]", "[01.02.2026]"},
      {"[%5s]", "[01.02.2026]"},
      {"[%.2s][%.0s]", "[01][]"},
      {"[%-6.2s]", "[01    ]"},
      {"[%1:8.5s]", "[   28.02]"},
      {"[%1:-8.5s]", "[28.02   ]"},
      {"[%012s]", "[  01.02.2026]"},
  };
  // Every pattern gets the same two arguments, and the pattern is printed when its case fails.
  for (const auto& c : cases)
    EXPECT_EQ(FormatRclRow(c.pattern, "01.02.2026", "28.02.2026"), c.expected) << c.pattern;
}

// Padding and cutting count letters, so Дата counts as four for %6s and gets two spaces.
TEST(FormatRclRow, WidthAndPrecisionCountLettersNotBytes) {
  // Two-byte letters in UTF-8, one byte each in the document.
  EXPECT_EQ(FormatRclRow("[%6s]", "Дата", ""), "[  Дата]");
  EXPECT_EQ(FormatRclRow("[%-6s]", "Дата", ""), "[Дата  ]");
  EXPECT_EQ(FormatRclRow("[%.3s]", "Дата", ""), "[Дат]");
  EXPECT_EQ(FormatRclRow("[%.2s]", "aЖb", ""), "[aЖ]");
}

// Each pattern must throw EFormatError with this exact message. This covers other conversions, an
// argument past the second (%s %s %s, %2:s, or %1:s followed by a plain %s, which would take index
// 2), star widths, a dangling % or index, a flag after the width, and a width of 99999999999.
TEST(FormatRclRow, AnyOtherSpecifierIsTheFormatError) {
  for (const std::string pattern : {"%d",       "<R N=\"%d\"/>",
                                    "%s %s %s", "%2:s",
                                    "%1:s%s",   "%x",
                                    "%n",       "%p",
                                    "%u",       "%e",
                                    "%f%s",     "%g",
                                    "%m",       "end %",
                                    "%1:",      "%:s",
                                    "%*s",      "%*:s",
                                    "%.*s",     "%-",
                                    "%12",      "%.",
                                    "%12-s",    "%99999999999s"}) {
    // A pattern that does not throw is a failure of its own, reported with the pattern.
    try {
      FormatRclRow(pattern, "a", "b");
      ADD_FAILURE() << pattern;
    } catch (const EFormatError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Format '" + pattern + "' invalid or incompatible with argument");
    }
  }
}

// Percent signs in the arguments come out as they are; the arguments are copied, not formatted
// again.
TEST(FormatRclRow, ArgumentsAreNeverReadAsPatterns) {
  EXPECT_EQ(FormatRclRow("%s/%s", "%d%n%s", "%%"), "%d%n%s/%%");
}

// NULL gives an empty text, numbers get a decimal comma, strings are left as they are, and a
// date-time shows its time only when that time is not midnight.
TEST(FieldText, NumbersWithDecimalCommaDatesAndNull) {
  using db::Value;
  EXPECT_EQ(FieldText(Value()), "");
  EXPECT_EQ(FieldText(Value(std::int64_t{-42})), "-42");
  EXPECT_EQ(FieldText(Value(db::Decimal{"1500.50"})), "1500,50");
  EXPECT_EQ(FieldText(Value(2.5)), "2,5");
  EXPECT_EQ(FieldText(Value(std::string("a.b"))), "a.b");
  const auto day = std::chrono::local_days{std::chrono::year{2024} / 1 / 31};
  EXPECT_EQ(FieldText(Value(db::DateTime(day))), "31.01.2024");
  EXPECT_EQ(FieldText(Value(db::DateTime(day + std::chrono::hours(23) + std::chrono::minutes(5) +
                                         std::chrono::seconds(9)))),
            "31.01.2024 23:05:09");
}

// The stamp is year, month, day, hour, minute and second with no separators. Milliseconds are
// dropped rather than rounded, so 23:59:59.999 stays at second 59.
TEST(FormatDrDate, TwentyFourHourStampToTheSecond) {
  const auto day = std::chrono::local_days{std::chrono::year{2024} / 1 / 31};
  EXPECT_EQ(FormatDrDate(day + std::chrono::hours(23) + std::chrono::minutes(59) +
                         std::chrono::seconds(59) + std::chrono::milliseconds(999)),
            "20240131235959");
  // db::ZeroDateTime() gives this fixed stamp.
  EXPECT_EQ(FormatDrDate(db::ZeroDateTime()), "18991230000000");
}

// The emitent is padded with zeros to five places and the branch to two, with spaces counted as
// zeros, and longer numbers keep every digit. So 1234567 with 7 gives 123456707, 12 with 123 gives
// 00012123, and 1 2 with 1 gives 0010201.
TEST(MakeEmitentCode, PadsWithZerosAndNeverCuts) {
  const struct {
    const char* emitent;
    const char* branch;
    const char* code;
  } cases[] = {
      {"12", "1", "0001201"},   {"12345", "7", "1234507"}, {"1234567", "7", "123456707"},
      {"", "", "0000000"},      {"1 2", "1", "0010201"},   {"12", "123", "00012123"},
      {"  9", " 3", "0000903"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeEmitentCode(c.emitent, c.branch), c.code) << c.emitent << "/" << c.branch;
}

}  // namespace
}  // namespace zelk
