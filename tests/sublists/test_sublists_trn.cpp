// Transactions and IBS item lines of a client: strict and lenient transaction values from
// attributes or elements, the NULL rule, the date of a transaction, and how runs of item lines
// replace the stored lines of their parent transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "sublists_fixture.h"

namespace zelk::test {
namespace {

using ParamMap = std::map<std::string, std::string>;

// The mandatory values of a transaction, as attributes.
const char kTrnRequired[] =
    "Trn_GUID=\"T1\" EmitentID=\"8\" POSID=\"15\" TerminalID=\"2\" Card_Number=\"7001\" "
    "Date_Of=\"03-02-2010 11:12:13\" ServiceID=\"3\" CurrencyID=\"1\" Amount=\"20,5\" "
    "Cost_On_POS=\"410\" Cost_Client=\"400\" Price_On_POS=\"20\" Price_Client=\"19,5\" "
    "Delta_Price=\"0,5\" Delta_Cost=\"10\" Pos_Delta_Price=\"0,25\" Pos_Delta_Cost=\"5\" "
    "Trn_Number=\"77\" Discount_Value=\"10\"";

// When content is given, the values can be child elements instead of attributes.
std::string Trn(const std::string& attributes, const std::string& content = "") {
  return "<TRN " + attributes + ">" + content + "</TRN>";
}

// The same values as child elements.
std::string AsElements(const std::string& attributes) {
  // Rewrites each name="value" pair of an attribute text as <name>value</name>, in order. A value
  // must not hold a double quote, since the first quote after =" ends it. Example: ` A="1"
  // B="2,5"` becomes <A>1</A><B>2,5</B>.
  std::string out;
  size_t i = 0;
  while (true) {
    // The search resumes after the previous closing quote; when no further =" is found, the text
    // is done.
    const size_t eq = attributes.find("=\"", i);
    if (eq == std::string::npos) break;
    const size_t end = attributes.find('"', eq + 2);
    std::string name = attributes.substr(i, eq - i);
    // Drops the space that separates the name from the previous pair.
    name.erase(0, name.find_first_not_of(' '));
    // Entities such as &#937; stay in the value as text, so the child element carries the same
    // reference as the attribute.
    const std::string value = attributes.substr(eq + 2, end - eq - 2);
    out += "<" + name + ">" + value + "</" + name + ">";
    // The next pair starts right after the closing quote.
    i = end + 1;
  }
  return out;
}

using Transactions = SubListTest;

// The list element "trns" is recognised in lower case, but the <trn/> child is not an item, so two
// calls result. The second item repeats the required values and adds lenient ones that are -1, not
// a number ("x"), written with a decimal point ("2.5") or empty. All of these are sent as null,
// while the empty comment is sent as an empty quoted string.
TEST_F(Transactions, MissingLenientValuesAreNullAndTheCommentEmpty) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1, "<trns>" + Trn(kTrnRequired) +
                       Trn(std::string(kTrnRequired) +
                           " Trn_Bonus=\"-1\" Schema_Number=\"-1\" Discount_Type=\"x\" "
                           "Current_Bonus=\"2.5\" Odometr=\"\" AccTrnComment=\"\"") +
                       "<trn/></trns>"))),
            "");
  // The web ids are looked up through the fixture, in the form the call carries them.
  const std::string client = WebIdOf(1);
  const std::string emitent = EmitentWebId();
  // Text values (GUID, card number, date, comment) are quoted, and comma decimals go out with a
  // point, so "20,5" becomes 20.5.
  const ParamMap expected = {{"p_emitent_web_id", emitent},
                             {"p_zelk_emitent_id_owner", "7"},
                             {"p_zelk_filial_num_owner", "1"},
                             {"p_client_web_id", client},
                             {"p_zelk_trn_guid", "\"T1\""},
                             {"p_zelk_emitent_id", "8"},
                             {"p_zelk_pos_id", "15"},
                             {"p_zelk_terminal_id", "2"},
                             {"p_zelk_card_number", "\"7001\""},
                             {"p_zelk_date_of", "\"2010-02-03T11:12:13\""},
                             {"p_zelk_service_id", "3"},
                             {"p_zelk_currency_id", "1"},
                             {"p_zelk_amount", "20.5"},
                             {"p_zelk_cost_on_pos", "410"},
                             {"p_zelk_cost_client", "400"},
                             {"p_zelk_price_on_pos", "20"},
                             {"p_zelk_price_client", "19.5"},
                             {"p_zelk_delta_price", "0.5"},
                             {"p_zelk_delta_cost", "10"},
                             {"p_zelk_pos_delta_price", "0.25"},
                             {"p_zelk_pos_delta_cost", "5"},
                             {"p_zelk_schema_number", "null"},
                             {"p_zelk_trn_number", "77"},
                             {"p_zelk_discount_value", "10"},
                             {"p_zelk_discount_type", "null"},
                             {"p_zelk_trn_bonus", "null"},
                             {"p_zelk_current_bonus", "null"},
                             {"p_zelk_trn_rbonus", "null"},
                             {"p_zelk_trn_cashpay", "null"},
                             {"p_zelk_acc_trn_comment", "\"\""},
                             {"p_odometr", "null"},
                             {"p_rfid_num", "null"},
                             {"p_error_txt", "null"}};
  const auto calls = Calls("infoclientdata_trn");
  ASSERT_EQ(calls.size(), 2u);  // "trn" is not an item
  EXPECT_EQ(calls[0].params, expected);
  EXPECT_EQ(calls[1].params, expected);  // -1, no number and empty count as absent
  // Both items carry Trn_GUID T1, and the table ends with a single row.
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.transactions"), "1");

  // The dump shows -1 for each absent lenient value and nothing after the empty comment.
  EXPECT_EQ(LinesAfter("    DiscountValue = 10", "    RfidNum = -1"),
            (std::vector<std::string>{
                "    DiscountType = -1", "    TrnBonus = -1", "    CurrentBonus = -1",
                "    TrnRBonus = -1", "    TrnCashPay = -1",
                "    AccTrnComment = ", "    Odometer = -1", "    RfidNum = -1"}));
}

// The same transaction, once as attributes and once as child elements, must give identical calls.
// "1,5" is read as 1.5 and "123456,7" as 123456.7, and the comment's character reference arrives
// as "?" while the Cyrillic letters stay.
TEST_F(Transactions, ValuesAsChildElementsAreReadTheSameWay) {
  const std::string lenient =
      " Schema_Number=\"4\" Discount_Type=\"2\" Trn_Bonus=\"1,5\" Current_Bonus=\"3\" "
      "Trn_RBonus=\"0\" Trn_CashPay=\"100\" AccTrnComment=\"Чек &#937;\" Odometr=\"123456,7\" "
      "RfidNum=\"42\"";
  const std::string attributes = std::string(kTrnRequired) + lenient;
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1, "<TRNs>" + Trn(attributes) + "<TRN>" +
                                              AsElements(attributes) + "</TRN>" + "</TRNs>"))),
      "");
  const auto calls = Calls("infoclientdata_trn");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params, calls[1].params);
  EXPECT_EQ(calls[0]["p_zelk_schema_number"], "4");
  EXPECT_EQ(calls[0]["p_zelk_discount_type"], "2");
  EXPECT_EQ(calls[0]["p_zelk_trn_bonus"], "1.5");
  EXPECT_EQ(calls[0]["p_zelk_trn_rbonus"], "0");
  EXPECT_EQ(calls[0]["p_zelk_acc_trn_comment"], "\"Чек ?\"");
  EXPECT_EQ(calls[0]["p_odometr"], "123456.7");
  EXPECT_EQ(calls[0]["p_rfid_num"], "42");
  EXPECT_TRUE(Logged("    Odometer = 123456.7"));
  EXPECT_TRUE(Logged("    AccTrnComment = Чек ?"));
}

// Each case replaces the date of the required values. An empty date sends the parser's starting
// value, a date without a time sends midnight, and an impossible day such as 31 February sends the
// zero moment.
TEST_F(Transactions, TheDateIsAlwaysSet) {
  struct Case {
    const char* dateOf;
    const char* sent;
  };
  const Case cases[] = {
      {"", "\"0001-01-01T00:00:00\""},  // the parser's starting value
      {"03-02-2010", "\"2010-02-03T00:00:00\""},
      {"31-02-2010 00:00:00", "\"1899-12-30T00:00:00\""},
  };
  std::string items;
  for (const Case& c : cases) {
    std::string attributes = kTrnRequired;
    // 19 is the length of "03-02-2010 11:12:13", so only the date is replaced and all other values
    // stay.
    attributes.replace(attributes.find("03-02-2010 11:12:13"), 19, c.dateOf);
    items += Trn(attributes);
  }
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<TRNs>" + items + "</TRNs>"))), "");
  const auto calls = Calls("infoclientdata_trn");
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(calls[i]["p_zelk_date_of"], cases[i].sent) << cases[i].dateOf;
  // The empty date shows as an empty DateOf line in the dump.
  EXPECT_TRUE(Logged("    DateOf = "));
}

// ---- IBS item lines

std::string Ibs(const std::string& guid, const std::string& parent,
                const std::string& price = "1") {
  // Only the guid, the parent and the price vary; the price defaults to "1", so a test can pass a
  // malformed one.
  return "<IBS IBSGUID=\"" + guid + "\" IBS139GUID=\"" + parent +
         "\" IBSGdsCode=\"c\" IBSGdsName=\"n\" IBSAmount=\"1\" IBSPrice=\"" + price + "\"/>";
}

using IbsLines = SubListTest;

// Within one client, a line whose parent differs from the previous line's parent starts a run, and
// each run first calls ibs_clear for that parent, even a parent already seen. A line named exactly
// to_remove clears without being added, so two in a row give one clear. An empty parent at the
// start clears nothing, parents are compared in exact case, and <ibs/> is not an item.
TEST_F(IbsLines, EachRunOfAParentFirstRemovesItsStoredLines) {
  struct Case {
    const char* name;
    std::string items;
    std::vector<std::string> calls;  // "clear P" / "add G"
  };
  const std::vector<Case> cases = {
      {"P1 P1 P2",
       Ibs("a", "P1") + Ibs("b", "P1") + Ibs("c", "P2"),
       {"clear P1", "add a", "add b", "clear P2", "add c"}},
      {"P1 P2 P1",
       Ibs("a", "P1") + Ibs("b", "P2") + Ibs("c", "P1"),
       {"clear P1", "add a", "clear P2", "add b", "clear P1", "add c"}},
      {"to_remove", Ibs("to_remove", "P1") + Ibs("to_remove", "P1"), {"clear P1"}},
      {"To_Remove is a line", Ibs("To_Remove", "P1"), {"clear P1", "add To_Remove"}},
      {"an empty first parent removes nothing",
       Ibs("a", "") + Ibs("b", "P1"),
       {"add a", "clear P1", "add b"}},
      {"parents compared exactly",
       Ibs("a", "p1") + Ibs("b", "P1") + "<ibs/>",
       {"clear p1", "add a", "clear P1", "add b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the call log keeps each case's calls apart from those of the previous case.
    db->Exec("DELETE FROM zelk_test.call_log");
    ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<IBSs>" + c.items + "</IBSs>"))), "");
    std::vector<std::string> seen;
    // Calls() with no name gives every call in order, so the clears and adds keep their
    // interleaving.
    for (const auto& call : Calls()) {
      if (call.proc == "ibs_clear") seen.push_back("clear " + call["p_trn_quid"]);
      if (call.proc == "add_ibs") seen.push_back("add " + call["p_ibs_quid"]);
    }
    // String parameters are recorded in quotes; removing them lets the expectations name plain
    // guids.
    for (auto& s : seen) s.erase(std::remove(s.begin(), s.end(), '"'), s.end());
    EXPECT_EQ(seen, c.calls);
  }
}

TEST_F(IbsLines, TheStoredLinesOfAParentAfterItsRuns) {
  // Returns the parent's line guids sorted and joined by commas, or "" when it has none, because
  // coalesce replaces the null of an empty aggregate.
  auto stored = [this](const std::string& parent) {
    return Scalar(
        "SELECT coalesce(string_agg(ibs_guid, ',' ORDER BY ibs_guid), '') FROM "
        "zelk.ibs_lines WHERE guid_139 = '" +
        parent + "'");
  };
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1, "<IBSs>" + Ibs("a", "P1") + Ibs("b", "P1") + "</IBSs>"))),
      "");
  EXPECT_EQ(stored("P1"), "a,b");
  // Two runs of P1: only the second run's line stays.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1, "<IBSs>" + Ibs("c", "P1") + Ibs("d", "P2") + Ibs("e", "P1") + "</IBSs>"))),
            "");
  // P1 was cleared at both of its runs, first dropping a and b, then c, so only e remains.
  EXPECT_EQ(stored("P1"), "e");
  EXPECT_EQ(stored("P2"), "d");
  // Each client starts again: the second client's run of P1 removes the first client's line.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<IBSs>" + Ibs("f", "P1") + "</IBSs>") +
                               ClientElement(2, "<IBSs>" + Ibs("g", "P1") + "</IBSs>"))),
            "");
  // The run of client 2 clears f, which client 1 had stored in the same run of the service.
  EXPECT_EQ(stored("P1"), "g");
  // A failing line restores what its client removed.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<IBSs>" + Ibs("to_remove", "P1") + Ibs("h", "P2") +
                                                    Ibs("i", "P2", "1.5") + "</IBSs>"))),
            "");
  // "1.5", written with a decimal point, is rejected as a price, and its whole client fails.
  EXPECT_TRUE(Logged("Error: '1.5' is not a valid floating point value"));
  // The clear caused by to_remove and the clear for h's run are both undone, so P1 keeps g and P2
  // keeps d.
  EXPECT_EQ(stored("P1"), "g");
  EXPECT_EQ(stored("P2"), "d");
  // to_remove empties its parent.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<IBSs>" + Ibs("to_remove", "P1") + "</IBSs>"))),
            "");
  // With no failing line after it, to_remove leaves the parent without lines.
  EXPECT_EQ(stored("P1"), "");
}

// The values come as child elements, one of them named in lower case. The goods code keeps its
// leading zeros as text, "0,5" becomes 0.5, "1E3" is read as 1000, and the character reference
// shows as "?".
TEST_F(IbsLines, WhatALineSendsAndShows) {
  ASSERT_EQ(Run(ClientDataFile(
                ClientElement(1,
                              "<IBSs><IBS><ibsguid>G</ibsguid><IBS139GUID>P</IBS139GUID>"
                              "<IBSGdsCode>0042</IBSGdsCode><IBSGdsName>Масло &#937;</IBSGdsName>"
                              "<IBSAmount>0,5</IBSAmount><IBSPrice>1E3</IBSPrice></IBS></IBSs>"))),
            "");
  const auto calls = Calls("add_ibs");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params, (ParamMap{{"p_ibs_quid", "\"G\""},
                                       {"p_guid_139", "\"P\""},
                                       {"p_gdscode", "\"0042\""},
                                       {"p_gdsname", "\"Масло ?\""},
                                       {"p_amount", "0.5"},
                                       {"p_price", "1000"}}));
  // The dump opens each line with a separator before its values.
  EXPECT_EQ(LinesAfter("   IbsTrnListNode begin", "   IbsTrnListNode end"),
            (std::vector<std::string>{"-----------------------", "    IbsGuid = G",
                                      "    ParentTrnGuid = P", "    GdsCode = 0042",
                                      "    GdsName = Масло ?", "    Amount = 0.5",
                                      "    Price = 1000", "   IbsTrnListNode end"}));
}

}  // namespace
}  // namespace zelk::test
