// Reference data files against the reference database: the six lists with their log lines and
// calls, the read kinds of their records, a failing item rolling back its list while the next list
// runs, the points of sale made visible, prices as fixed-point amounts, and a lost session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "../datafiles/datafiles_fixture.h"
#include "import/uPackageManager.h"
#include "import/uParamsStorage.h"
#include "import/uProcessorInfoData.h"

namespace zelk::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The header attributes of the root, emitent 12 and filial 1, whose web id WebId reads back.
const char kRoot[] = "EmitentID=\"12\" FilialNum=\"1\"";
// The separator line logged after each list's begin and end lines.
const char kSep[] = "-----------------------";

// Wraps body in an InfoData root that carries the header attributes, kRoot unless another root is
// given, and makes it a document through Cp1251Document.
std::string Doc(const std::string& body, const std::string& root = kRoot) {
  return Cp1251Document("<InfoData " + root + ">" + body + "</InfoData>");
}

const char kService[] =
    "<Service ID=\"1\" Name=\"АИ-92\" Unit=\"л\" Active=\"1\" IsCurrency=\"0\"/>";
const char kEmitent[] = "<Emitent ID=\"15\" FilialNum=\"2\" Name=\"Fuel South\" IsActive=\"1\"/>";
const char kPos[] =
    "<POS EmitentID=\"12\" FilialNum=\"1\" POS_Number=\"501\" Name=\"АЗС 1\" "
    "Address=\"Main st. 1\"/>";
// The price is written with a decimal comma, "52,5", and is logged and stored as 52.5.
const char kPrice[] =
    "<POSPrice POS_Number=\"501\" TrmNumber=\"2\" ServiceID=\"1\" Price_On_POS=\"52,5\" "
    "PosPriceStartDate=\"01-02-2024 00:00:00\" PosPriceStatus=\"1\"/>";

// One price record of point of sale 501 for the given service; the price text goes in as given, so
// comma and point forms can both be tried.
std::string Price(const std::string& price, int service = 1) {
  return "<POSPrice POS_Number=\"501\" TrmNumber=\"2\" ServiceID=\"" + std::to_string(service) +
         "\" Price_On_POS=\"" + price +
         "\" PosPriceStartDate=\"01-02-2024 00:00:00\" PosPriceStatus=\"1\"/>";
}

class InfoData : public DataFileTest {
 protected:
  // Runs a reference data file; returns the error that left Execute, empty when none did.
  std::string Run(const std::string& bytes) {
    // RunFile writes the bytes as info.xml and runs them through the processor made by
    // TClientInfoFactory.
    return RunFile<TClientInfoFactory>("info.xml", bytes);
  }
  std::string WebId() {
    return Scalar(
        "SELECT emitent_id_web FROM zelk.emitents WHERE emitent_num_owner = 12 AND "
        "filial_num_owner = 1");
  }
  // The procedures called (without package), in order.
  std::vector<std::string> Procs() {
    std::vector<std::string> out;
    // Drops everything up to the first dot, so "zelk_exp_utils.set_ad_params" becomes
    // "set_ad_params".
    for (const auto& c : Calls()) out.push_back(c.proc.substr(c.proc.find('.') + 1));
    return out;
  }
};

// Every list with one item: the calls in order, every log line, and what the database keeps.
TEST_F(InfoData, SixListsInOrderWithTheirLinesAndCalls) {
  // The lists are written in the reverse of the order they are processed in, so the calls below
  // show the processor's fixed order, services first and RFID last, not the file's order.
  ASSERT_EQ(Run(Doc(std::string("<RFIDParams HasRFID=\"1\"/>") +
                    "<ADParams HasActiveDiscount=\"1\" AdCalcMonthCount=\"3\"/>"
                    "<POSPrices>" +
                    kPrice + "</POSPrices><POSes DataType=\"3\">" + kPos + "</POSes><Emitents>" +
                    kEmitent + "</Emitents><Services>" + kService + "</Services>")),
            "");
  const std::string web = WebId();
  // The header's emitent owner is registered before any list runs.
  EXPECT_THAT(Procs(),
              ElementsAre("ins_emitent_owner_data", "infoclientdata_service",
                          "infoclientdata_emitent", "infoclientdata_pos", "make_pos_in_web",
                          "infoclientdata_pos_prices", "set_ad_params", "set_rfid_params"));
  EXPECT_THAT(Texts(),
              ElementsAre("EmitentWebID = " + web,
                          // Services
                          "ServiceList begin", kSep, "EmitentWebID = " + web, "ServiceID = 1",
                          "ServiceName = АИ-92", "ServiceUnit = л", "Active = 1", "IsCurrency = 0",
                          "ServiceList end", kSep,
                          // Emitents
                          "EmitentList begin", kSep, "EmitentNumOwner = 12", "FilialNumOwner = 1",
                          "EmitentNum = 15", "FilialNum = 2", "EmitentName = Fuel South",
                          "IsActive = 1", "EmitentList end", kSep,
                          // Points of sale, made visible
                          "PosList begin", kSep, "EmitentNumOwner = 12", "FilialNumOwner = 1",
                          "EmitentNum = 12", "FilialNum = 1", "PosNumber = 501", "PosName = АЗС 1",
                          "Address = Main st. 1", kSep, "    PosVisible begin",
                          "    PosVisible end", kSep, "PosList end", kSep,
                          // Prices
                          "PosPricesList begin", kSep, "EmitentNumOwner = 12", "FilialNumOwner = 1",
                          "PosNumber = 501", "TerminalNumber = 2", "ServiceID = 1", "Price = 52.5",
                          "DatePriceStart = 01-02-2024 00:00:00", "PosPriceStatus = 1",
                          "PosPricesList end", kSep,
                          // Parameters
                          "ADParams begin", kSep, "EmitentWebID = " + web, "HasActiveDiscount = 1",
                          "AdCalcMonthCount = 3", "ADParams end", kSep, "RfidParams begin", kSep,
                          "EmitentWebID = " + web, "HasRFID = 1", "RfidParams end", kSep));
  // The begin, end and PosVisible lines are written always, the rest only in the extended log.
  EXPECT_THAT(
      Texts(true),
      ElementsAre("EmitentWebID = " + web, "ServiceList begin", "ServiceList end",
                  "EmitentList begin", "EmitentList end", "PosList begin", "    PosVisible begin",
                  "    PosVisible end", "PosList end", "PosPricesList begin", "PosPricesList end",
                  "ADParams begin", "ADParams end", "RfidParams begin", "RfidParams end"));

  // The stored rows show that names pass through whole and that the parameters land on the header
  // emitent's row.
  EXPECT_EQ(Scalar("SELECT name || '/' || unit FROM zelk.services WHERE emitent_id_web = " + web),
            "АИ-92/л");
  EXPECT_EQ(Scalar("SELECT name || '/' || visible_in_web FROM zelk.pos WHERE pos_number = 501"),
            "АЗС 1/1");
  EXPECT_EQ(Scalar("SELECT price FROM zelk.pos_prices WHERE pos_id = 501"), "52.5");
  EXPECT_EQ(Scalar("SELECT has_active_discount || '/' || ad_calc_month_count || '/' || has_rfid "
                   "FROM zelk.emitents WHERE emitent_id_web = " +
                   web),
            "1/3/1");
  // A successful run removes the file.
  EXPECT_FALSE(FileExists("info.xml"));
  // InfoData is a root name that the standard processors take.
  EXPECT_TRUE(StandardProcessors(TParamsStorage{}).Knows("InfoData"));
}

// Each list's time goes under its own key of the package's timing summary: each list is held for
// a different known time (from its begin line on) and at least that much is found under its key.
TEST_F(InfoData, EachListIsTimedUnderItsOwnKey) {
  // Each list's begin line maps to its timing key and to the milliseconds to spend in it; the
  // times differ, so a list timed under the wrong key would show up.
  const std::map<std::string, std::pair<std::string, int>> held = {
      {"ServiceList begin", {"Service", 10}}, {"EmitentList begin", {"Emitent", 20}},
      {"PosList begin", {"Pos", 30}},         {"PosPricesList begin", {"PosPrices", 40}},
      {"ADParams begin", {"ADParams", 50}},   {"RfidParams begin", {"RfidParams", 60}},
  };
  // Spins on the steady clock instead of sleeping, so the time passes inside the processor's call
  // that logged the line.
  onLine = [&](const std::string& line) {
    const auto it = held.find(line);
    if (it == held.end()) return;
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(it->second.second);
    while (std::chrono::steady_clock::now() < until) {
    }
  };
  ASSERT_EQ(Run(Doc(std::string("<Services>") + kService + "</Services><Emitents>" + kEmitent +
                    "</Emitents><POSes DataType=\"3\">" + kPos + "</POSes><POSPrices>" + kPrice +
                    "</POSPrices><ADParams HasActiveDiscount=\"1\" AdCalcMonthCount=\"3\"/>"
                    "<RFIDParams HasRFID=\"1\"/>")),
            "");
  // A lower bound only, because each list also spends its own working time under its key.
  for (const auto& [line, timing] : held) {
    EXPECT_GE(TimeCounter.GetMs(timing.first), timing.second) << timing.first;
  }
}

TEST_F(InfoData, RecordsReachTheirProceduresAsRead) {
  // Strict values are the first node of the name in any letter case, attribute or element; names
  // are decoded to what Windows-1251 can carry.
  ASSERT_EQ(Run(Doc("<Services><Service id=\"3\" NAME=\"Газ &#9786;\" Active=\"0\">"
                    "<unit>м&#179;</unit><IsCurrency>1</IsCurrency></Service></Services>"
                    "<Emitents><Emitent ID=\"20\" FilialNum=\"1\" Name=\"Фаст &#20013;\" "
                    "IsActive=\"0\"/></Emitents>"
                    "<POSes><POS><EmitentID>15</EmitentID><FilialNum>2</FilialNum>"
                    "<POS_Number>7</POS_Number><Name>North</Name><Address>Ул. Ленина, 5</Address>"
                    "</POS></POSes>" +
                    std::string("<POSPrices>") + Price("1,23456", 1) + Price("12,5", 2) +
                    Price("2,00005", 3) + Price("2,00015", 4) + Price("-0,5", 5) + "</POSPrices>")),
            "");
  const std::string web = WebId();
  auto services = Calls("infoclientdata_service");
  ASSERT_EQ(services.size(), 1u);
  // Text parameters arrive quoted and numbers bare; characters that Windows-1251 cannot carry
  // arrive as ?, and no error text arrives as null.
  EXPECT_EQ(services[0].params, (std::map<std::string, std::string>{{"p_emitent_id_web", web},
                                                                    {"p_zelk_id", "3"},
                                                                    {"p_zelk_name", "\"Газ ?\""},
                                                                    {"p_zelk_unit", "\"м?\""},
                                                                    {"p_zelk_active", "0"},
                                                                    {"p_zelk_is_currency", "1"},
                                                                    {"p_error_txt", "null"}}));
  auto emitents = Calls("infoclientdata_emitent");
  ASSERT_EQ(emitents.size(), 1u);
  EXPECT_EQ(emitents[0].params,
            (std::map<std::string, std::string>{{"p_zelk_emitent_id_owner", "12"},
                                                {"p_zelk_filial_owner", "1"},
                                                {"p_zelk_emitent_id", "20"},
                                                {"p_zelk_filial_num", "1"},
                                                {"p_zelk_name", "\"Фаст ?\""},
                                                {"p_zelk_isactive", "0"},
                                                {"p_error_txt", "null"}}));
  auto poses = Calls("infoclientdata_pos");
  ASSERT_EQ(poses.size(), 1u);
  // Every field of this point of sale was a child element, and each is read just as an attribute
  // would be.
  EXPECT_EQ(poses[0].params,
            (std::map<std::string, std::string>{{"p_zelk_emitent_id_owner", "12"},
                                                {"p_zelk_emitent_id", "15"},
                                                {"p_zelk_filial_owner", "1"},
                                                {"p_zelk_filial_num", "2"},
                                                {"p_zelk_pos_number", "7"},
                                                {"p_zelk_name", "\"North\""},
                                                {"p_zelk_address", "\"Ул. Ленина, 5\""},
                                                {"p_error_txt", "null"}}));
  auto prices = Calls("infoclientdata_pos_prices");
  // Five prices of the same point of sale, for services 1 to 5.
  ASSERT_EQ(prices.size(), 5u);
  EXPECT_EQ(prices[0].params, (std::map<std::string, std::string>{
                                  {"p_zelk_emitent_id", "12"},
                                  {"p_zelk_filial_num", "1"},
                                  {"p_zelk_pos_id", "501"},
                                  {"p_zelk_trm_num", "2"},
                                  {"p_zelk_service_id", "1"},
                                  {"p_zelk_price", "1.2346"},
                                  {"p_zelk_price_start_date", "\"01-02-2024 00:00:00\""},
                                  {"p_zelk_status", "1"},
                                  {"p_error_txt", "null"}}));
  // Four decimals, halves to the even neighbour.
  std::vector<std::string> sent;
  // In ten-thousandths, 1,23456 is 12345.6 and rounds to 12346; 2,00005 is 20000.5, a half, and
  // goes to the even 20000, printed "2"; 2,00015 is 20001.5 and goes to 20002.
  for (const auto& c : prices) sent.push_back(c.Param("p_zelk_price"));
  EXPECT_THAT(sent, ElementsAre("1.2346", "12.5", "2", "2.0002", "-0.5"));
  EXPECT_TRUE(Logged("Price = 1.2346"));
  // No DataType on the points of sale: they are not made visible.
  EXPECT_THAT(Calls("make_pos_in_web"), IsEmpty());
}

TEST_F(InfoData, PricesAsFixedPointAmounts) {
  // 0.00025 is 2.5 ten-thousandths and goes down to 2; 0.00035 is 3.5 and goes up to 4; -0.00001
  // rounds to zero and prints "0" with no sign.
  const std::pair<double, const char*> cases[] = {
      {1.23456, "1.2346"},
      {12.5, "12.5"},
      {2.00005, "2"},
      {2.00015, "2.0002"},
      {0.00025, "0.0002"},
      {0.00035, "0.0004"},
      {-2.00005, "-2"},
      {-0.00001, "0"},
      {0, "0"},
      {123456789.1234, "123456789.1234"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(TenThousandthsText(PriceTenThousandths(value)), text) << value;
  }
  // Values too large in magnitude throw runtime_error.
  EXPECT_THROW(PriceTenThousandths(1e300), std::runtime_error);
  EXPECT_THROW(PriceTenThousandths(-1e16), std::runtime_error);
}

TEST_F(InfoData, AFileWithOnlyRfidParams) {
  struct Case {
    const char* element;
    const char* hasRfid;
  };
  // HasRFID comes out 1 only for the text "1" in these cases; a missing value and "yes" both give
  // 0, and the list name matches in any letter case.
  const Case cases[] = {
      {"<RFIDParams HasRFID=\"1\"/>", "1"},
      {"<rfidparams><HasRFID>1</HasRFID></rfidparams>", "1"},  // a child element is read too
      {"<RFIDParams/>", "0"},
      {"<RFIDParams HasRFID=\"yes\"/>", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    // Log lines and the call log are cleared so that each case sees only its own run.
    lines.clear();
    db->Exec("DELETE FROM zelk_test.call_log");
    ASSERT_EQ(Run(Doc(c.element)), "");
    const std::string web = WebId();
    EXPECT_THAT(Texts(), ElementsAre("EmitentWebID = " + web, "RfidParams begin", kSep,
                                     "EmitentWebID = " + web, std::string("HasRFID = ") + c.hasRfid,
                                     "RfidParams end", kSep));
    auto calls = Calls("set_rfid_params");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].params, (std::map<std::string, std::string>{{"p_emitent_id_web", web},
                                                                   {"p_has_rfid", c.hasRfid}}));
  }
}

TEST_F(InfoData, ActiveDiscountMonthCountIsNullWhenAbsentOrNoInteger) {
  struct Case {
    const char* element;
    const char* monthCount;  // as sent
    const char* dumped;
  };
  // A month count that is absent or not an integer is sent as null and logged as -1; a child
  // element supplies the value as an attribute does.
  const Case cases[] = {
      {"<ADParams HasActiveDiscount=\"1\" AdCalcMonthCount=\"6\"/>", "6", "6"},
      {"<ADParams HasActiveDiscount=\"0\"/>", "null", "-1"},
      {"<ADParams HasActiveDiscount=\"1\" AdCalcMonthCount=\"12a\"/>", "null", "-1"},
      {"<ADParams HasActiveDiscount=\"1\"><AdCalcMonthCount>2</AdCalcMonthCount></ADParams>", "2",
       "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    lines.clear();
    db->Exec("DELETE FROM zelk_test.call_log");
    ASSERT_EQ(Run(Doc(c.element)), "");
    auto calls = Calls("set_ad_params");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Param("p_ad_calc_month_count"), c.monthCount);
    EXPECT_TRUE(Logged(std::string("AdCalcMonthCount = ") + c.dumped));
  }
}

// A failure of one list: logged, the list rolled back as a whole, its end line written, and the
// lists after it run and stay.
TEST_F(InfoData, AFailingItemRollsBackItsListAndTheNextListRuns) {
  struct Case {
    const char* name;
    std::string body;
    const char* fault;       // routine made to report outres 1 with an error text
    const char* error;       // the logged error, after "Error: "
    const char* failedEnd;   // the end line of the failing list
    const char* rolledBack;  // a query that counts what the failing list would have written
  };
  // Services and emitents, reused by the case whose failure comes from a routine rather than from
  // the data.
  const std::string lists =
      std::string("<Services>") + kService + "</Services><Emitents>" + kEmitent + "</Emitents>";
  // A case with no fault fails on its own data; an empty error accepts any error text.
  const Case cases[] = {
      {"service without Unit",
       std::string("<Services>") + kService +
           "<Service ID=\"2\" Name=\"АИ-95\" Active=\"1\" IsCurrency=\"0\"/></Services>"
           "<Emitents>" +
           kEmitent + "</Emitents><RFIDParams HasRFID=\"1\"/>",
       nullptr, "", "ServiceList end", "SELECT count(*) FROM zelk.services"},
      {"service ID not an integer",
       "<Services><Service ID=\"12a\" Name=\"x\" Unit=\"л\" Active=\"1\" IsCurrency=\"0\"/>"
       "</Services><Emitents>" +
           std::string(kEmitent) + "</Emitents><RFIDParams HasRFID=\"1\"/>",
       nullptr, "'12a' is not a valid integer value", "ServiceList end",
       "SELECT count(*) FROM zelk.services"},
      {"emitent refused", lists + "<RFIDParams HasRFID=\"1\"/>", "infoclientdata_emitent",
       "emitent refused", "EmitentList end", "SELECT count(*) FROM zelk.ref_emitents"},
      {"price with a decimal point",
       std::string("<POSPrices>") + kPrice + Price("12.5", 2) +
           "</POSPrices><RFIDParams HasRFID=\"1\"/>",
       nullptr, "'12.5' is not a valid floating point value", "PosPricesList end",
       "SELECT count(*) FROM zelk.pos_prices"},
      {"discount parameters without HasActiveDiscount",
       "<ADParams AdCalcMonthCount=\"3\"/><RFIDParams HasRFID=\"1\"/>", nullptr, "", "ADParams end",
       "SELECT count(*) FROM zelk.emitents WHERE ad_calc_month_count = 3"},
      {"discount parameters refused",
       "<ADParams HasActiveDiscount=\"1\"/><RFIDParams HasRFID=\"1\"/>", "set_ad_params",
       "Error adding active discount parameters", "ADParams end",
       "SELECT count(*) FROM zelk.emitents WHERE has_active_discount = 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // has_rfid is reset to NULL so that the last check proves this case's RFID list ran.
    db->Exec(
        "DELETE FROM zelk_test.faults; DELETE FROM zelk_test.call_log; DELETE FROM "
        "zelk.services; DELETE FROM zelk.ref_emitents; DELETE FROM zelk.pos_prices; UPDATE "
        "zelk.emitents SET has_rfid = NULL");
    // The named routine reports outres 1 with the case's error text.
    if (c.fault) Fault(c.fault, 1, c.error);
    ASSERT_EQ(Run(Doc(c.body)), "");
    // One error line, right before the failing list's end line.
    std::vector<std::string> errors;
    for (const auto& t : Texts(true))
      if (t.rfind("Error: ", 0) == 0) errors.push_back(t);
    ASSERT_EQ(errors.size(), 1u);
    if (*c.error) {
      EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    }
    const auto always = Texts(true);
    const auto at = std::find(always.begin(), always.end(), errors[0]);
    // The error is never the last line: the failing list still writes its end line after it.
    ASSERT_NE(at + 1, always.end());
    EXPECT_EQ(*(at + 1), c.failedEnd);
    // Zero rows means that items written before the failure were undone too; in the first case the
    // first service is valid and still gone.
    EXPECT_EQ(Scalar(c.rolledBack), "0");
    // The lists after it run and stay.
    EXPECT_TRUE(Logged("RfidParams end"));
    EXPECT_EQ(Scalar("SELECT has_rfid FROM zelk.emitents WHERE emitent_id_web = " + WebId()), "1");
  }
}

TEST_F(InfoData, PointsOfSaleAreMadeVisibleOnlyForDataTypeThree) {
  struct Case {
    const char* attribute;
    bool visible;
  };
  // DataType must be exactly "3": the attribute name matches in any letter case, but the value is
  // compared as text, so "03" does not count.
  const Case cases[] = {
      {"DataType=\"3\"", true},
      {"datatype=\"3\"", true},
      {"DataType=\"03\"", false},
      {"DataType=\"2\"", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    lines.clear();
    db->Exec("DELETE FROM zelk_test.call_log; DELETE FROM zelk.pos");
    ASSERT_EQ(Run(Doc(std::string("<POSes ") + c.attribute + ">" + kPos + "</POSes>")), "");
    auto calls = Calls("make_pos_in_web");
    EXPECT_EQ(calls.size(), c.visible ? 1u : 0u);
    EXPECT_EQ(Logged("    PosVisible begin"), c.visible);
    if (c.visible && !calls.empty()) {
      EXPECT_EQ(calls[0].params,
                (std::map<std::string, std::string>{{"p_zelk_emitent_id_owner", "12"},
                                                    {"p_zelk_filial_owner", "1"}}));
    }
    // The points of sale are stored either way; only their visibility differs.
    EXPECT_EQ(Scalar("SELECT visible_in_web FROM zelk.pos"), c.visible ? "1" : "0");
  }
}

TEST_F(InfoData, AnErrorOfMakePosVisibleRollsBackThePointsOfSale) {
  // No outres is given, yet the error text alone fails the list.
  Fault("make_pos_in_web", std::nullopt, "no web for you");
  ASSERT_EQ(Run(Doc(std::string("<POSes DataType=\"3\">") + kPos +
                    "<POS EmitentID=\"12\" FilialNum=\"1\" POS_Number=\"502\" Name=\"b\" "
                    "Address=\"c\"/></POSes><POSPrices>" +
                    kPrice + "</POSPrices>")),
            "");
  // The price list still runs after the failing list.
  EXPECT_THAT(Texts(true), ElementsAre("EmitentWebID = " + WebId(), "PosList begin",
                                       "    PosVisible begin", "Error: no web for you",
                                       "PosList end", "PosPricesList begin", "PosPricesList end"));
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.pos"), "0");
  // Neither infoclientdata_pos nor make_pos_in_web remains in the call log: the calls made inside
  // the rolled-back list went with it.
  EXPECT_THAT(Procs(), ElementsAre("ins_emitent_owner_data", "infoclientdata_pos_prices"));
}

TEST_F(InfoData, ListNamesInAnyCaseItemNamesExactly) {
  // The list name services matches in lower case, but neither service nor SERVICE is the item name
  // Service, so both items are skipped while begin and end are still logged.
  ASSERT_EQ(Run(Doc("<services><service ID=\"1\" Name=\"a\" Unit=\"b\" Active=\"1\" "
                    "IsCurrency=\"0\"/><SERVICE ID=\"2\" Name=\"a\" Unit=\"b\" Active=\"1\" "
                    "IsCurrency=\"0\"/></services>")),
            "");
  EXPECT_THAT(Texts(), ElementsAre("EmitentWebID = " + WebId(), "ServiceList begin",
                                   "ServiceList end", kSep));
  EXPECT_THAT(Calls("infoclientdata_service"), IsEmpty());
}

TEST_F(InfoData, AHeaderErrorFailsTheFileBeforeAnyList) {
  // The root lacks EmitentID, so the header cannot be read.
  const std::string error =
      Run(Doc(std::string("<Services>") + kService + "</Services>", "FilialNum=\"1\""));
  EXPECT_NE(error, "");
  // The error fails the file: the package that decides journals it, the reader does not.
  EXPECT_THAT(Texts(), IsEmpty());
  EXPECT_THAT(Calls(), IsEmpty());
  // The file is removed even though it failed.
  EXPECT_FALSE(FileExists("info.xml"));
}

// The session is lost inside a list: the file fails and the lists after it do not run.
TEST_F(InfoData, ALostSessionFailsTheFile) {
  // The session is killed right after the first service logs its ID, in the middle of the list.
  onLine = [this](const std::string& line) {
    if (line == "ServiceID = 1") KillSession();
  };
  const std::string error =
      Run(Doc(std::string("<Services>") + kService +
              "<Service ID=\"2\" Name=\"a\" Unit=\"b\" Active=\"1\" IsCurrency=\"0\"/>"
              "</Services><Emitents>" +
              kEmitent + "</Emitents>"));
  EXPECT_NE(error, "");
  EXPECT_FALSE(Logged("ServiceList end"));
  EXPECT_FALSE(Logged("EmitentList begin"));
  // Nothing of either list stays: the first service is undone with the session, and the emitent
  // list never ran.
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.services"), "0");
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.ref_emitents"), "0");
  EXPECT_FALSE(FileExists("info.xml"));
}

}  // namespace
}  // namespace zelk::test
