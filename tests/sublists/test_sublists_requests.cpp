// Request results and confirmations of a client: what a DR, DD or oil result sends when values
// are missing, -1 or malformed (NULL rule), how a confirmation's element name gives the request,
// and which nodes are items.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sublists_fixture.h"

namespace zelk::test {
namespace {

using ParamMap = std::map<std::string, std::string>;

// A DR result's parameters with everything NULL but the two that are always set.
ParamMap DrCall(const std::string& id, const std::string& state, ParamMap set = {}) {
  // Sets the defaults: each optional parameter is the text "null", which is how an absent value
  // appears in a recorded call. The id and state are filled in by the caller, because a DR result
  // always sends them, -1 included.
  ParamMap m = {
      {"p_dr_request_id", id},      {"p_request_state_id", state}, {"p_cancel_cause_id", "null"},
      {"p_date_begin", "null"},     {"p_date_end", "null"},        {"p_dr_group_id", "null"},
      {"p_dr_id_in_group", "null"}, {"p_price", "null"},           {"p_date_of_answer", "null"}};
  // Overrides go through operator[], so a key of set replaces its default. A key that is not among
  // the defaults is added, and the map then expects an extra parameter.
  for (const auto& [k, v] : set) m[k] = v;
  return m;
}

using Requests = SubListTest;

// All items go into one DRReqs list of one client, so a single run yields one
// set_dr_request_result call per item in document order, and calls[i] answers cases[i]. The item
// that follows the fully filled one shows whether any value leaks from one item to the next.
TEST_F(Requests, DrResultsFollowTheNullRule) {
  struct Case {
    const char* name;
    const char* item;
    ParamMap expected;
  };
  // Worked readings from the cases: "12,5" becomes 12.5, while "12.5" and "abc" are absent.
  // "01-02-2010" is read as day-month-year and goes out as 2010-02-01 at midnight. The integers
  // "5x", "" and "1,5" are absent, and an absent id or state stays -1 rather than null.
  const std::vector<Case> cases = {
      {"every value",
       "<DRReq DR_Request_ID=\"1\" Request_State_ID=\"2\" Cancel_Cause_ID=\"0\" "
       "Date_Begin=\"01-02-2010 10:20:30\" Date_End=\"01-02-2010\" DR_Group_ID=\"0\" "
       "DR_ID_In_Group=\"9\" Price=\"12,5\" Date_Of_Answer=\"2010-02-01\"/>",
       DrCall("1", "2",
              {{"p_cancel_cause_id", "0"},
               {"p_date_begin", "\"2010-02-01T10:20:30\""},
               {"p_date_end", "\"2010-02-01T00:00:00\""},
               {"p_dr_group_id", "0"},
               {"p_dr_id_in_group", "9"},
               {"p_price", "12.5"},
               // No valid date at the fixed positions: the zero moment.
               {"p_date_of_answer", "\"1899-12-30T00:00:00\""}})},
      // Right after a full item: nothing of it is carried over.
      {"only the request", "<DRReq DR_Request_ID=\"15\"/>", DrCall("15", "-1")},
      {"no attributes", "<DRReq/>", DrCall("-1", "-1")},
      {"-1 is absent", "<DRReq DR_Request_ID=\"-1\" Cancel_Cause_ID=\"-1\" Price=\"-1\"/>",
       DrCall("-1", "-1")},
      {"price letters", "<DRReq DR_Request_ID=\"3\" Price=\"abc\"/>", DrCall("3", "-1")},
      {"price with a decimal point", "<DRReq DR_Request_ID=\"4\" Price=\"12.5\"/>",
       DrCall("4", "-1")},
      {"malformed numbers are absent",
       "<DRReq DR_Request_ID=\"5x\" Request_State_ID=\"\" DR_Group_ID=\"1,5\"/>",
       DrCall("-1", "-1")},
      {"empty dates", "<DRReq DR_Request_ID=\"6\" Date_Begin=\"\" Date_End=\"\"/>",
       DrCall("6", "-1")},
      {"attribute names in any case", "<DRReq dr_request_id=\"7\" PRICE=\"0,5\"/>",
       DrCall("7", "-1", {{"p_price", "0.5"}})},
  };
  // The items are joined with nothing between them, so they become siblings in the order of cases.
  std::string items;
  for (const Case& c : cases) items += c.item;
  // The test takes an empty string from Run as a run without error; the items sit in client
  // element 1.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, "<DRReqs>" + items + "</DRReqs>"))), "");
  const auto calls = Calls("set_dr_request_result");
  // Checked first so that indexing calls by the case index cannot run past the end.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(calls[i].params, cases[i].expected);
  }
  // The dump logs the first item's texts as they arrived (dates unconverted, including the answer
  // date that was sent as the zero moment) but with the price already parsed. The expected range
  // ends with, and includes, the given line.
  EXPECT_EQ(
      LinesAfter("   DrResultList begin", "    DateOfAnswer = 2010-02-01"),
      (std::vector<std::string>{"    ID = 1", "    StateID = 2", "    CancelCauseID = 0",
                                "    DateBegin = 01-02-2010 10:20:30", "    DateEnd = 01-02-2010",
                                "    GroupID = 0", "    IdInGroup = 9", "    Price = 12.5",
                                "    DateOfAnswer = 2010-02-01"}));
  // An item without attributes shows the defaults.
  EXPECT_EQ(LinesAfter("    DateOfAnswer = 2010-02-01", "    IdInGroup = -1"),
            (std::vector<std::string>{"    ID = 15", "    StateID = -1", "    CancelCauseID = -1",
                                      "    DateBegin = ", "    DateEnd = ", "    GroupID = -1",
                                      "    IdInGroup = -1"}));
  // An item whose price is missing, -1 or unreadable shows -1 in the dump, as the other defaults
  // do.
  EXPECT_TRUE(Logged("    Price = -1"));
}

// The list element is matched in any letter case ("ddreqs"), but only children named exactly DDReq
// are items. The ddreq child, the DDREQ child and the text node are skipped, which leaves one
// call, for id 2.
TEST_F(Requests, DdResultsAreFoundInAnyCaseAndTheirItemsOnlyByExactName) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1,
                "<ddreqs><ddreq DD_Request_ID=\"1\"/><DDReq DD_Request_ID=\"2\" "
                "DD_Group_ID=\"3\" DD_ID_In_Group=\"4\" Price=\"5\"/>text<DDREQ/></ddreqs>"))),
            "");
  const auto calls = Calls("set_dd_request_result");
  ASSERT_EQ(calls.size(), 1u);
  // The state was not given, so it goes out as -1, as for DR; the integer price "5" goes out as 5.
  EXPECT_EQ(calls[0].params, (ParamMap{{"p_dd_request_id", "2"},
                                       {"p_request_state_id", "-1"},
                                       {"p_cancel_cause_id", "null"},
                                       {"p_date_begin", "null"},
                                       {"p_date_end", "null"},
                                       {"p_dd_group_id", "3"},
                                       {"p_dd_id_in_group", "4"},
                                       {"p_price", "5"},
                                       {"p_date_of_answer", "null"}}));
  // Both the begin line and the end line are logged, so the list was dumped to its end despite the
  // skipped children.
  EXPECT_TRUE(Logged("   DdResultList begin"));
  EXPECT_TRUE(Logged("   DdResultList end"));
}

// Unlike DR, an oil result sends 0 for a missing id or state, and an empty quoted GUID instead of
// null. The third item shows that -1 is kept for the id, while -1 as the cancel cause is still
// sent as null.
TEST_F(Requests, OilResultsDefaultToZeroAndAnEmptyGuid) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1,
                "<RCLReqs><RCLReq RCL_Request_ID=\"8\" Request_State_ID=\"3\" "
                "Cancel_Cause_ID=\"2\" Date_Begin=\"01-01-2011 00:00:00\" GUID=\"g-1\"/>"
                "<RCLReq/><RCLReq RCL_Request_ID=\"-1\" Cancel_Cause_ID=\"-1\"/></RCLReqs>"))),
            "");
  const auto calls = Calls("set_oil_request_result");
  ASSERT_EQ(calls.size(), 3u);
  // This is the call of an item without attributes, used as the base that the other two
  // expectations alter.
  const ParamMap none = {
      {"p_oil_request_id", "0"}, {"p_request_state_id", "0"}, {"p_cancel_cause_id", "null"},
      {"p_date_begin", "null"},  {"p_date_end", "null"},      {"p_date_of_answer", "null"},
      {"p_guid", "\"\""}};
  ParamMap first = none;
  first["p_oil_request_id"] = "8";
  first["p_request_state_id"] = "3";
  first["p_cancel_cause_id"] = "2";
  first["p_date_begin"] = "\"2011-01-01T00:00:00\"";
  first["p_guid"] = "\"g-1\"";
  EXPECT_EQ(calls[0].params, first);
  EXPECT_EQ(calls[1].params, none);
  ParamMap third = none;
  third["p_oil_request_id"] = "-1";  // the request is always set, -1 included
  EXPECT_EQ(calls[2].params, third);
  // The end line is matched whole: "    OilGuid = g-1" does not end the range, but the empty GUID
  // of the second item does, so the range covers items one and two. The second item shows its
  // cancel cause as -1, although its call sent null.
  EXPECT_EQ(LinesAfter("   OilResultList begin", "    OilGuid = "),
            (std::vector<std::string>{
                "    ID = 8", "    StateID = 3", "    CancelCauseID = 2",
                "    DateBegin = 01-01-2011 00:00:00", "    DateEnd = ", "    DateOfAnswer = ",
                "    OilGuid = g-1", "    ID = 0", "    StateID = 0", "    CancelCauseID = -1",
                "    DateBegin = ", "    DateEnd = ", "    DateOfAnswer = ", "    OilGuid = "}));
}

// The list element, in any letter case, chooses the procedure and its parameter. The number that
// ends each child's name, sign included, gives the id: dr017 gives 17, D--3 gives -3 and
// x_y_z2147483647 gives 2147483647. Text and comment nodes are not confirmations.
TEST_F(Requests, AConfirmationNamesItsRequestAfterItsPrefix) {
  struct Case {
    const char* list;
    const char* items;  // every child element is a confirmation, whatever its name
    const char* proc;
    const char* param;
    std::vector<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"ConfDRReqs",
       "<DR15/>text<!-- c --><XY16/><dr017/>",
       "set_confirm_dr_request",
       "p_dr_request_id",
       {"15", "16", "17"}},
      {"confddreqs", "<DD22/><D--3/>", "set_confirm_dd_request", "p_dd_request_id", {"22", "-3"}},
      {"ConfRCLReqs",
       "<RCL9/><Abc10/>",
       "set_confirm_oil_request",
       "p_oil_request_id",
       {"9", "10"}},
      {"ConfChHolderReqs",
       "<CHHLD24/><x_y_z2147483647/>",
       "set_confirm_change_holder",
       "p_ch_card_holder_req_id",
       {"24", "2147483647"}},
      {"CONFLOSTCARDREQS",
       "<LOSTCR42/><Lost__7/>",
       "set_confirm_lost_card",
       "p_lost_card_req_id",
       {"42", "7"}},
  };
  std::string lists;
  // Every list carries DataType="1", and all the lists share one client element.
  for (const Case& c : cases)
    lists += std::string("<") + c.list + " DataType=\"1\">" + c.items + "</" + c.list + ">";
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, lists))), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    std::vector<std::string> ids;
    // Calls(proc) gives that procedure's calls in order, so ids follows the order of the children.
    for (const auto& call : Calls(c.proc)) {
      // A confirmation sends only its id.
      EXPECT_EQ(call.params.size(), 1u);
      ids.push_back(call[c.param]);
    }
    EXPECT_EQ(ids, c.ids);
  }
  // The dump names the whole element.
  EXPECT_EQ(LinesAfter("   ConfirmDrList begin", "   ConfirmDrList end"),
            (std::vector<std::string>{"    ID = DR15", "    ID = XY16", "    ID = dr017",
                                      "   ConfirmDrList end"}));
  // The dump shows the full element name, not the number parsed from it.
  EXPECT_EQ(LinesAfter("   ConfirmBlockCardList begin", "   ConfirmBlockCardList end"),
            (std::vector<std::string>{"    ID = LOSTCR42", "    ID = Lost__7",
                                      "   ConfirmBlockCardList end"}));
}

// The second lost-card confirmation fails on an empty integer value. With it, the same client's DR
// result and DR confirmation vanish from the call log, leaving only ins_emitent_owner_data and
// set_last_update.
TEST_F(Requests, AConfirmationThatFailsTakesTheClientsEarlierResultsWithIt) {
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1,
                                       "<DRReqs><DRReq DR_Request_ID=\"1\"/></DRReqs>"
                                       "<ConfDRReqs><DR2/></ConfDRReqs>"
                                       "<ConfLostCardReqs><LOSTCR3/><LOST4/></ConfLostCardReqs>"))),
      "");
  // No client is recorded as done.
  EXPECT_TRUE(ClientIds().empty());
  EXPECT_EQ(Procs(), (std::vector<std::string>{"ins_emitent_owner_data", "set_last_update"}));
  EXPECT_TRUE(Logged("Error: '' is not a valid integer value"));
  // The dump had reached the first confirmation and stops at the failure, so the list's end line
  // is never written.
  EXPECT_TRUE(Logged("    ID = LOSTCR3"));
  EXPECT_FALSE(Logged("   ConfirmBlockCardList end"));
}

// Checks the database rows rather than the call log: a request row in state 1 takes the result's
// state 4 and the price "10,25" as 10.25, and the confirmation in the same client moves its state
// to 2.
TEST_F(Requests, ResultsAndConfirmationsReachTheRequests) {
  // A DR request the web side sent: the centre answers it and confirms it in one client.
  db->Exec(
      "INSERT INTO zelk.dr_requests (dr_request_id, emitent_id_web, client_id_web, card_number, "
      "service_id, amount, state) VALUES (501, 1, 1, '1', 1, 1, 1)");
  ASSERT_EQ(Run(ClientDataFile(
                ClientElement(1,
                              "<DRReqs><DRReq DR_Request_ID=\"501\" Request_State_ID=\"4\" "
                              "Price=\"10,25\"/></DRReqs><ConfDRReqs><DR501/></ConfDRReqs>"))),
            "");
  EXPECT_EQ(Scalar("SELECT request_state_id || ' ' || price || ' ' || state "
                   "FROM zelk.dr_requests WHERE dr_request_id = 501"),
            "4 10.25 2");
}

}  // namespace
}  // namespace zelk::test
