// Holders, personal parameters, accounts, cards with their purses and Mifare cards, and the
// client's own Mifare cards: which nodes are items, lenient and strict values, the NULL rule of
// cards, the order of a card's rows, and what the clears leave stored.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "sublists_fixture.h"

namespace zelk::test {
namespace {

using ParamMap = std::map<std::string, std::string>;

// A card's parameters when only its number is given.
ParamMap CardWithOnlyNum(const std::string& client, const std::string& num) {
  // Every card call carries these seventeen parameters. With only Num given, the state, bonus
  // flags and quotas fall back to 0, the holder to an empty string and the rest to NULL; each test
  // patches the values its card sets.
  return {{"p_client_web_id", client},      {"p_zelk_card_num", num},
          {"p_zelk_card_state", "0"},       {"p_zelk_card_holder", "\"\""},
          {"p_zelk_bonus_exists", "0"},     {"p_zelk_bonus_size", "0"},
          {"p_zelk_bonus_quota", "0"},      {"p_zelk_lnr_types_id", "null"},
          {"p_zelk_current_bonus", "null"}, {"p_zelk_max_bonus", "null"},
          {"p_zelk_old_bonus", "null"},     {"p_zelk_discont_percent", "null"},
          {"p_zelk_expiry_date", "null"},   {"p_max_consumption", "null"},
          {"p_petroltank", "null"},         {"p_ad_bonus", "null"},
          {"p_ad_begin_of_period", "null"}};
}

// Each purse attribute has its own value from 1 to 6, so each purse parameter can be matched to
// its attribute. ServiceID is left out so that every purse sets its own.
const char kPurse[] =
    "Balance=\"1\" BalanceQuota=\"2\" Quota=\"3\" Quota_Type=\"4\" Quota_Kind=\"5\" "
    "Schema_Number=\"6\"";
// MifCrdNum is left out here, so each Mifare element names its own card number.
const char kMifare[] =
    "MifCrdSerialNum=\"s\" MifDays=\"d\" MifTimeFrom=\"1\" MifTimeTo=\"2\" MifPetrolTank=\"3\" "
    "MifVehicleName=\"n\" MifVehicleNumber=\"v\"";

using Cards = SubListTest;

// Only elements named exactly Holder are items: the lower-case holder is skipped, an empty Holder
// gives an empty name, the entity is resolved, and the character reference comes out as ?.
TEST_F(Cards, HoldersAreTheExactlyNamedItemsWithTheirText) {
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1,
                                       "<HOLDERS><Holder>Анна &amp; Co</Holder><Holder/>"
                                       "<holder>C</holder><Holder>&#937;</Holder></HOLDERS>"))),
      "");
  std::vector<std::string> names;
  for (const auto& call : Calls("infoclientdata_holder")) {
    EXPECT_EQ(call["p_client_web_id"], WebIdOf(1));
    names.push_back(call["p_zelk_holder_name"]);
  }
  // Four elements give three names, each passed to the routine as a quoted JSON string.
  EXPECT_EQ(names, (std::vector<std::string>{"\"Анна & Co\"", "\"\"", "\"?\""}));
  // The extended log lists the same three names unquoted, followed by the closing line that
  // LinesAfter includes.
  EXPECT_EQ(LinesAfter("   HoldersList begin", "   HoldersList end"),
            (std::vector<std::string>{"    HolderName = Анна & Co", "    HolderName = ",
                                      "    HolderName = ?", "   HoldersList end"}));
}

// Both clients give the same two values, once as attributes and once as child elements. Unlike
// holders, the list element and value names match whatever their case.
TEST_F(Cards, PersonalParametersFromAttributesOrElements) {
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1, "<ADClientsParams Ad_birth=\"\" Ad_sex=\"F\"/>") +
                         ClientElement(2,
                                       "<adclientsparams><AD_BIRTH>31-12-1999 23:59:59</AD_BIRTH>"
                                       "<Ad_sex>M</Ad_sex></adclientsparams>"))),
      "");
  const auto calls = Calls("set_ad_client_params");
  ASSERT_EQ(calls.size(), 2u);
  // An empty birth attribute becomes NULL, while the dd-mm-yyyy hh:mm:ss text of client 2 reaches
  // the call as ISO text.
  EXPECT_EQ(calls[0].params,
            (ParamMap{{"p_client_web_id", WebIdOf(1)}, {"p_birth", "null"}, {"p_sex", "\"F\""}}));
  EXPECT_EQ(calls[1].params, (ParamMap{{"p_client_web_id", WebIdOf(2)},
                                       {"p_birth", "\"1999-12-31T23:59:59\""},
                                       {"p_sex", "\"M\""}}));
  // Only client 1's block is compared, because LinesAfter stops at the first end line; its empty
  // birth is logged as an empty value.
  EXPECT_EQ(LinesAfter("   ADClientParams begin", "   ADClientParams end"),
            (std::vector<std::string>{"    Birthday = ", "    Sex = F", "   ADClientParams end"}));
}

// There are three Account nodes, but the lower-case account is not an item, which leaves two
// calls.
TEST_F(Cards, AccountsReadStrictValuesFromAttributesOrElements) {
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(
          1,
          // DataTypeTotal differs from the count of elements: no clear, the items are written.
          "<Accounts DataType=\"2\" DataTypeTotal=\"5\">"
          "<Account ServiceID=\"1\" Balance=\"12,5\" DLInformBarrier=\"-1\" DLAlarmBarrier=\"0\" "
          "MLInformBarrier=\"1E3\" MLAlarmBarrier=\"0,001\"/>"
          "<Account><serviceid>2</serviceid><Balance>7</Balance><DLInformBarrier>1"
          "</DLInformBarrier><DLAlarmBarrier>2</DLAlarmBarrier><MLInformBarrier>3"
          "</MLInformBarrier><MLAlarmBarrier>4</MLAlarmBarrier><TimeCredit>x</TimeCredit>"
          "</Account><account ServiceID=\"9\"/></Accounts>"))),
      "");
  EXPECT_TRUE(Calls("clear_date_on_client").empty());
  const auto calls = Calls("infoclientdata_account");
  ASSERT_EQ(calls.size(), 2u);
  const std::string client = WebIdOf(1);
  const std::string emitent = EmitentWebId();
  // Numbers accept a decimal comma or point and an exponent: 12,5 gives 12.5, 1E3 gives 1000 and
  // 0,001 gives 0.001. A missing TimeCredit gives 0, and p_error_txt is NULL.
  EXPECT_EQ(calls[0].params, (ParamMap{{"p_emitent_web_id", emitent},
                                       {"p_client_web_id", client},
                                       {"p_zelk_service_petrol_id", "1"},
                                       {"p_zelk_balance", "12.5"},
                                       {"p_zelk_dl_inf_barrier", "-1"},  // always set
                                       {"p_zelk_dl_alrm_barrier", "0"},
                                       {"p_zelk_ml_inf_barrier", "1000"},
                                       {"p_zelk_ml_alrm_barrier", "0.001"},
                                       {"p_zelk_time_credit", "0"},
                                       {"p_error_txt", "null"}}));
  EXPECT_EQ(calls[1]["p_zelk_service_petrol_id"], "2");
  EXPECT_EQ(calls[1]["p_zelk_balance"], "7");
  EXPECT_EQ(calls[1]["p_zelk_ml_alrm_barrier"], "4");
  EXPECT_EQ(calls[1]["p_zelk_time_credit"], "0");  // no number: the default
  // Both accounts were stored as well as called.
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.accounts"), "2");
  // The log writes the parsed value, not the source text: 1E3 is logged as 1000.
  EXPECT_TRUE(Logged("    DayLimInfoBarrier = -1"));
  EXPECT_TRUE(Logged("    MonthlyLimInfoBarrier = 1000"));
  EXPECT_TRUE(Logged("    MonthlyLimAlarmBarrier = 0.001"));
}

// Card values are read from attributes only, and an unreadable value falls back to its default
// instead of failing. The lower-case card E is not an item, which leaves four calls for A to D.
TEST_F(Cards, CardValuesAreLenientAttributesAndMinusOneIsNull) {
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(
          1,
          "<Cards DataType=\"1\">"
          "<Card Num=\"A\" State=\"2\" CardHolder=\"&#937;\" Lnr_Type=\"4\" Current_Bonus=\"1\" "
          "Max_Bonus=\"2\" Old_Bonus=\"3\" Discont_Percent=\"4\" Expiry_Date=\"31-12-2010 "
          "23:59:59\" Max_Consumption=\"5\" PetrolTank=\"6\" Ad_bonus=\"7\" "
          "Ad_begin_of_period=\"01-01-2010\"/>"
          "<Card Num=\"B\"/>"
          "<Card Num=\"C\" Max_Bonus=\"-1\" Old_Bonus=\"abc\" Lnr_Type=\"-1\" State=\"x\" "
          "BonusSize=\"1.5\" Expiry_Date=\"\" Bonus_Exists=\"-1\" Current_Bonus=\"-1,0\"/>"
          "<Card Num=\"D\"><State>5</State><Max_Bonus>9</Max_Bonus></Card>"
          "<card Num=\"E\"/></Cards>"))),
      "");
  const std::string client = WebIdOf(1);
  const auto calls = Calls("infoclientdata_card");
  ASSERT_EQ(calls.size(), 4u);
  // Card A sets every value. Its dd-mm-yyyy dates reach the call as ISO text, and a date given
  // without a time is set to midnight.
  ParamMap a = CardWithOnlyNum(client, "\"A\"");
  a["p_zelk_card_state"] = "2";
  a["p_zelk_card_holder"] = "\"?\"";
  a["p_zelk_lnr_types_id"] = "4";
  a["p_zelk_current_bonus"] = "1";
  a["p_zelk_max_bonus"] = "2";
  a["p_zelk_old_bonus"] = "3";
  a["p_zelk_discont_percent"] = "4";
  a["p_zelk_expiry_date"] = "\"2010-12-31T23:59:59\"";
  a["p_max_consumption"] = "5";
  a["p_petroltank"] = "6";
  a["p_ad_bonus"] = "7";
  a["p_ad_begin_of_period"] = "\"2010-01-01T00:00:00\"";
  EXPECT_EQ(calls[0].params, a);
  // Nothing of card A is carried over to B.
  EXPECT_EQ(calls[1].params, CardWithOnlyNum(client, "\"B\""));
  // For card C, -1 and -1,0 on the nullable values and the empty Expiry_Date give NULL. abc and x
  // give the defaults, and BonusSize 1.5 still yields 0.
  ParamMap c = CardWithOnlyNum(client, "\"C\"");
  c["p_zelk_bonus_exists"] = "-1";  // not one of the values that -1 leaves NULL
  EXPECT_EQ(calls[2].params, c);
  // Child elements are not card values.
  EXPECT_EQ(calls[3].params, CardWithOnlyNum(client, "\"D\""));

  // Card A's log lists its dates in their source form and shows the defaults of 0 for the bonus
  // values it does not set.
  EXPECT_EQ(LinesAfter("   CardsListNode begin", "    AdBeginOfPeriod = 01-01-2010"),
            (std::vector<std::string>{
                "-----------------------", "    ClientWebID = " + client, "    CardNumber = A",
                "    State = 2", "    Holder = ?", "    BonusExists = 0", "    BonusSize = 0",
                "    BonusQuota = 0", "    LnrTypeID = 4", "    CurrentBonus = 1",
                "    MaxBonus = 2", "    OldBonus = 3", "    DiscontPercent = 4",
                "    ExpiryDate = 31-12-2010 23:59:59", "    MaxConsumption = 5",
                "    PetrolTank = 6", "    AdBonus = 7", "    AdBeginOfPeriod = 01-01-2010"}));
  // -1 is logged where the call passes NULL.
  EXPECT_TRUE(Logged("    MaxBonus = -1"));
}

// The Mifare element comes before the purses in the file, but its row follows them. The lower-case
// purse is skipped, and a card without Num is still written, with an empty number.
TEST_F(Cards, EachCardIsFollowedByItsPursesAndThenItsMifareCards) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1, std::string("<Cards DataType=\"2\">") +  //
                       "<Card Num=\"A\" Ad_begin_of_period=\"x\"><Mifare MifCrdNum=\"MA\" " +
                       kMifare + "/><Purse ServiceID=\"1\" " + kPurse +
                       "/><Purse ServiceID=\"2\" " + kPurse + "/><purse ServiceID=\"3\" " + kPurse +
                       "/></Card>"
                       "<Card><Purse ServiceID=\"4\" " +
                       kPurse +
                       "/></Card>"
                       "<Card Num=\"C\"/></Cards>"))),
            "");
  std::vector<std::string> seen;
  for (const auto& call : Calls()) {
    if (call.proc == "infoclientdata_card") seen.push_back("card " + call["p_zelk_card_num"]);
    if (call.proc == "infoclientdata_purse")
      seen.push_back("purse " + call["p_zelk_card_num"] + " " + call["p_zelk_service_petrol_id"]);
    if (call.proc == "infoclientdata_mifare")
      seen.push_back("mifare " + call["p_zelk_card_num"] + " " + call["p_mifare_card_num"]);
    if (call.proc == "clear_date_on_client") seen.push_back("clear " + call["p_data_type"]);
  }
  // With DataType 2 and no DataTypeTotal, clears for data types 1 to 3 all run before the first
  // card. Each card's purses follow it, then its Mifare cards.
  EXPECT_EQ(seen, (std::vector<std::string>{"clear 1", "clear 2", "clear 3", "card \"A\"",
                                            "purse \"A\" 1", "purse \"A\" 2", "mifare \"A\" \"MA\"",
                                            "card \"\"", "purse \"\" 4", "card \"C\""}));
  const auto purses = Calls("infoclientdata_purse");
  ASSERT_FALSE(purses.empty());
  // The purse parameters carry the emitent and the card number, not the client. They take 1 to 6
  // from kPurse in order.
  EXPECT_EQ(purses[0].params, (ParamMap{{"p_emitent_web_id", EmitentWebId()},
                                        {"p_zelk_card_num", "\"A\""},
                                        {"p_zelk_service_petrol_id", "1"},
                                        {"p_zelk_balance", "1"},
                                        {"p_zelk_balance_quota", "2"},
                                        {"p_zelk_quota", "3"},
                                        {"p_zelk_quota_type", "4"},
                                        {"p_zelk_quota_kind", "5"},
                                        {"p_zelk_schema_number", "6"}}));
  // A card without purses or Mifare cards still shows both lists.
  EXPECT_EQ(LinesAfter("    AdBeginOfPeriod = ", "   CardsListNode end"),
            (std::vector<std::string>{"-----------------------",
                                      "   PursesListNode begin",
                                      "-----------------------",
                                      "      EmitentWebID = " + EmitentWebId(),
                                      "      CardNumber = ",
                                      "      ServicePetrolID = 4",
                                      "      Balance = 1",
                                      "      BalanceQuota = 2",
                                      "      Quota = 3",
                                      "      QuotaType = 4",
                                      "      QuotaKind = 5",
                                      "      SchemaNumber = 6",
                                      "   PursesListNode end",
                                      "-----------------------",
                                      "   MifareOnCardListNode begin",
                                      "   MifareOnCardListNode end",
                                      "-----------------------",
                                      "    ClientWebID = " + WebIdOf(1),
                                      "    CardNumber = C",
                                      "    State = 0",
                                      "    Holder = ",
                                      "    BonusExists = 0",
                                      "    BonusSize = 0",
                                      "    BonusQuota = 0",
                                      "    LnrTypeID = -1",
                                      "    CurrentBonus = -1",
                                      "    MaxBonus = -1",
                                      "    OldBonus = -1",
                                      "    DiscontPercent = -1",
                                      "    ExpiryDate = ",
                                      "    MaxConsumption = -1",
                                      "    PetrolTank = -1",
                                      "    AdBonus = -1",
                                      "    AdBeginOfPeriod = ",
                                      "-----------------------",
                                      "   PursesListNode begin",
                                      "   PursesListNode end",
                                      "-----------------------",
                                      "   MifareOnCardListNode begin",
                                      "   MifareOnCardListNode end",
                                      "   CardsListNode end"}));
}

// Four files run in turn against the same database, so what one Run stores is seen by the next.
TEST_F(Cards, AClearedCardListReplacesTheStoredCardsInTheClientsTransaction) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1, "<Cards DataType=\"1\"><Card Num=\"A\"/><Card Num=\"B\"/></Cards>"))),
            "");
  // DataType 1 with a complete list stores exactly its cards.
  ASSERT_EQ(Scalar("SELECT string_agg(card_num, ',' ORDER BY card_num) FROM zelk.cards"), "A,B");
  // A partial list (two of five) is written over the stored cards.
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1,
                                       "<Cards DataType=\"2\" DataTypeTotal=\"5\"><Card Num=\"C\"/>"
                                       "<Card Num=\"D\"/></Cards>"))),
      "");
  EXPECT_EQ(Scalar("SELECT string_agg(card_num, ',' ORDER BY card_num) FROM zelk.cards"),
            "A,B,C,D");
  // A whole list replaces them.
  ASSERT_EQ(
      Run(ClientDataFile(ClientElement(1, "<Cards DataType=\"1\"><Card Num=\"E\"/></Cards>"))), "");
  EXPECT_EQ(Scalar("SELECT string_agg(card_num, ',' ORDER BY card_num) FROM zelk.cards"), "E");
  // A whole list whose card fails leaves the stored cards as they were.
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1,
                "<Cards DataType=\"1\"><Card Num=\"F\"><Purse ServiceID=\"x\"/></Card>"
                "</Cards>"))),
            "");
  // The run still returns no error: the invalid ServiceID is only logged. Neither the clear nor
  // card F is kept, so E stays.
  EXPECT_EQ(Scalar("SELECT string_agg(card_num, ',' ORDER BY card_num) FROM zelk.cards"), "E");
  EXPECT_TRUE(Logged("Error: 'x' is not a valid integer value"));
}

// Values come from attributes and child elements alike, with MifVehicleNumber given as an element.
// The upper-case MIFARE element does not lead to a call.
TEST_F(Cards, TheClientsMifareCardsNameTheClient) {
  ASSERT_EQ(Run(ClientDataFile(ClientElement(
                1,
                "<ClientMifare><Mifare MifCrdNum=\"M1\" MifCrdSerialNum=\"S1\" MifDays=\"\" "
                "MifTimeFrom=\"-5\" MifTimeTo=\"2\" MifPetrolTank=\"3\" MifVehicleName=\"&#937;\">"
                "<MifVehicleNumber>Х 001</MifVehicleNumber></Mifare><MIFARE/></ClientMifare>"))),
            "");
  const std::string client = WebIdOf(1);
  const auto calls = Calls("infoclientdata_client_mifare");
  ASSERT_EQ(calls.size(), 1u);
  // The empty MifDays reaches the call as an empty string rather than NULL, unlike the empty dates
  // of cards.
  EXPECT_EQ(calls[0].params, (ParamMap{{"p_client_web_id", client},
                                       {"p_mifare_card_num", "\"M1\""},
                                       {"p_mifare_serial_num", "\"S1\""},
                                       {"p_mifare_days", "\"\""},
                                       {"p_mifare_time_from", "-5"},
                                       {"p_mifare_time_to", "2"},
                                       {"p_petroltank", "3"},
                                       {"p_vehicle_name", "\"?\""},
                                       {"p_vehicle_number", "\"Х 001\""}}));
  // The first log line of the block is labelled CardNumber but holds the client's web id.
  EXPECT_EQ(
      LinesAfter("   MifareOnClientList begin", "   MifareOnClientList end"),
      (std::vector<std::string>{
          "      CardNumber = " + client, "      MifareCardNum = M1", "      MifareSerialNum = S1",
          "      Schedule = ", "      TimeFrom = -5", "      TimeTo = 2", "      PetrolTank = 3",
          "      VehicleName = ?", "      VehicleNumber = Х 001", "   MifareOnClientList end"}));
  // The stored row is keyed by the client's web id.
  EXPECT_EQ(Scalar("SELECT client_id_web || ' ' || mifare_card_num FROM zelk.mifare_cards"),
            client + " M1");
}

}  // namespace
}  // namespace zelk::test
