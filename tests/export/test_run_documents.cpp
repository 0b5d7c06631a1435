// Runs against the reference web database delivering to a real centre simulator: what each
// emitent receives, byte for byte, and what the run commits, journals and leaves pending.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../remote/centre_process.h"
#include "../support/dravexsettings.h"
#include "export/requestdoc.h"
#include "run_fixture.h"

namespace zelk::test {
namespace {

// Each test sets up emitents, clients and request rows in the web database, or replaces one of its
// cursor functions, then calls RunBody once or more. It then checks three things: the documents
// the centre simulator stored, the journal lines, and the state columns the run committed or
// rolled back. The fixture starts one CentreProcess per test in SetUp, and Documents reads what it
// stored. RecordingSender takes the place of the urgent HTTP sender for as long as a test installs
// it. Offsets such as 58 are kHeader's length: "<DDReqs>" is 8 characters, and the checked
// 66-character prefix is kHeader plus it.
const std::string kHeader(kRequestDataHeader);
// The first document of a main run, and all an emitent with nothing pending receives: an empty
// client list and an empty transaction list.
const std::string kEmptyFirst = kHeader + "<ClientList></ClientList><TRNs></TRNs></RequestData>";

class RunDocuments : public ExportRunTest {
 protected:
  // The base SetUp runs first; if it skipped or failed, centre_ stays null and no simulator is
  // started.
  void SetUp() override {
    ExportRunTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    centre_ = std::make_unique<CentreProcess>();
  }

  // Only the stored bytes are kept; the names the simulator paired them with are dropped.
  std::vector<std::string> Documents() const {
    std::vector<std::string> docs;
    for (auto& [name, bytes] : centre_->StoredDocuments()) docs.push_back(bytes);
    return docs;
  }

  // Replaces a cursor of zelk_utils with rows of the test's own (same signature).
  void Cursor(const std::string& name, const std::string& columns, const std::string& select) {
    // The name carries the argument list, so CREATE OR REPLACE swaps the body of the existing
    // function, and the export calls it as before while getting the test's rows.
    db_->Exec("CREATE OR REPLACE FUNCTION zelk_utils." + name + " RETURNS TABLE (" + columns +
              ") LANGUAGE sql AS $$ " + select + " $$");
  }

  // Null when SetUp stopped early; otherwise the one simulator every emitent in the test is
  // pointed at.
  std::unique_ptr<CentreProcess> centre_;
};

TEST_F(RunDocuments, EmitentWithoutPendingDataGetsTheOneEmptyDocument) {
  AddEmitent(12, 1, 0, centre_->address(), "");
  // The main run sends the emitent the one empty document; the urgent run that follows delivers
  // nothing, yet still journals its start line.
  RunBody(/*Urgent=*/false);
  EXPECT_EQ(Documents(), std::vector<std::string>{kEmptyFirst});

  RunBody(/*Urgent=*/true);
  EXPECT_EQ(Documents().size(), 1u) << "an urgent run sends it nothing";
  EXPECT_EQ(CountLines("Starting send urgent data..."), 1);
}

// Each row is 7 characters of `<DD V="`, 99,990 letters and 3 of `"/>`, so exactly 100,000 bytes;
// 32 rows come out as documents of 15, 15 and 2 rows.
TEST_F(RunDocuments, RowsOf100000BytesSplit15And15And2) {
  AddEmitent(12, 1, 0, centre_->address(), "");
  Cursor("get_dd_request(p_emitent_id_web numeric)", "requestdata text",
         "SELECT '<DD V=\"' || repeat(chr(97 + g % 26), 100000 - 10) || '\"/>' "
         "FROM generate_series(0, 31) g ORDER BY g");
  RunBody(false);
  const auto docs = Documents();
  // docs[0] is the empty first document, so the three DD documents are docs[1] to docs[3].
  ASSERT_EQ(docs.size(), 4u);
  const std::size_t rows[] = {15, 15, 2};
  char next = 'a';
  for (int d = 0; d < 3; ++d) {
    const std::string& doc = docs[d + 1];
    // Header 58 + "<DDReqs>" 8 + rows + "</DDReqs>" 9 + "</RequestData>" 14; for 15 rows that is
    // 1,500,089 bytes.
    ASSERT_EQ(doc.size(), 58 + 8 + rows[d] * 100'000 + 9 + 14) << d;
    EXPECT_EQ(doc.substr(0, 66), kHeader + "<DDReqs>");
    EXPECT_EQ(doc.substr(doc.size() - 23), "</DDReqs></RequestData>");
    // The row letter cycles with the series index, g % 26, and next wraps the same way after 'z',
    // so row 26 overall is 'a' again, carried across documents.
    for (std::size_t r = 0; r < rows[d]; ++r, next = next == 'z' ? 'a' : next + 1)
      EXPECT_EQ(doc[66 + r * 100'000 + 7], next) << "document " << d << " row " << r;
  }
  EXPECT_EQ(CountLines("DDRequest list"), 1);
}

// Sixteen client rows of 100,000 bytes each (`<C V="` 6, 99,991 'c', `"/>` 3) are more than the DD
// test fit in one document, yet they stay together in docs[0].
TEST_F(RunDocuments, LargeClientListTravelsWholeAndTransactionsFollowGrouped) {
  AddEmitent(12, 1, 0, centre_->address(), "");
  Cursor("get_client_list(p_zelk_emitent_id numeric)", "requestdata text",
         "SELECT '<C V=\"' || repeat('c', 100000 - 9) || '\"/>' FROM generate_series(1, 16)");
  Cursor("get_trn_list(p_zelk_emitent_id numeric)", "client_type numeric, requestdata2 text",
         "SELECT t, r FROM (VALUES (1, 1::numeric, '<a/>'), (2, 1, '<b/>'), (3, 2, '<c/>'), "
         "(4, 1, '<d/>')) v(n, t, r) ORDER BY n");
  RunBody(false);
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 2u);
  // 58 + "<ClientList>" 12 + 1,600,000 + "</ClientList>" 13 + "<TRNs>" 6 + "</TRNs>" 7 + 14: the
  // first document's TRNs stay empty.
  EXPECT_EQ(docs[0].size(), 58 + 12 + 1'600'000 + 13 + 6 + 7 + 14);
  EXPECT_EQ(docs[0].substr(docs[0].size() - 40), "</ClientList><TRNs></TRNs></RequestData>");
  // Groups follow runs of equal type, not distinct types: types 1,1,2,1 give three groups, with
  // type 1 opened twice.
  EXPECT_EQ(docs[1], kHeader +
                         "<TRNs><TrnGroup Type=\"1\"><a/><b/></TrnGroup>"
                         "<TrnGroup Type=\"2\"><c/></TrnGroup>"
                         "<TrnGroup Type=\"1\"><d/></TrnGroup></TRNs></RequestData>");
}

// Each row is `<T N="` 6, a two-digit number, `" V="` 5, 99,984 't' and `"/>` 3, so 100,000 bytes.
// Row 16 does not fit after 15, so the group is closed and then reopened in the next document.
TEST_F(RunDocuments, SplitInsideATransactionGroupReopensTheGroup) {
  AddEmitent(12, 1, 0, centre_->address(), "");
  Cursor("get_trn_list(p_zelk_emitent_id numeric)", "client_type numeric, requestdata2 text",
         "SELECT 1::numeric, '<T N=\"' || lpad(g::text, 2, '0') || '\" V=\"' || "
         "repeat('t', 100000 - 16) || '\"/>' FROM generate_series(1, 16) g ORDER BY g");
  RunBody(false);
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 2u);
  const std::string open = kHeader + "<ClientList></ClientList><TRNs><TrnGroup Type=\"1\">";
  EXPECT_EQ(docs[0].substr(0, open.size()), open);
  // After the 15 rows come "</TrnGroup>" 11, "</TRNs>" 7 and "</RequestData>" 14.
  EXPECT_EQ(docs[0].size(), open.size() + 15 * 100'000 + 11 + 7 + 14);
  EXPECT_EQ(docs[0].substr(docs[0].size() - 32), "</TrnGroup></TRNs></RequestData>");
  // The second document starts again with the TRNs and TrnGroup tags of the same type, and its
  // first row is number 16.
  const std::string next = kHeader + "<TRNs><TrnGroup Type=\"1\"><T N=\"16\"";
  EXPECT_EQ(docs[1].substr(0, next.size()), next);
  EXPECT_EQ(docs[1].substr(docs[1].size() - 32), "</TrnGroup></TRNs></RequestData>");
}

TEST_F(RunDocuments, RowTextsOfRealRequestsInWindows1251) {
  const int e = AddEmitent(12, 1, 0, centre_->address(), "");
  // The name mixes Cyrillic with a CJK character, so the expected text shows both how code-page
  // characters are written and how one outside the code page is written.
  const int c = AddClient(e, 1001, 2, "Иванов 中", /*Pending=*/true);
  const std::string ids = std::to_string(e) + ", " + std::to_string(c);
  db_->Exec(
      "INSERT INTO zelk.dr_requests (emitent_id_web, client_id_web, card_number, service_id, "
      "amount, date_of) VALUES (" +
      ids + ", '7800', 1, 10.5, '2024-01-31 23:59:59')");
  db_->Exec(
      "INSERT INTO zelk.oil_requests (emitent_id_web, client_id_web, card_number, date_begin, "
      "date_of) VALUES (" +
      ids + ", '78%d00', '2024-02-01 00:00:00', '2024-02-05 10:20:30')");
  RunBody(false);
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 3u);
  // The Cyrillic letters arrive as single bytes and the CJK character as a numeric character
  // reference, while the empty e-mail and phone still appear as attributes.
  EXPECT_EQ(docs[0], kHeader + "<ClientList><Client ClientWebID=\"" + std::to_string(c) +
                         "\" ID=\"1001\" Type=\"2\" Name=\"\xC8\xE2\xE0\xED\xEE\xE2 &#20013;\" "
                         "EMail=\"\" Phone=\"\"/></ClientList><TRNs></TRNs></RequestData>");
  // The DR row writes 10.5 with a comma and the date as yyyymmddhhmmss, so 2024-01-31 23:59:59
  // becomes 20240131235959.
  EXPECT_EQ(docs[1], kHeader +
                         "<DRReqs><DRReq DR_Request_ID=\"1\" ClientID=\"1001\" CardNumber=\"7800\" "
                         "ServiceID=\"1\" Amount=\"10,5\" Date_Of=\"20240131235959\"/></DRReqs>"
                         "</RequestData>");
  // The RCL row uses dd-mm-yyyy hh:mm:ss, and the "%d" inside the card number arrives unchanged.
  EXPECT_EQ(docs[2], kHeader +
                         "<RCLReqs><RCLReq RCL_Request_ID=\"1\" ClientID=\"1001\" "
                         "CardNumber=\"78%d00\" Date_Begin=\"01-02-2024 00:00:00\" "
                         "Date_Of=\"05-02-2024 10:20:30\"/></RCLReqs></RequestData>");
  // Each section's work is committed once delivered.
  EXPECT_EQ(Exec("SELECT state FROM zelk.dr_requests"), "1");
  EXPECT_EQ(Exec("SELECT state FROM zelk.oil_requests"), "1");
  EXPECT_EQ(Exec("SELECT export_pending FROM zelk.clients"), "0");
}

TEST_F(RunDocuments, SectionsInOrderWithTheirJournalLines) {
  const int e = AddEmitent(12, 1, 0, centre_->address(), "");
  const int c = AddClient(e, 1001, 1, "A", true);
  const std::string ids = std::to_string(e) + ", " + std::to_string(c);
  db_->Exec(
      "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) "
      "VALUES (" +
      ids + ", '1'), (" + ids + ", '2')");
  db_->Exec("INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web) VALUES (" + ids + ")");
  db_->Exec(
      "INSERT INTO zelk.change_holder_requests (emitent_id_web, client_id_web, "
      "card_number, new_name) VALUES (" +
      ids + ", '1', 'B')");
  RunBody(false);
  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 4u);
  // Lost cards come before the client list, and the DD and change-holder sections follow in their
  // own documents.
  EXPECT_EQ(docs[0].substr(58, 14), "<LostCardReqs>");
  EXPECT_EQ(docs[1].substr(58, 12), "<ClientList>");
  EXPECT_EQ(docs[2].substr(58, 8), "<DDReqs>");
  EXPECT_EQ(docs[3].substr(58, 14), "<ChHolderReqs>");

  const std::vector<std::string> expected = {
      std::string(60, '-'),
      "Zelk WEB OUT",
      "List of emitents definition",
      "------------------ Emitent: 12 Branch: 1 START ------------------",
      "LostCardRequest list count = 2",
      "Client list",
      "Trn list",
      "DRRequest list",
      "IBSConfirm list",
      "DRConfirm list",
      "DDRequest list",
      "DDConfirm list",
      "RCLRequest list",
      "RCLConfirm list",
      "ChHolderRequest list",
      "PosPricesConfirm list",
      "------------------ Emitent: 12 Branch: 1 FINISH ------------------",
      "Finishing RequestData",
      "Finish RequestData",
  };
  // Find searches from the given index, so each expected line must come after the one before. A
  // miss returns a negative index, which fails the check and leaves at where it was, so the lines
  // after it are still checked.
  int at = 0;
  for (const auto& line : expected) {
    const int found = Find(line, at);
    EXPECT_GE(found, at) << "missing or out of order: " << line;
    if (found >= 0) at = found + 1;
  }
  // The main run asks for lost cards as a main run.
  EXPECT_EQ(Exec("SELECT params->>'p_is_urgent' FROM zelk_test.call_log "
                 "WHERE proc = 'zelk_utils.get_lost_card_request'"),
            "0");
}

TEST_F(RunDocuments, ThreeDocumentsShareOneConnectionAndEachCallIsJournaled) {
  const int e = AddEmitent(15, 2, 0, centre_->address(), "");
  const int c = AddClient(e, 2001, 2, "A", true);
  const std::string ids = std::to_string(e) + ", " + std::to_string(c);
  db_->Exec("INSERT INTO zelk.dr_requests (emitent_id_web, client_id_web) VALUES (" + ids + ")");
  db_->Exec("INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web) VALUES (" + ids + ")");
  // The simulator answers the three documents 0, 5 and 0 in turn.
  centre_->SetAnswers("0\n5\n0\n");
  RunBody(false);
  EXPECT_EQ(centre_->Stat("documents"), 3);
  // The centre sees a single connection, while the journal has a connect pair for each of the
  // three documents.
  EXPECT_EQ(centre_->Stat("document_connections"), 1);
  const std::string host = centre_->address();
  EXPECT_EQ(CountLines("Connecting to \"" + host + "\""), 3);
  EXPECT_EQ(CountLines("Connected to \"" + host + "\" successfully"), 3);
  // A result other than 0 is journaled and the run goes on.
  EXPECT_EQ(CountLines("   Error. Zelk RequestData returned result is 5 | Emitent: 15 Branch: 2"),
            1);
  // Only the two documents answered 0 journal a completed transfer; the DD section, the last one,
  // is still committed.
  EXPECT_EQ(CountLines("   Data transfer completed"), 2);
  EXPECT_EQ(Exec("SELECT state FROM zelk.dd_requests"), "1");
  EXPECT_EQ(CountPrefix("   Error. Request Data: "), 0);
}

TEST_F(RunDocuments, UnreachableCentreEndsTheRunAndLeavesTheSectionPending) {
  // The connection to ClosedLoopbackPort fails, so the first emitent's delivery fails.
  const int bad = AddEmitent(12, 1, 0, "127.0.0.1:" + std::to_string(ClosedLoopbackPort()), "");
  const int good = AddEmitent(15, 2, 0, centre_->address(), "");
  const int c = AddClient(bad, 1001, 1, "A");
  db_->Exec(
      "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) "
      "VALUES (" +
      std::to_string(bad) + ", " + std::to_string(c) + ", '1')");
  (void)good;
  RunBody(false);
  // The failure ends the whole run, so emitent 15 is never started and nothing at all is stored.
  EXPECT_TRUE(Documents().empty()) << "later emitents wait for the next run";
  EXPECT_EQ(CountPrefix("   Error. Request Data: "), 1);
  EXPECT_EQ(CountLines("------------------ Emitent: 15 Branch: 2 START ------------------"), 0);
  EXPECT_TRUE(HasLine("Finish RequestData"));
  // The lost-card request stays at state 0, unsent, and is picked up by the next run.
  EXPECT_EQ(Exec("SELECT state FROM zelk.lost_card_requests"), "0");

  // The session went back clean: the next run sends the request.
  db_->Exec("UPDATE zelk.emitents SET emit_host = '" + centre_->address() + "'");
  RunBody(false);
  EXPECT_EQ(Exec("SELECT state FROM zelk.lost_card_requests"), "1");
  EXPECT_EQ(Documents().size(), 3u);
}

TEST_F(RunDocuments, RclPatternWithIndexesAndWidthFillsTheDatesOfItsRow) {
  const int e = AddEmitent(12, 1, 0, centre_->address(), "");
  const int c = AddClient(e, 1001, 1, "A");
  db_->Exec("INSERT INTO zelk.oil_requests (emitent_id_web, client_id_web) VALUES (" +
            std::to_string(e) + ", " + std::to_string(c) + ")");
  // The replacement cursor sets state = 1 itself, so the final check shows whether the run
  // committed that change.
  db_->Exec(
      "CREATE OR REPLACE FUNCTION zelk_utils.get_oil_request(p_emitent_id_web numeric) "
      "RETURNS TABLE (requestdata text, date_begin text, date_of text) LANGUAGE plpgsql AS $$ "
      "BEGIN UPDATE zelk.oil_requests SET state = 1; "
      "RETURN QUERY SELECT '<R E=\"%1:s\" B=\"%0:s\" W=\"%12s\"/>'::text, "
      "'01.02.2026'::text, '28.02.2026'::text; END $$");
  RunBody(false);
  const auto docs = Documents();
  // %1:s takes date_of and %0:s takes date_begin. The unindexed %12s then takes the argument after
  // index 0, which is date_of again, right-aligned in 12 columns: two spaces and then the 10
  // characters.
  const std::string row =
      "<RCLReqs><R E=\"28.02.2026\" B=\"01.02.2026\" W=\"  28.02.2026\"/>"
      "</RCLReqs>";
  EXPECT_EQ(std::count_if(docs.begin(), docs.end(),
                          [&](const std::string& d) { return d.find(row) != std::string::npos; }),
            1);
  EXPECT_EQ(Exec("SELECT state FROM zelk.oil_requests"), "1");
}

TEST_F(RunDocuments, BadRclPatternEndsTheRunAndRollsTheSectionBack) {
  const int e = AddEmitent(12, 1, 0, centre_->address(), "");
  const int c = AddClient(e, 1001, 1, "A");
  const std::string ids = std::to_string(e) + ", " + std::to_string(c);
  db_->Exec("INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web) VALUES (" + ids + ")");
  db_->Exec("INSERT INTO zelk.oil_requests (emitent_id_web, client_id_web) VALUES (" + ids + ")");
  // Passing a string to %d makes the pattern fail on the first row.
  db_->Exec(
      "CREATE OR REPLACE FUNCTION zelk_utils.get_oil_request(p_emitent_id_web numeric) "
      "RETURNS TABLE (requestdata text, date_begin text, date_of text) LANGUAGE plpgsql AS $$ "
      "BEGIN UPDATE zelk.oil_requests SET state = 1; "
      "RETURN QUERY SELECT '<R N=\"%d\"/>'::text, 'a'::text, 'b'::text; END $$");
  RunBody(false);
  EXPECT_EQ(CountLines("   Error. Request Data: Format '<R N=\"%d\"/>' invalid or incompatible "
                       "with argument"),
            1);
  // The cursor's own update to state 1 is undone together with the rest of the RCL section.
  EXPECT_EQ(Exec("SELECT state FROM zelk.oil_requests"), "0");
  EXPECT_EQ(Exec("SELECT state FROM zelk.dd_requests"), "1") << "delivered before: committed";
  // The empty first document and the DD document went out before the RCL section failed.
  EXPECT_EQ(Documents().size(), 2u);
  EXPECT_EQ(CountLines("RCLConfirm list"), 0);
}

TEST_F(RunDocuments, DatabaseErrorEndsTheRunWithItsMessage) {
  AddEmitent(12, 1, 0, centre_->address(), "");
  AddEmitent(15, 2, 0, centre_->address(), "");
  // The fault table makes the named procedure raise the given message.
  db_->Exec(
      "INSERT INTO zelk_test.faults (proc, raise_msg) "
      "VALUES ('zelk_utils.get_confirm_ibs', 'IBS confirmations unavailable')");
  RunBody(false);
  const auto lines = Journal();
  ASSERT_EQ(CountPrefix("   Error. Request Data: "), 1);
  for (const auto& l : lines) {
    if (l.rfind("   Error. Request Data: ", 0) == 0) {
      EXPECT_NE(l.find("IBS confirmations unavailable"), std::string::npos) << l;
    }
  }
  // Only emitent 12's first document was delivered: the raised error stopped the run before
  // emitent 15.
  EXPECT_EQ(Documents(), std::vector<std::string>{kEmptyFirst});
  // DRConfirm comes after IBSConfirm in the section order, so it is never reached.
  EXPECT_EQ(CountLines("DRConfirm list"), 0);
  EXPECT_TRUE(HasLine("Finish RequestData"));
}

TEST_F(RunDocuments, NoDatabaseEndsTheRunAtOnce) {
  // Pointing the server at a closed loopback port leaves no session at all.
  settings_.ServerNameWeb =
      "host=127.0.0.1 port=" + std::to_string(ClosedLoopbackPort()) + " dbname=web";
  RunBody(false);
  EXPECT_EQ(CountLines("   Error. Request Data: Error. Oracle Session object not available"), 1);
  EXPECT_TRUE(HasLine("Finishing RequestData"));
  EXPECT_TRUE(HasLine("Finish RequestData"));
}

// With extended logs off, the failing delivery leaves the error line as the journal's only line;
// even the start and finish lines are gone.
TEST_F(RunDocuments, DetailLinesOnlyWithExtendedLogs) {
  AddEmitent(12, 1, 0, "127.0.0.1:" + std::to_string(ClosedLoopbackPort()), "");
  settings_.WebExtendedLogs = false;
  RunBody(false);
  const auto lines = Journal();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("   Error. Request Data: ", 0), 0u) << lines[0];
}

TEST_F(RunDocuments, DumpsEveryDeliveredDocumentWhole) {
  const int e = AddEmitent(12, 1, 0, centre_->address(), "");
  const int c = AddClient(e, 1001, 1, "A", true);
  db_->Exec("INSERT INTO zelk.dd_requests (emitent_id_web, client_id_web) VALUES (" +
            std::to_string(e) + ", " + std::to_string(c) + ")");
  // WebOutFiles = 1 makes the run write each document it delivers into the dump folder.
  settings_.WebOutFiles = 1;
  RunBody(false);
  std::string dumped, delivered;
  for (const auto& name : FilesIn(dir_->path() / "dump"))
    dumped += ReadBytes(dir_->path() / "dump" / name);
  for (const auto& d : Documents()) delivered += d;
  EXPECT_EQ(Documents().size(), 2u);
  // Concatenating the files in FilesIn order and the documents in Documents order must give the
  // same bytes.
  EXPECT_EQ(dumped, delivered);
}

// Urgent runs: lost cards only, and for centres that take HTTP, the remote functions.
class RecordingSender : public TUrgentHttpSender {
 public:
  // One call to the sender, holding the settings it received and the request ids it read.
  struct Call {
    TUrgentRequestKind kind = TUrgentRequestKind::LostCard;
    int emitent = 0;
    std::string schema, key, prefix, server;
    bool detail = false;
    std::vector<std::string> requestIds;
  };
  // Stands in for the HTTP client: it records the call and reads Rows to the end instead of
  // sending anything.
  void Send(TUrgentRequestKind Kind, int EmitentIdWeb, db::TOraSession&,
            const TUrgentCallSettings& Settings, const THttpClientParams& Params,
            const std::string& Prefix, db::TOraQuery& Rows) override {
    Call call;
    call.kind = Kind;
    call.emitent = EmitentIdWeb;
    call.schema = Settings.ShemaWeb;
    call.key = Settings.HttpSecureKey;
    call.detail = Settings.WebExtendedLogs;
    call.prefix = Prefix;
    call.server = Params.Server;
    // Reads each row's request_id, advancing until Eof.
    for (; !Rows.Eof(); Rows.Next())
      call.requestIds.push_back(Rows.FieldByName("request_id").AsString());
    calls.push_back(call);
  }
  std::vector<Call> calls;
};

// The plain emitent's lost card goes to the centre as a document. The HTTP emitent's lost cards
// and change-holder requests go to the sender. The change-holder requests of both emitents produce
// no document.
TEST_F(RunDocuments, UrgentRunSendsLostCardsAndHandsHttpCentresToTheirClients) {
  const int plain = AddEmitent(12, 1, 0, centre_->address(), "");
  const int http = AddEmitent(20, 1, 0, centre_->address(), "", /*UseHttp=*/1);
  for (int e : {plain, http}) {
    const int c = AddClient(e, 1000 + e, 1, "A", true);
    const std::string ids = std::to_string(e) + ", " + std::to_string(c);
    db_->Exec(
        "INSERT INTO zelk.lost_card_requests (emitent_id_web, client_id_web, card_number) "
        "VALUES (" +
        ids + ", '1')");
    db_->Exec(
        "INSERT INTO zelk.change_holder_requests (emitent_id_web, client_id_web, "
        "card_number, new_name) VALUES (" +
        ids + ", '1', 'B'), (" + ids + ", '2', 'C')");
  }
  RecordingSender sender;
  // The sender is installed only around the urgent run, and removed before the later main run.
  SetUrgentHttpSender(&sender);
  settings_.HttpSecureKey = "RUNKEY";
  RunBody(/*Urgent=*/true);
  SetUrgentHttpSender(nullptr);

  const auto docs = Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].substr(58, 14), "<LostCardReqs>");
  EXPECT_EQ(Exec("SELECT params->>'p_is_urgent' FROM zelk_test.call_log "
                 "WHERE proc = 'zelk_utils.get_lost_card_request'"),
            "1");
  // The start line is journaled once for each emitent; the one-emitent urgent run above counted it
  // once.
  EXPECT_EQ(CountLines("Starting send urgent data..."), 2);
  ASSERT_EQ(sender.calls.size(), 2u);
  EXPECT_EQ(sender.calls[0].kind, TUrgentRequestKind::LostCard);
  EXPECT_EQ(sender.calls[0].requestIds.size(), 1u);
  EXPECT_EQ(sender.calls[1].kind, TUrgentRequestKind::ChangeHolder);
  EXPECT_EQ(sender.calls[1].requestIds.size(), 2u);
  EXPECT_EQ(sender.calls[0].emitent, http);
  // The prefix is built from the emitent number and branch, 20 and 1.
  EXPECT_EQ(sender.calls[0].prefix, "[20, 1] ");
  EXPECT_EQ(sender.calls[0].schema, "ZELK");
  EXPECT_EQ(sender.calls[0].key, "RUNKEY");
  EXPECT_TRUE(sender.calls[0].detail);
  // Only the host of the centre address reaches the client parameters.
  EXPECT_EQ(sender.calls[0].server, "127.0.0.1");
  for (const char* line :
       {"Lost Card Requests http send start", "Lost Card Requests http send finish",
        "Change Holder Requests http send start", "Change Holder Requests http send finish"})
    EXPECT_EQ(CountLines(line), 1) << line;
  // Nothing of the main run's sections.
  EXPECT_EQ(CountLines("Client list"), 0);

  // A main run builds the HTTP centre's lost cards like anyone else's.
  RunBody(false);
  // Each emitent's main-run lost-card call is logged with p_is_urgent 0, which makes 2.
  EXPECT_EQ(Exec("SELECT count(*) FROM zelk_test.call_log WHERE proc = "
                 "'zelk_utils.get_lost_card_request' AND params->>'p_is_urgent' = '0'"),
            "2");
}

// With no rows the sender is never called, but the start and finish lines are still journaled, and
// nothing is stored.
TEST_F(RunDocuments, UrgentHttpListWithoutRowsMakesNoCall) {
  AddEmitent(20, 1, 0, centre_->address(), "", 1);
  RecordingSender sender;
  SetUrgentHttpSender(&sender);
  RunBody(true);
  SetUrgentHttpSender(nullptr);
  EXPECT_TRUE(sender.calls.empty());
  EXPECT_EQ(CountLines("Lost Card Requests http send start"), 1);
  EXPECT_EQ(CountLines("Change Holder Requests http send finish"), 1);
  EXPECT_TRUE(Documents().empty());
}

}  // namespace
}  // namespace zelk::test
