// A client with every one of its fifteen sub-lists, through the client data processor into the
// reference database: what each record sends to its procedure, in which order, and what the
// extended log shows; and a failing item in any sub-list, which rolls back its whole client while
// the clients around it are written.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sublists_fixture.h"

namespace zelk::test {
namespace {

// One item in each sub-list; a card with one purse and one Mifare card.
const char kEveryList[] =
    "<Holders><Holder>Иванов Иван</Holder></Holders>"
    "<ADClientsParams Ad_birth=\"05-06-1980 00:00:00\" Ad_sex=\"M\"/>"
    "<Accounts DataType=\"4\"><Account ServiceID=\"3\" Balance=\"100,5\" DLInformBarrier=\"10\" "
    "DLAlarmBarrier=\"5\" MLInformBarrier=\"300\" MLAlarmBarrier=\"150\" TimeCredit=\"2,25\"/>"
    "</Accounts>"
    "<DRReqs><DRReq DR_Request_ID=\"11\" Request_State_ID=\"2\" Cancel_Cause_ID=\"3\" "
    "Date_Begin=\"01-02-2010 10:20:30\" Date_End=\"28-02-2010 23:59:59\" DR_Group_ID=\"4\" "
    "DR_ID_In_Group=\"5\" Price=\"12,5\" Date_Of_Answer=\"02-02-2010 08:00:00\"/></DRReqs>"
    "<ConfDRReqs><DR21/></ConfDRReqs>"
    "<DDReqs><DDReq DD_Request_ID=\"12\" Request_State_ID=\"1\" Cancel_Cause_ID=\"6\" "
    "Date_Begin=\"03-03-2011 01:02:03\" Date_End=\"04-03-2011 00:00:00\" DD_Group_ID=\"7\" "
    "DD_ID_In_Group=\"8\" Price=\"3,75\" Date_Of_Answer=\"05-03-2011 12:00:00\"/></DDReqs>"
    "<ConfDDReqs><DD22/></ConfDDReqs>"
    "<Cards DataType=\"1\"><Card Num=\"7001\" State=\"1\" CardHolder=\"Петров\" "
    "Bonus_Exists=\"1\" BonusSize=\"1,5\" Bonus_Quota=\"2\" Lnr_Type=\"3\" Current_Bonus=\"4,5\" "
    "Max_Bonus=\"100\" Old_Bonus=\"0\" Discont_Percent=\"2,5\" Expiry_Date=\"31-12-2012 23:59:59\" "
    "Max_Consumption=\"60\" PetrolTank=\"70\" Ad_bonus=\"1\" "
    "Ad_begin_of_period=\"01-01-2010 00:00:00\">"
    "<Purse ServiceID=\"3\" Balance=\"50,5\" BalanceQuota=\"10\" Quota=\"100\" Quota_Type=\"1\" "
    "Quota_Kind=\"2\" Schema_Number=\"9\"/>"
    "<Mifare MifCrdNum=\"M1\" MifCrdSerialNum=\"S1\" MifDays=\"1111100\" MifTimeFrom=\"480\" "
    "MifTimeTo=\"1200\" MifPetrolTank=\"55\" MifVehicleName=\"Газель\" "
    "MifVehicleNumber=\"А123ВС\"/></Card></Cards>"
    "<TRNs><TRN Trn_GUID=\"G1\" EmitentID=\"8\" POSID=\"15\" TerminalID=\"2\" "
    "Card_Number=\"7001\" Date_Of=\"03-02-2010 11:12:13\" ServiceID=\"3\" CurrencyID=\"1\" "
    "Amount=\"20,5\" Cost_On_POS=\"410\" Cost_Client=\"400\" Price_On_POS=\"20\" "
    "Price_Client=\"19,5\" Delta_Price=\"0,5\" Delta_Cost=\"10\" Pos_Delta_Price=\"0,25\" "
    "Pos_Delta_Cost=\"5\" Schema_Number=\"9\" Trn_Number=\"77\" Discount_Value=\"10\" "
    "Discount_Type=\"1\" Trn_Bonus=\"2\" Current_Bonus=\"4\" Trn_RBonus=\"1\" Trn_CashPay=\"0\" "
    "AccTrnComment=\"Заправка\" Odometr=\"12345\" RfidNum=\"99\"/></TRNs>"
    "<RCLReqs><RCLReq RCL_Request_ID=\"13\" Request_State_ID=\"2\" Cancel_Cause_ID=\"1\" "
    "Date_Begin=\"06-07-2012 00:00:00\" Date_End=\"07-07-2012 00:00:00\" "
    "Date_Of_Answer=\"08-07-2012 09:10:11\" GUID=\"OIL-1\"/></RCLReqs>"
    "<ConfRCLReqs><RCL23/></ConfRCLReqs>"
    "<ConfChHolderReqs><CHHLD24/></ConfChHolderReqs>"
    "<ConfLostCardReqs><LOSTCR25/></ConfLostCardReqs>"
    "<IBSs><IBS IBSGUID=\"I1\" IBS139GUID=\"G1\" IBSGdsCode=\"C1\" IBSGdsName=\"Масло\" "
    "IBSAmount=\"2\" IBSPrice=\"350,5\"/></IBSs>"
    "<ClientMifare><Mifare MifCrdNum=\"M2\" MifCrdSerialNum=\"S2\" MifDays=\"0000011\" "
    "MifTimeFrom=\"0\" MifTimeTo=\"1439\" MifPetrolTank=\"40\" MifVehicleName=\"Volvo\" "
    "MifVehicleNumber=\"B456\"/></ClientMifare>";

using Params = std::vector<std::pair<std::string, std::string>>;
// One stored-procedure call expected for a client: the procedure's name and its parameters as
// text, with strings in double quotes, numbers bare and an absent error text as null, so they can
// be compared with what the fixture records.
struct ExpectedCall {
  std::string proc;
  // The order here only keeps the table readable: the test copies the pairs into a map before
  // comparing, so order does not matter there, and a repeated name would keep only its last value.
  Params params;
};

// "$C" stands for the client's web identifier, "$E" for the emitent's.
std::string Resolve(std::string text, const std::string& client, const std::string& emitent) {
  // Each mark is replaced everywhere before the next one is looked at, and the length 2 passed to
  // replace matches both marks. Example with client "17" and emitent "E9": "$E$C" becomes "$E17",
  // then "E917".
  for (auto [mark, value] : {std::pair{"$C", client}, std::pair{"$E", emitent}}) {
    // The search starts again from the beginning after each replacement, so every occurrence is
    // caught whatever the length of the inserted value.
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, value);
  }
  return text;
}

// Built once on first use and shared by the tests. Each entry is one procedure call that
// kEveryList should produce after the client row, in the exact order the calls must be made.
const std::vector<ExpectedCall>& EveryListCalls() {
  // Worked conversions: "100,5" is sent as 100.5 (decimal comma to point), and "05-06-1980
  // 00:00:00" as "1980-06-05T00:00:00". Accounts with DataType 4 give one clear_date_on_client
  // with 4 before the account. Cards with DataType 1 give three clears, with 1, 2 and 3. A
  // confirmation element such as DR21 gives the number 21. The transaction's owner values 7 and 1
  // do not come from the TRN element. ibs_clear with the parent GUID G1 comes before add_ibs.
  static const std::vector<ExpectedCall> calls = {
      {"infoclientdata_holder",
       {{"p_client_web_id", "$C"},
        {"p_zelk_holder_name", "\"Иванов Иван\""},
        {"p_error_txt", "null"}}},
      {"set_ad_client_params",
       {{"p_client_web_id", "$C"}, {"p_birth", "\"1980-06-05T00:00:00\""}, {"p_sex", "\"M\""}}},
      {"clear_date_on_client", {{"p_client_web_id", "$C"}, {"p_data_type", "4"}}},
      {"infoclientdata_account",
       {{"p_emitent_web_id", "$E"},
        {"p_client_web_id", "$C"},
        {"p_zelk_service_petrol_id", "3"},
        {"p_zelk_balance", "100.5"},
        {"p_zelk_dl_inf_barrier", "10"},
        {"p_zelk_dl_alrm_barrier", "5"},
        {"p_zelk_ml_inf_barrier", "300"},
        {"p_zelk_ml_alrm_barrier", "150"},
        {"p_zelk_time_credit", "2.25"},
        {"p_error_txt", "null"}}},
      {"set_dr_request_result",
       {{"p_dr_request_id", "11"},
        {"p_request_state_id", "2"},
        {"p_cancel_cause_id", "3"},
        {"p_date_begin", "\"2010-02-01T10:20:30\""},
        {"p_date_end", "\"2010-02-28T23:59:59\""},
        {"p_dr_group_id", "4"},
        {"p_dr_id_in_group", "5"},
        {"p_price", "12.5"},
        {"p_date_of_answer", "\"2010-02-02T08:00:00\""}}},
      {"set_confirm_dr_request", {{"p_dr_request_id", "21"}}},
      {"set_dd_request_result",
       {{"p_dd_request_id", "12"},
        {"p_request_state_id", "1"},
        {"p_cancel_cause_id", "6"},
        {"p_date_begin", "\"2011-03-03T01:02:03\""},
        {"p_date_end", "\"2011-03-04T00:00:00\""},
        {"p_dd_group_id", "7"},
        {"p_dd_id_in_group", "8"},
        {"p_price", "3.75"},
        {"p_date_of_answer", "\"2011-03-05T12:00:00\""}}},
      {"set_confirm_dd_request", {{"p_dd_request_id", "22"}}},
      {"clear_date_on_client", {{"p_client_web_id", "$C"}, {"p_data_type", "1"}}},
      {"clear_date_on_client", {{"p_client_web_id", "$C"}, {"p_data_type", "2"}}},
      {"clear_date_on_client", {{"p_client_web_id", "$C"}, {"p_data_type", "3"}}},
      {"infoclientdata_card",
       {{"p_client_web_id", "$C"},
        {"p_zelk_card_num", "\"7001\""},
        {"p_zelk_card_state", "1"},
        {"p_zelk_card_holder", "\"Петров\""},
        {"p_zelk_bonus_exists", "1"},
        {"p_zelk_bonus_size", "1.5"},
        {"p_zelk_bonus_quota", "2"},
        {"p_zelk_lnr_types_id", "3"},
        {"p_zelk_current_bonus", "4.5"},
        {"p_zelk_max_bonus", "100"},
        {"p_zelk_old_bonus", "0"},
        {"p_zelk_discont_percent", "2.5"},
        {"p_zelk_expiry_date", "\"2012-12-31T23:59:59\""},
        {"p_max_consumption", "60"},
        {"p_petroltank", "70"},
        {"p_ad_bonus", "1"},
        {"p_ad_begin_of_period", "\"2010-01-01T00:00:00\""}}},
      {"infoclientdata_purse",
       {{"p_emitent_web_id", "$E"},
        {"p_zelk_card_num", "\"7001\""},
        {"p_zelk_service_petrol_id", "3"},
        {"p_zelk_balance", "50.5"},
        {"p_zelk_balance_quota", "10"},
        {"p_zelk_quota", "100"},
        {"p_zelk_quota_type", "1"},
        {"p_zelk_quota_kind", "2"},
        {"p_zelk_schema_number", "9"}}},
      {"infoclientdata_mifare",
       {{"p_zelk_card_num", "\"7001\""},
        {"p_mifare_card_num", "\"M1\""},
        {"p_mifare_serial_num", "\"S1\""},
        {"p_mifare_days", "\"1111100\""},
        {"p_mifare_time_from", "480"},
        {"p_mifare_time_to", "1200"},
        {"p_petroltank", "55"},
        {"p_vehicle_name", "\"Газель\""},
        {"p_vehicle_number", "\"А123ВС\""}}},
      {"infoclientdata_trn",
       {{"p_emitent_web_id", "$E"},
        {"p_zelk_emitent_id_owner", "7"},
        {"p_zelk_filial_num_owner", "1"},
        {"p_client_web_id", "$C"},
        {"p_zelk_trn_guid", "\"G1\""},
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
        {"p_zelk_schema_number", "9"},
        {"p_zelk_trn_number", "77"},
        {"p_zelk_discount_value", "10"},
        {"p_zelk_discount_type", "1"},
        {"p_zelk_trn_bonus", "2"},
        {"p_zelk_current_bonus", "4"},
        {"p_zelk_trn_rbonus", "1"},
        {"p_zelk_trn_cashpay", "0"},
        {"p_zelk_acc_trn_comment", "\"Заправка\""},
        {"p_odometr", "12345"},
        {"p_rfid_num", "99"},
        {"p_error_txt", "null"}}},
      {"set_oil_request_result",
       {{"p_oil_request_id", "13"},
        {"p_request_state_id", "2"},
        {"p_cancel_cause_id", "1"},
        {"p_date_begin", "\"2012-07-06T00:00:00\""},
        {"p_date_end", "\"2012-07-07T00:00:00\""},
        {"p_date_of_answer", "\"2012-07-08T09:10:11\""},
        {"p_guid", "\"OIL-1\""}}},
      {"set_confirm_oil_request", {{"p_oil_request_id", "23"}}},
      {"set_confirm_change_holder", {{"p_ch_card_holder_req_id", "24"}}},
      {"set_confirm_lost_card", {{"p_lost_card_req_id", "25"}}},
      {"ibs_clear", {{"p_trn_quid", "\"G1\""}}},
      {"add_ibs",
       {{"p_ibs_quid", "\"I1\""},
        {"p_guid_139", "\"G1\""},
        {"p_gdscode", "\"C1\""},
        {"p_gdsname", "\"Масло\""},
        {"p_amount", "2"},
        {"p_price", "350.5"}}},
      {"infoclientdata_client_mifare",
       {{"p_client_web_id", "$C"},
        {"p_mifare_card_num", "\"M2\""},
        {"p_mifare_serial_num", "\"S2\""},
        {"p_mifare_days", "\"0000011\""},
        {"p_mifare_time_from", "0"},
        {"p_mifare_time_to", "1439"},
        {"p_petroltank", "40"},
        {"p_vehicle_name", "\"Volvo\""},
        {"p_vehicle_number", "\"B456\""}}},
  };
  // A reference to the static table, which lives until the program ends.
  return calls;
}

// Separator line that the extended log writes around its blocks.
const char kSep[] = "-----------------------";

// The six lines logged around each clear_date_on_client call. ClearLines(4), for example, holds "
// ClientDataType = 4". The client stays as "$C" so that Resolve can fill it in.
std::vector<std::string> ClearLines(int dataType) {
  return {kSep,
          "    ClearDataOnClient begin",
          "    ClientWebID = $C",
          "    ClientDataType = " + std::to_string(dataType),
          "    ClearDataOnClient end",
          kSep};
}

// The extended lines of the client's sub-lists, after its own dump.
std::vector<std::string> EveryListLines() {
  // The Holders and ADClientParams blocks come first, as their procedure calls do. List begin and
  // end lines are indented three spaces, fields four. ADClientParams keeps the birthday in its
  // input form.
  std::vector<std::string> out = {kSep,
                                  "   HoldersList begin",
                                  "    HolderName = Иванов Иван",
                                  "   HoldersList end",  //
                                  kSep,
                                  "   ADClientParams begin",
                                  "    Birthday = 05-06-1980 00:00:00",
                                  "    Sex = M",
                                  "   ADClientParams end"};
  // Appends a block in order. The parameter is taken by value so that brace lists can be passed
  // straight in.
  auto add = [&](std::vector<std::string> more) {
    out.insert(out.end(), more.begin(), more.end());
  };
  // The Accounts clear block comes before the account node, just as its clear_date_on_client call
  // comes before infoclientdata_account.
  add(ClearLines(4));
  // Node blocks put a separator right after their begin line, while result and confirmation lists
  // do not. Numbers are logged with a decimal point, just as they are sent.
  add({kSep, "   AccountsListNode begin", kSep, "    ClientWebID = $C", "    ServicePetrolID = 3",
       "    Balance = 100.5", "    DayLimInfoBarrier = 10", "    DayLimAlarmBarrier = 5",
       "    MonthlyLimInfoBarrier = 300", "    MonthlyLimAlarmBarrier = 150",
       "    TimeCredit = 2.25", "   AccountsListNode end"});
  // Dates in the log keep the input form dd-mm-yyyy, while the procedure receives them as ISO
  // text.
  add({kSep, "   DrResultList begin", "    ID = 11", "    StateID = 2", "    CancelCauseID = 3",
       "    DateBegin = 01-02-2010 10:20:30", "    DateEnd = 28-02-2010 23:59:59",
       "    GroupID = 4", "    IdInGroup = 5", "    Price = 12.5",
       "    DateOfAnswer = 02-02-2010 08:00:00", "   DrResultList end"});
  // The log shows the raw element name "DR21", while set_confirm_dr_request receives only 21.
  add({kSep, "   ConfirmDrList begin", "    ID = DR21", "   ConfirmDrList end"});
  add({kSep, "   DdResultList begin", "    ID = 12", "    StateID = 1", "    CancelCauseID = 6",
       "    DateBegin = 03-03-2011 01:02:03", "    DateEnd = 04-03-2011 00:00:00",
       "    GroupID = 7", "    IdInGroup = 8", "    Price = 3.75",
       "    DateOfAnswer = 05-03-2011 12:00:00", "   DdResultList end"});
  add({kSep, "   ConfirmDdList begin", "    ID = DD22", "   ConfirmDdList end"});
  // Three clear blocks with 1, 2 and 3, though the Cards element carries DataType 1, matching the
  // three clear calls expected before the card.
  add(ClearLines(1));
  add(ClearLines(2));
  add(ClearLines(3));
  // The purse and the card's Mifare blocks are nested inside the card node, before "CardsListNode
  // end", with their fields indented six spaces. The parent card's number is repeated in each.
  add({kSep,
       "   CardsListNode begin",
       kSep,
       "    ClientWebID = $C",
       "    CardNumber = 7001",
       "    State = 1",
       "    Holder = Петров",
       "    BonusExists = 1",
       "    BonusSize = 1.5",
       "    BonusQuota = 2",
       "    LnrTypeID = 3",
       "    CurrentBonus = 4.5",
       "    MaxBonus = 100",
       "    OldBonus = 0",
       "    DiscontPercent = 2.5",
       "    ExpiryDate = 31-12-2012 23:59:59",
       "    MaxConsumption = 60",
       "    PetrolTank = 70",
       "    AdBonus = 1",
       "    AdBeginOfPeriod = 01-01-2010 00:00:00",
       kSep,
       "   PursesListNode begin",
       kSep,
       "      EmitentWebID = $E",
       "      CardNumber = 7001",
       "      ServicePetrolID = 3",
       "      Balance = 50.5",
       "      BalanceQuota = 10",
       "      Quota = 100",
       "      QuotaType = 1",
       "      QuotaKind = 2",
       "      SchemaNumber = 9",
       "   PursesListNode end",
       kSep,
       "   MifareOnCardListNode begin",
       kSep,
       "      CardNumber = 7001",
       "      MifareCardNum = M1",
       "      MifareSerialNum = S1",
       "      Schedule = 1111100",
       "      TimeFrom = 480",
       "      TimeTo = 1200",
       "      PetrolTank = 55",
       "      VehicleName = Газель",
       "      VehicleNumber = А123ВС",
       "   MifareOnCardListNode end",
       "   CardsListNode end"});
  // The transaction block has no line for Pos_Delta_Price or Pos_Delta_Cost, although the
  // procedure receives both values.
  add({kSep,
       "   TrnListNode begin",
       kSep,
       "    EmitentWebIDOwner = $E",
       "    EmitentPetrolNumOwner = 7",
       "    FilialPetrolNumOwner = 1",
       "    ClientWebID = $C",
       "    TrnGuid = G1",
       "    EmitentPetrolNum = 8",
       "    PosPetrolID = 15",
       "    TerminalID = 2",
       "    CardNumber = 7001",
       "    DateOf = 03-02-2010 11:12:13",
       "    ServicePetrolID = 3",
       "    CurrencyPetrolID = 1",
       "    Amount = 20.5",
       "    CostOnPos = 410",
       "    CostClient = 400",
       "    PriceOnPos = 20",
       "    PriceClient = 19.5",
       "    DeltaPrice = 0.5",
       "    DeltaCost = 10",
       "    SchemaNumber = 9",
       "    TrnNumber = 77",
       "    DiscountValue = 10",
       "    DiscountType = 1",
       "    TrnBonus = 2",
       "    CurrentBonus = 4",
       "    TrnRBonus = 1",
       "    TrnCashPay = 0",
       "    AccTrnComment = Заправка",
       "    Odometer = 12345",
       "    RfidNum = 99",
       "   TrnListNode end"});
  // The RCLReqs items are logged as OilResultList, with their GUID shown as OilGuid.
  add({kSep, "   OilResultList begin", "    ID = 13", "    StateID = 2", "    CancelCauseID = 1",
       "    DateBegin = 06-07-2012 00:00:00", "    DateEnd = 07-07-2012 00:00:00",
       "    DateOfAnswer = 08-07-2012 09:10:11", "    OilGuid = OIL-1", "   OilResultList end"});
  // As with DR and DD, the oil, holder-change and lost-card confirmations log the full element
  // name, prefix included.
  add({kSep, "   ConfirmOilList begin", "    ID = RCL23", "   ConfirmOilList end"});
  add({kSep, "   ConfirmChHolderList begin", "    ID = CHHLD24", "   ConfirmChHolderList end"});
  add({kSep, "   ConfirmBlockCardList begin", "    ID = LOSTCR25", "   ConfirmBlockCardList end"});
  // The IBS block logs only the item; the ibs_clear call before it has no lines of its own.
  add({kSep, "   IbsTrnListNode begin", kSep, "    IbsGuid = I1", "    ParentTrnGuid = G1",
       "    GdsCode = C1", "    GdsName = Масло", "    Amount = 2", "    Price = 350.5",
       "   IbsTrnListNode end"});
  // In the client-level Mifare block, the CardNumber line holds the client's web identifier, not a
  // card number.
  add({kSep, "   MifareOnClientList begin", "      CardNumber = $C", "      MifareCardNum = M2",
       "      MifareSerialNum = S2", "      Schedule = 0000011", "      TimeFrom = 0",
       "      TimeTo = 1439", "      PetrolTank = 40", "      VehicleName = Volvo",
       "      VehicleNumber = B456", "   MifareOnClientList end"});
  // The closing line of the client data. LinesAfter in the second test includes it, so it ends the
  // expected list.
  out.push_back("ClientData end");
  return out;
}

using SubLists = SubListTest;

// Runs one client carrying every sub-list and checks each recorded call, its procedure and its
// full parameter set, against EveryListCalls.
TEST_F(SubLists, EveryListReachesItsProcedureInOrderWithItsValues) {
  // The tests treat an empty result from Run as a run with no error.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, kEveryList))), "");
  ASSERT_EQ(ClientIds(), (std::vector<std::string>{"1"}));
  // The identifiers are read after the run, because the placeholders must take the values assigned
  // in this run.
  const std::string client = WebIdOf(1);
  const std::string emitent = EmitentWebId();

  const std::vector<Call> calls = Calls();
  const auto& expected = EveryListCalls();
  // Asserting the size first keeps the indexed loop below within calls.
  ASSERT_EQ(calls.size(), expected.size() + 3);  // header, client row ... last update
  EXPECT_EQ(calls.front().proc, "ins_emitent_owner_data");
  EXPECT_EQ(calls[1].proc, "clientdata_update");
  EXPECT_EQ(calls.back().proc, "set_last_update");
  // Expected entry i matches recorded call i + 2, past the emitent header and the client row.
  for (size_t i = 0; i < expected.size(); ++i) {
    const Call& got = calls[i + 2];
    // Each failure message names the entry's index and procedure, so a shifted call is easy to
    // find.
    SCOPED_TRACE(std::to_string(i) + " " + expected[i].proc);
    EXPECT_EQ(got.proc, expected[i].proc);
    // Both sides are compared as name-to-value maps, so a missing, extra or differing parameter
    // fails, but parameter order does not.
    std::map<std::string, std::string> want;
    for (const auto& [name, value] : expected[i].params)
      want[name] = Resolve(value, client, emitent);
    EXPECT_EQ(got.params, want);
  }
}

// Checks the extended lines that the sub-lists write after the client's own dump, and that the
// always-written lines stay the same four.
TEST_F(SubLists, TheExtendedLogShowsEveryListAndItem) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(1, kEveryList))), "");
  const std::string client = WebIdOf(1);
  const std::string emitent = EmitentWebId();
  std::vector<std::string> expected = EveryListLines();
  // Every "$C" and "$E" in the expected lines is replaced with this run's identifiers.
  for (auto& line : expected) line = Resolve(line, client, emitent);
  // Takes the lines after the client dump's last field up to "ClientData end", that end line
  // included.
  EXPECT_EQ(LinesAfter("SignMonthlyLimitIndivid = 0", "ClientData end"), expected);
  // None of them is written when extended logging is off.
  for (const auto& l : lines) {
    // Only extended lines are checked here: "ClientData end" must come solely as an always-written
    // line.
    if (l.always) continue;
    EXPECT_NE(l.text, "ClientData end");
  }
  // With one client and no error, exactly these four lines are written whatever the logging level.
  EXPECT_EQ(Texts(true), (std::vector<std::string>{"EmitentWebID = " + emitent, "ClientData begin",
                                                   "ClientData end", "Set date of last update"}));
}

// Client 2 fails in one sub-list; clients 1 and 3 are written around it.
TEST_F(SubLists, AFailingItemRollsBackItsWholeClient) {
  // One failing sub-list for client 2: its XML, the expected error text, and the extended end line
  // that must never appear.
  struct Case {
    const char* name;
    std::string list;     // client 2's failing list
    std::string error;    // the error's message
    std::string endLine;  // the failing list's end line, which is not reached
    // When empty, the error comes from reading the input itself. Otherwise the callback sets a
    // fault on a procedure before the run. Cases named "result code" pass a nonzero code; cases
    // named "raises" pass 0 and an empty third argument.
    std::function<void(SubListTest&)> fault = nullptr;
  };
  // Input errors take these forms: a missing attribute or value, a decimal point where a comma is
  // needed, and a name whose numeric part is not an integer. Some lists put a valid item before
  // the bad one (DR1, the first card, the first IBS), so items already written in that list are
  // rolled back as well.
  const std::vector<Case> cases = {
      {"holder result code", "<Holders><Holder>two</Holder></Holders>", "holder refused",
       "   HoldersList end",
       [](SubListTest& t) { t.Fault("infoclientdata_holder", 1, "holder refused"); }},
      {"personal parameters without Ad_sex", "<ADClientsParams Ad_birth=\"\"/>",
       "Value \"Ad_sex\" not found in element \"ADClientsParams\"", "   ADClientParams end"},
      {"accounts without DataType", "<Accounts><Account/></Accounts>",
       "Attribute \"DataType\" not found in element \"Accounts\"", "   AccountsListNode end"},
      {"account balance with a decimal point",
       "<Accounts DataType=\"1\"><Account ServiceID=\"1\" Balance=\"12.5\"/></Accounts>",
       "'12.5' is not a valid floating point value", "   AccountsListNode end"},
      {"account result code",
       "<Accounts DataType=\"1\"><Account ServiceID=\"1\" Balance=\"1\" DLInformBarrier=\"1\" "
       "DLAlarmBarrier=\"1\" MLInformBarrier=\"1\" MLAlarmBarrier=\"1\"/></Accounts>",
       "account refused", "   AccountsListNode end",
       [](SubListTest& t) { t.Fault("infoclientdata_account", 2, "account refused"); }},
      {"DR result raises", "<DRReqs><DRReq DR_Request_ID=\"5\"/></DRReqs>", "dr refused",
       "   DrResultList end",
       [](SubListTest& t) { t.Fault("set_dr_request_result", 0, {}, "dr refused"); }},
      {"DR confirmation without a number", "<ConfDRReqs><DR1/><DR/></ConfDRReqs>",
       "'' is not a valid integer value", "   ConfirmDrList end"},
      {"DD result raises", "<DDReqs><DDReq DD_Request_ID=\"5\"/></DDReqs>", "dd refused",
       "   DdResultList end",
       [](SubListTest& t) { t.Fault("set_dd_request_result", 0, {}, "dd refused"); }},
      {"DD confirmation no integer", "<ConfDDReqs><DDx1/></ConfDDReqs>",
       "'x1' is not a valid integer value", "   ConfirmDdList end"},
      {"purse without Quota_Kind",
       "<Cards DataType=\"1\"><Card Num=\"1\"/><Card Num=\"2\"><Purse ServiceID=\"1\" "
       "Balance=\"1\" BalanceQuota=\"1\" Quota=\"1\" Quota_Type=\"1\"/></Card></Cards>",
       "Value \"Quota_Kind\" not found in element \"Purse\"", "   CardsListNode end"},
      {"Mifare of a card without MifDays",
       "<Cards DataType=\"1\"><Card Num=\"1\"><Mifare MifCrdNum=\"1\" MifCrdSerialNum=\"2\"/>"
       "</Card></Cards>",
       "Value \"MifDays\" not found in element \"Mifare\"", "   CardsListNode end"},
      {"card raises", "<Cards DataType=\"1\"><Card Num=\"1\"/></Cards>", "card refused",
       "   CardsListNode end",
       [](SubListTest& t) { t.Fault("infoclientdata_card", 0, {}, "card refused"); }},
      {"transaction amount with a decimal point",
       "<TRNs><TRN Trn_GUID=\"g\" EmitentID=\"1\" POSID=\"1\" TerminalID=\"1\" "
       "Card_Number=\"1\" Date_Of=\"\" ServiceID=\"1\" CurrencyID=\"1\" Amount=\"2.5\"/></TRNs>",
       "'2.5' is not a valid floating point value", "   TrnListNode end"},
      {"transaction result code",
       "<TRNs><TRN Trn_GUID=\"g\" EmitentID=\"1\" POSID=\"1\" TerminalID=\"1\" Card_Number=\"1\" "
       "Date_Of=\"\" ServiceID=\"1\" CurrencyID=\"1\" Amount=\"1\" Cost_On_POS=\"1\" "
       "Cost_Client=\"1\" Price_On_POS=\"1\" Price_Client=\"1\" Delta_Price=\"1\" "
       "Delta_Cost=\"1\" Pos_Delta_Price=\"1\" Pos_Delta_Cost=\"1\" Trn_Number=\"1\" "
       "Discount_Value=\"1\"/></TRNs>",
       "trn refused", "   TrnListNode end",
       [](SubListTest& t) { t.Fault("infoclientdata_trn", 3, "trn refused"); }},
      {"oil result raises", "<RCLReqs><RCLReq/></RCLReqs>", "oil refused", "   OilResultList end",
       [](SubListTest& t) { t.Fault("set_oil_request_result", 0, {}, "oil refused"); }},
      {"oil confirmation name too short", "<ConfRCLReqs><RC/></ConfRCLReqs>",
       "'' is not a valid integer value", "   ConfirmOilList end"},
      {"holder-change confirmation no integer", "<ConfChHolderReqs><CHHLD7a/></ConfChHolderReqs>",
       "'7a' is not a valid integer value", "   ConfirmChHolderList end"},
      {"lost-card confirmation no integer", "<ConfLostCardReqs><LOSTCR/></ConfLostCardReqs>",
       "'' is not a valid integer value", "   ConfirmBlockCardList end"},
      {"IBS line without IBSPrice",
       "<IBSs><IBS IBSGUID=\"a\" IBS139GUID=\"p\" IBSGdsCode=\"c\" IBSGdsName=\"n\" "
       "IBSAmount=\"1\" IBSPrice=\"1\"/><IBS IBSGUID=\"b\" IBS139GUID=\"p\" IBSGdsCode=\"c\" "
       "IBSGdsName=\"n\" IBSAmount=\"1\"/></IBSs>",
       "Value \"IBSPrice\" not found in element \"IBS\"", "   IbsTrnListNode end"},
      {"client Mifare without MifTimeTo",
       "<ClientMifare><Mifare MifCrdNum=\"1\" MifCrdSerialNum=\"2\" MifDays=\"3\" "
       "MifTimeFrom=\"4\"/></ClientMifare>",
       "Value \"MifTimeTo\" not found in element \"Mifare\"", "   MifareOnClientList end"},
  };
  // Each case starts again from empty tables and an empty log, so a fault or row left by an
  // earlier case cannot leak into it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting the faults keeps the previous case's procedure fault from firing in this run.
    db->Exec(
        "DELETE FROM zelk_test.faults; DELETE FROM zelk_test.call_log; "
        "DELETE FROM zelk.clients");
    // Clears the captured log so that Texts and Logged see this run only.
    lines.clear();
    // The good clients carry a list that every case leaves working; client 2 writes its
    // holders, its DR results and then its failing list.
    const bool holdersFail = c.list.rfind("<Holders>", 0) == 0;
    // When Holders is the failing list, its fault sits on infoclientdata_holder. The good clients
    // therefore carry a DR confirmation instead, so that fault does not hit clients 1 and 3.
    const std::string good =
        holdersFail ? "<ConfDRReqs><DR1/></ConfDRReqs>" : "<Holders><Holder>ok</Holder></Holders>";
    // Client 2 gets a working holder before its failing list, except when holders are what fails.
    const std::string earlier = holdersFail ? "" : "<Holders><Holder>two</Holder></Holders>";
    // The fault is set after the tables are cleared, so the deletion does not remove it.
    if (c.fault) c.fault(*this);
    ASSERT_EQ(Run(ClientDataFile(ClientElement(1, good) + ClientElement(2, earlier + c.list) +
                                 ClientElement(3, good))),
              "");
    // Client 2's row is gone after rollback, while clients 1 and 3 remain.
    EXPECT_EQ(ClientIds(), (std::vector<std::string>{"1", "3"}));
    // The calls of a rolled-back client leave no trace in the call log.
    const std::string goodProc = holdersFail ? "set_confirm_dr_request" : "infoclientdata_holder";
    EXPECT_EQ(Procs(),
              (std::vector<std::string>{"ins_emitent_owner_data", "clientdata_update", goodProc,
                                        "clientdata_update", goodProc, "set_last_update"}));
    const auto always = Texts(true);
    // Six always-written lines: the two error lines for client 2 sit at indexes 2 and 3, right
    // before "ClientData end".
    ASSERT_EQ(always.size(), 6u);
    // Client 2's row had been written: the line names the identifier that call returned.
    EXPECT_NE(always[2], "Error: ClientWebID = 0");
    EXPECT_NE(always[2], "Error: ClientWebID = " + WebIdOf(1));
    EXPECT_EQ(always[2].rfind("Error: ClientWebID = ", 0), 0u);
    // The message must match exactly: a parse error's text, or the error text set on the
    // procedure.
    EXPECT_EQ(always[3], "Error: " + c.error);
    EXPECT_EQ(always[4], "ClientData end");
    // The failing list stopped before its end line (the good clients do not carry it).
    EXPECT_FALSE(Logged(c.endLine));
  }
}

}  // namespace
}  // namespace zelk::test
