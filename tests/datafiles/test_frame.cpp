// The frame that every data-file processor follows: the header, lists in transactions of their
// own, the read kinds and dates as they reach the database, HandleDbError, and the data file's
// deletion. A probe processor with two lists of a probe record stands in for the kinds.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "datafiles_fixture.h"
#include "db/db.h"
#include "import/uDataFiles.h"

namespace zelk::test {
namespace {

// A record read with several read kinds, written through set_dr_request_result (whose calls the
// reference database logs parameter by parameter, and which checks no result).
class ProbeRecord : public TPersistentObject {
 public:
  // State and Group default to -1 when read leniently; WriteToDb sends -1 in these as NULL.
  std::int32_t ID = 0, State = 0, Group = 0;
  double Amount = 0, Price = 0;
  std::string Begin;

  // Strict reads throw on an absent or unparsable value and also look in child elements; lenient
  // reads give the default instead, and ReadLenientInt and ReadLenientFloat look only at
  // attributes. Floats take a comma as decimal separator: "12,5" gives 12.5, while "12.5" fails
  // strictly and gives the default leniently.
  void ReadFromXml(XmlNode item) override {
    ID = ReadStrictInt(item, "ID");
    State = ReadLenientInt(item, "State", -1);
    Group = ReadLenientNodeInt(item, "Group", -1);
    Amount = ReadStrictFloat(item, "Amount");
    Price = ReadLenientFloat(item, "Price", -1.0);
    Begin = ReadLenientText(item, "Begin");
  }
  // Every parameter is cleared before binding, so a value left out goes as NULL: in
  // DatesAsTheyReachTheDatabase the last item's empty Begin reaches the database as null right
  // after items that set a date.
  void WriteToDb(db::TOraSession& session) override {
    auto& sp = TFileDataFactory::Procedures().ospDrResult;
    BindProc(sp, session);
    ClearProcParams(sp);
    sp.ParamByName("P_DR_REQUEST_ID").SetAsInteger(ID);
    // A value of -1 leaves the parameter NULL, while ID and Amount, set directly, send -1 as it
    // is.
    SetIntUnless(sp, "P_REQUEST_STATE_ID", State);
    SetIntUnless(sp, "P_DR_GROUP_ID", Group);
    sp.ParamByName("P_DR_ID_IN_GROUP").SetAsFloat(Amount);
    SetFloatUnless(sp, "P_PRICE", Price);
    // Takes day-month-year with '-' or '/' and a time with ':' or '-'; a text it cannot read goes
    // as 1899-12-30T00:00:00 and an empty text as NULL.
    SetDateText(sp, "P_DATE_BEGIN", Begin);
    sp.Execute();
  }
};

// Two lists, "Probes" and "MoreProbes", each in a transaction of its own.
class ProbeFactory : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  // The frame reads and writes the header before the body runs; the body then processes each list
  // that is present in its own transaction, and the whole run is timed under "Probe".
  void Execute() override {
    TFrame frame;
    frame.TimeKey = "Probe";
    frame.Body = [this](TPackageInfo& header, db::TOraSession& session, XmlNode root) {
      seenEmitentWebID = header.EmitentWebID;
      for (const char* name : {"Probes", "MoreProbes"}) {
        XmlNode list = FindList(root, name);
        // FindList matches the list name in any letter case; an absent list logs no begin or end
        // line.
        if (!list) continue;
        ProbeRecord record;
        // Only items named exactly "Probe" are read, and each item's dump logs "ID = n" as an
        // extended line.
        ProcessListInTransaction(session, list, TItemSelector::Named("Probe"),
                                 {std::string(name) + " begin", std::string(name) + " end"}, true,
                                 record, [&] { Log("ID = " + std::to_string(record.ID), false); });
      }
      // Holds the frame for a known time, so that its timing can be checked against it.
      const auto until = std::chrono::steady_clock::now() + hold;
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    };
    RunFrame(frame);
  }
  // Stays -1 unless the body ran, so a header failure leaves it unset.
  std::int32_t seenEmitentWebID = -1;
  std::chrono::milliseconds hold{0};
};

// The sub-list frame, as a client's routines use it.
class SubListProbe : public TFileDataFactory {
 public:
  using TFileDataFactory::TFileDataFactory;
  // Unlike a list, a sub-list neither commits nor rolls back, and the first failing item's error
  // leaves this call.
  void Run(db::TOraSession& session, XmlNode list, TItemSelector items) {
    ProbeRecord record;
    ProcessSubList(session, list, items, {"   ProbeList begin", "   ProbeList end"}, record,
                   [&] { Log("    ID = " + std::to_string(record.ID), false); });
  }
};

// The default root holds emitent 7 and filial 1, the two values the header needs.
std::string ProbeFile(const std::string& lists, const std::string& root =
                                                    "EmitentID=\"7\" "
                                                    "FilialNum=\"1\"") {
  return Cp1251Document("<Data " + root + ">" + lists + "</Data>");
}

class Frame : public DataFileTest {
 protected:
  // Runs a probe file, its body held for at least Hold; returns the error that left Execute,
  // empty when none did.
  std::string Run(const std::string& bytes,
                  std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
    WriteFile("probe.xml", bytes);
    auto p = Make<ProbeFactory>("probe.xml");
    p->hold = hold;
    try {
      // Returns the error text that left Execute; emitentWebID is taken only when the run
      // succeeded.
      p->Execute();
    } catch (const std::exception& e) {
      return e.what();
    }
    emitentWebID = p->seenEmitentWebID;
    return {};
  }
  std::int32_t emitentWebID = -1;
};

// Root attribute names are matched in any letter case, and the web id the body saw equals the one
// stored for emitent 7, filial 2.
TEST_F(Frame, HeaderIsWrittenAndCommittedBeforeTheLists) {
  constexpr std::chrono::milliseconds kHeld(40);
  EXPECT_EQ(Run(ProbeFile("", "emitentid=\"7\" FILIALNUM=\"2\""), kHeld), "");
  auto calls = Calls("ins_emitent_owner_data");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Param("pemitent"), "7");
  EXPECT_EQ(calls[0].Param("pfilial"), "2");
  EXPECT_EQ(calls[0].Param("p_error_txt"), "null");
  const std::string id = Scalar(
      "SELECT emitent_id_web FROM zelk.emitents WHERE emitent_num_owner = 7 AND "
      "filial_num_owner = 2");
  EXPECT_EQ(std::to_string(emitentWebID), id);
  EXPECT_EQ(Texts(true), (std::vector<std::string>{"EmitentWebID = " + id}));
  // The whole frame is timed under its key: at least the time the body was held.
  EXPECT_GE(TimeCounter.GetMs("Probe"), kHeld.count());
}

// Each case fails while reading or writing the header: no list runs, no line or call is logged,
// the file is deleted and the frame is not timed.
TEST_F(Frame, HeaderFailuresFailTheFileAndWriteNothing) {
  struct Case {
    const char* name;
    std::string root;
    const char* fault;  // error text of INS_EMITENT_OWNER_DATA, or none
    const char* error;
  };
  // A missing EmitentID is read as an empty text, hence "'' is not a valid integer value".
  const Case cases[] = {
      {"no EmitentID", "FilialNum=\"1\"", nullptr, "'' is not a valid integer value"},
      {"FilialNum not an integer", "EmitentID=\"7\" FilialNum=\"1a\"", nullptr,
       "'1a' is not a valid integer value"},
      {"optional DataType not an integer", "EmitentID=\"7\" FilialNum=\"1\" DataType=\"x\"",
       nullptr, "'x' is not a valid integer value"},
      {"error text of the procedure", "EmitentID=\"7\" FilialNum=\"1\"", "emitent refused",
       "emitent refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears faults from the previous case so that only this case's fault applies.
    db->Exec("DELETE FROM zelk_test.faults");
    lines.clear();
    if (c.fault) Fault("ins_emitent_owner_data", std::nullopt, c.fault);
    const std::string error =
        Run(ProbeFile("<Probes><Probe ID=\"1\" Amount=\"1\"/></Probes>", c.root));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(Texts().empty());  // no line: the package's processing journals the error
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(Scalar("SELECT count(*) FROM zelk.emitents"), "0");
    EXPECT_FALSE(FileExists("probe.xml"));
  }
  EXPECT_EQ(TimeCounter.GetMs("Probe"), 0);
}

// Each case is one item; an item's read error is logged and does not fail the file, so Run still
// returns an empty error.
TEST_F(Frame, ReadKindsAsTheyReachTheDatabase) {
  struct Case {
    const char* name;
    const char* item;
    // Expected parameters of the call, or the error of the item.
    std::map<std::string, std::string> params;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"strict and lenient values",
       "<Probe ID=\"5\" State=\"3\" Group=\"4\" Amount=\"12,5\" "
       "Price=\"0,25\" Begin=\"01-02-2010 10:20:30\"/>",
       {{"p_dr_request_id", "5"},
        {"p_request_state_id", "3"},
        {"p_dr_group_id", "4"},
        {"p_dr_id_in_group", "12.5"},
        {"p_price", "0.25"},
        {"p_date_begin", "\"2010-02-01T10:20:30\""}}},
      {"names in another letter case",
       "<Probe id=\"5\" STATE=\"3\" amount=\"1\"><group>4</group></Probe>",
       {{"p_dr_request_id", "5"},
        {"p_request_state_id", "3"},
        {"p_dr_group_id", "4"},
        {"p_dr_id_in_group", "1"}}},
      {"strict value in a child element",
       "<Probe Amount=\"1\"><ID>6</ID></Probe>",
       {{"p_dr_request_id", "6"}}},
      {"lenient 12a, empty and absent give the default: NULL",
       "<Probe ID=\"5\" State=\"12a\" Price=\"\" Amount=\"1\" Begin=\"\"/>",
       {{"p_request_state_id", "null"},
        {"p_price", "null"},
        {"p_dr_group_id", "null"},
        {"p_date_begin", "null"}}},
      {"lenient float with a dot gives the default",
       "<Probe ID=\"5\" Amount=\"1\" Price=\"12.5\"/>",
       {{"p_price", "null"}}},
      {"lenient -1 is NULL, a set -1 stays",
       "<Probe ID=\"-1\" State=\"-1\" Amount=\"-1\"/>",
       {{"p_dr_request_id", "-1"}, {"p_request_state_id", "null"}, {"p_dr_id_in_group", "-1"}}},
      {"lenient attribute read does not look at elements",
       "<Probe ID=\"5\" Amount=\"1\"><State>3</State></Probe>",
       {{"p_request_state_id", "null"}}},
      {"strict 12a", "<Probe ID=\"12a\" Amount=\"1\"/>", {}, "'12a' is not a valid integer value"},
      {"strict absent", "<Probe Amount=\"1\"/>", {}, "\"ID\" not found in element \"Probe\""},
      {"strict float with a dot",
       "<Probe ID=\"5\" Amount=\"12.5\"/>",
       {},
       "'12.5' is not a valid floating point value"},
      {"strict int beyond 32 bits",
       "<Probe ID=\"2147483648\" Amount=\"1\"/>",
       {},
       "'2147483648' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the call log so that Calls sees only this case's run.
    db->Exec("DELETE FROM zelk_test.call_log");
    lines.clear();
    EXPECT_EQ(Run(ProbeFile(std::string("<Probes>") + c.item + "</Probes>")), "");
    auto calls = Calls("set_dr_request_result");
    if (c.error) {
      EXPECT_TRUE(calls.empty());
      bool found = false;
      for (const auto& t : Texts(true))
        found = found || (t.rfind("Error: ", 0) == 0 && t.find(c.error) != std::string::npos);
      EXPECT_TRUE(found) << ::testing::PrintToString(Texts(true));
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    for (const auto& [name, value] : c.params) EXPECT_EQ(calls[0].Param(name), value) << name;
  }
}

// All items sit in one list and are written in document order, so the i-th call belongs to the
// i-th case; fractional seconds are dropped and one-digit or ISO dates fall back to 1899-12-30.
TEST_F(Frame, DatesAsTheyReachTheDatabase) {
  const std::pair<const char*, const char*> cases[] = {
      {"01-02-2010 10:20:30", "\"2010-02-01T10:20:30\""},
      {"01/02/2010 10-20-30", "\"2010-02-01T10:20:30\""},
      {"1-2-2010 10:20:30", "\"1899-12-30T00:00:00\""},
      {"31-02-2010 00:00:00", "\"1899-12-30T00:00:00\""},
      {"01-02-2010", "\"2010-02-01T00:00:00\""},
      {"01-02-2010 10:20:30.500", "\"2010-02-01T10:20:30\""},
      {"2010-02-01", "\"1899-12-30T00:00:00\""},
      {"", "null"},
  };
  std::string items;
  for (const auto& [text, _] : cases)
    items += "<Probe ID=\"1\" Amount=\"1\" Begin=\"" + std::string(text) + "\"/>";
  EXPECT_EQ(Run(ProbeFile("<Probes>" + items + "</Probes>")), "");
  auto calls = Calls("set_dr_request_result");
  ASSERT_EQ(calls.size(), std::size(cases));
  for (size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].Param("p_date_begin"), cases[i].second) << cases[i].first;
}

// Only <Probe> matches in the lower-case list, so one call with ID 2 results.
TEST_F(Frame, ListElementAndItemNames) {
  // The list is found in any letter case; items need their exact name.
  EXPECT_EQ(Run(ProbeFile("<probes><probe ID=\"1\" Amount=\"1\"/><Probe ID=\"2\" Amount=\"1\"/>"
                          "<PROBE ID=\"3\" Amount=\"1\"/><Other ID=\"4\" Amount=\"1\"/></probes>")),
            "");
  auto calls = Calls("set_dr_request_result");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Param("p_dr_request_id"), "2");
  EXPECT_TRUE(Logged("Probes begin"));
  EXPECT_FALSE(Logged("MoreProbes begin"));  // no list element, no lines
}

// Item x fails after item 1 was written; its list is rolled back, item 3 is never read, and
// MoreProbes still runs and commits.
TEST_F(Frame, AFailingItemRollsBackItsListAndTheNextListRuns) {
  EXPECT_EQ(Run(ProbeFile("<Probes><Probe ID=\"1\" Amount=\"1\"/><Probe ID=\"x\" Amount=\"1\"/>"
                          "<Probe ID=\"3\" Amount=\"1\"/></Probes>"
                          "<MoreProbes><Probe ID=\"4\" Amount=\"1\"/></MoreProbes>")),
            "");
  auto calls = Calls("set_dr_request_result");
  ASSERT_EQ(calls.size(), 1u);  // the first list's call was rolled back with it
  EXPECT_EQ(calls[0].Param("p_dr_request_id"), "4");
  const auto id = std::to_string(emitentWebID);
  EXPECT_EQ(Texts(true),
            (std::vector<std::string>{"EmitentWebID = " + id, "Probes begin",
                                      "Error: 'x' is not a valid integer value", "Probes end",
                                      "MoreProbes begin", "MoreProbes end"}));
  // Extended lines: the item dumps and the separator after each list's end line.
  EXPECT_EQ(Texts(false),
            (std::vector<std::string>{"EmitentWebID = " + id, "Probes begin", "ID = 1",
                                      "Error: 'x' is not a valid integer value", "Probes end",
                                      "-----------------------", "MoreProbes begin", "ID = 4",
                                      "MoreProbes end", "-----------------------"}));
}

// The fault hits every call of the procedure, so both lists fail and leave no call, while each
// list still logs its end line.
TEST_F(Frame, AFailureTheDatabaseReportsRollsBackTheList) {
  Fault("set_dr_request_result", std::nullopt, std::nullopt, "no such request");
  EXPECT_EQ(Run(ProbeFile("<Probes><Probe ID=\"1\" Amount=\"1\"/></Probes>"
                          "<MoreProbes><Probe ID=\"4\" Amount=\"1\"/></MoreProbes>")),
            "");
  EXPECT_TRUE(Logged("Error: no such request"));
  EXPECT_TRUE(Logged("MoreProbes end"));
  EXPECT_EQ(Calls("set_dr_request_result").size(), 0u);
  EXPECT_EQ(Calls("ins_emitent_owner_data").size(), 1u);  // the header stays committed
}

// The session is killed while item 1 is dumped; the file then fails at once, with no end line, no
// later list, no timing, and the file deleted.
TEST_F(Frame, ALostSessionDuringAListFailsTheFile) {
  onLine = [this](const std::string& line) {
    if (line == "ID = 1") KillSession();
  };
  const std::string error =
      Run(ProbeFile("<Probes><Probe ID=\"1\" Amount=\"1\"/><Probe ID=\"2\" Amount=\"1\"/></Probes>"
                    "<MoreProbes><Probe ID=\"4\" Amount=\"1\"/></MoreProbes>"));
  EXPECT_NE(error, "");
  EXPECT_FALSE(Logged("Probes end"));
  EXPECT_FALSE(Logged("MoreProbes begin"));
  EXPECT_EQ(Calls("set_dr_request_result").size(), 0u);
  EXPECT_EQ(TimeCounter.GetMs("Probe"), 0);  // a failed file is not timed
  EXPECT_FALSE(FileExists("probe.xml"));
}

// The message for a missing file ends in a space; malformed XML throws XmlError; a failed
// connection throws its own LastError message.
TEST_F(Frame, FileSessionAndDocumentFailures) {
  {
    auto p = Make<ProbeFactory>("absent.xml");
    try {
      p->Execute();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), "File " + Folder() + "absent.xml not found ");
    }
  }
  {
    WriteFile("bad.xml", "<Data EmitentID=\"1\" FilialNum=\"1\"><unclosed></Data>");
    auto p = Make<ProbeFactory>("bad.xml");
    EXPECT_THROW(p->Execute(), XmlError);
  }
  {
    connection->OraSession.Disconnect();
    connection->Password = "wrong";
    WriteFile("probe.xml", ProbeFile(""));
    auto p = Make<ProbeFactory>("probe.xml");
    try {
      p->Execute();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      ASSERT_NE(connection->LastError, nullptr);
      EXPECT_EQ(std::string(e.what()), connection->LastError->Message());
    }
  }
  // Restores the password so later tests can connect.
  connection->Password = kWebPassword;
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(Frame, DocumentWithoutRootIsRefusedAndWritesNothing) {
  const std::string error = Run("<?xml version=\"1.0\"?>\n<!-- nothing -->\n");
  EXPECT_NE(error.find("Document has no root element"), std::string::npos) << error;
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(TimeCounter.GetMs("Probe"), 0);  // a failed file is not timed
}

// The file is deleted only when the processor is destroyed, whether Execute succeeded, failed or
// never ran; DeleteDataFile gives false when there is no file.
TEST_F(Frame, DataFileIsDeletedWithItsProcessor) {
  WriteFile("kept.xml", ProbeFile(""));
  {
    auto p = Make<ProbeFactory>("kept.xml");
    EXPECT_TRUE(FileExists("kept.xml"));  // nothing deletes it before the processor goes
    p->Execute();
    EXPECT_TRUE(FileExists("kept.xml"));
  }
  EXPECT_FALSE(FileExists("kept.xml"));
  // After a failure too, and for a processor that never ran.
  WriteFile("bad.xml", "<Data FilialNum=\"1\"/>");
  { EXPECT_ANY_THROW(Make<ProbeFactory>("bad.xml")->Execute()); }
  EXPECT_FALSE(FileExists("bad.xml"));
  WriteFile("idle.xml", ProbeFile(""));
  { auto p = Make<ProbeFactory>("idle.xml"); }
  EXPECT_FALSE(FileExists("idle.xml"));
  EXPECT_FALSE(Make<ProbeFactory>("none.xml")->DeleteDataFile());
}

TEST_F(Frame, NoErrorTextOfAnEarlierCallIsSentIntoTheNext) {
  // The first file's header gets an error text back; the second file's header call must not send
  // it in again (the procedure would take it as its own and fail every later header).
  Fault("ins_emitent_owner_data", std::nullopt, "first failure");
  // The header's error text comes back as the file's error.
  EXPECT_EQ(Run(ProbeFile("")), "first failure");
  db->Exec("DELETE FROM zelk_test.faults");
  EXPECT_EQ(Run(ProbeFile("")), "");
  auto calls = Calls("ins_emitent_owner_data");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Param("p_error_txt"), "null");
}

// Named("Probe") takes only exact names while AllElements takes every child element and skips
// text; a failing item throws XmlError with no end line, and a sub-list opens with the separator
// and logs no always-line.
TEST_F(Frame, SubListsTakeNamedItemsOrEveryElementAndLeaveOnTheFirstError) {
  WriteFile("client.xml",
            "<Client><probes x=\"1\">text<Probe ID=\"1\" Amount=\"1\"/><probe ID=\"2\" "
            "Amount=\"1\"/><Other ID=\"3\" Amount=\"1\"/></probes>"
            "<Bad><Probe ID=\"4\" Amount=\"1\"/><Probe ID=\"x\" Amount=\"1\"/></Bad></Client>");
  XmlDocument doc(Folder() + "client.xml");
  auto p = Make<SubListProbe>("client.xml");
  db::TOraSession& session = *connection->Connect();
  XmlNode list = FindList(doc.Root(), "Probes");
  ASSERT_TRUE(list);
  EXPECT_FALSE(FindList(doc.Root(), "Missing"));

  p->Run(session, list, TItemSelector::Named("Probe"));
  EXPECT_EQ(Texts(), (std::vector<std::string>{"-----------------------", "   ProbeList begin",
                                               "    ID = 1", "   ProbeList end"}));
  EXPECT_TRUE(Texts(true).empty());
  lines.clear();
  p->Run(session, list, TItemSelector::AllElements());
  EXPECT_EQ(Texts(),
            (std::vector<std::string>{"-----------------------", "   ProbeList begin", "    ID = 1",
                                      "    ID = 2", "    ID = 3", "   ProbeList end"}));
  lines.clear();
  EXPECT_THROW(p->Run(session, FindList(doc.Root(), "Bad"), TItemSelector::Named("Probe")),
               XmlError);
  EXPECT_EQ(Texts(), (std::vector<std::string>{"-----------------------", "   ProbeList begin",
                                               "    ID = 4"}));
  // Item 4 was written before item x failed and stays, so the ids are 1 from the first run, 1, 2
  // and 3 from the second and 4.
  session.Commit();  // a sub-list ends no transaction of its own
  std::vector<std::string> ids;
  for (const auto& c : Calls("set_dr_request_result")) ids.push_back(c.Param("p_dr_request_id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "1", "2", "3", "4"}));
}

// With work in a transaction, HandleDbError rolls it back and returns; without a transaction it
// does nothing; on a lost session it throws.
TEST_F(Frame, HandleDbErrorReturnsOnlyWhenTheSessionCanGoOn) {
  WriteFile("probe.xml", ProbeFile(""));
  auto p = Make<ProbeFactory>("probe.xml");
  db::TOraSession& session = *connection->Connect();
  const std::runtime_error cause("item failed");

  // A transaction with work in it is rolled back; the caller goes on.
  session.StartTransaction();
  session.ExecSQL("INSERT INTO zelk_test.faults VALUES ('x', 0, NULL, NULL)");
  EXPECT_NO_THROW(p->HandleDbError(session, cause));
  EXPECT_FALSE(session.InTransaction());
  EXPECT_EQ(Scalar("SELECT count(*) FROM zelk_test.faults"), "0");
  // No transaction: nothing to do.
  EXPECT_NO_THROW(p->HandleDbError(session, cause));

  // A lost session: the error leaves HandleDbError.
  session.StartTransaction();
  session.ExecSQL("SELECT 1");
  KillSession();
  EXPECT_ANY_THROW(session.ExecSQL("SELECT 1"));
  EXPECT_ANY_THROW(p->HandleDbError(session, cause));
}

}  // namespace
}  // namespace zelk::test
