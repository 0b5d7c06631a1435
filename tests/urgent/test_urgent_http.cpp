// Urgent runs for centres that take HTTP, against the reference database and a private centre
// simulator: what the centre receives, which requests its answers confirm, and what a refused or
// failed call leaves behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "../support/net.h"
#include "../support/pgtest.h"
#include "urgent_fixture.h"

namespace zelk::test {
namespace {

using Ids = std::vector<std::string>;

std::string Str(long v) {
  return std::to_string(v);
}

TEST_F(UrgentHttpTest, LostCardsAreSentAndTheAcceptedOnesConfirmedWithoutTheMainThread) {
  const int e = AddHttpEmitent(20, 1);
  const int c1 = AddClient(e, 3001, 2);
  const int c2 = AddClient(e, 3002, 1);
  const long r1 = AddLostCard(e, c1, "7800000000030015", "Утеряна на АЗС", "2024-02-01 10:00:00");
  const long r2 = AddLostCard(e, c2, "7800000000030023", "a\tb <&>", "2024-02-01 11:30:00");
  const long r3 = AddLostCard(e, c1, "7800000000030031", "", "2024-02-02 09:05:07");

  RunUrgent(/*HandleAnswers=*/false);
  // The confirmations need no turn of the main thread (whose timer they must never hold).
  ASSERT_TRUE(clients_->WaitIdle(std::chrono::seconds(60)));

  const auto calls = CentreCalls();
  ASSERT_EQ(calls.size(), 1u) << "no change-holder call without change-holder requests";
  EXPECT_EQ(calls[0].function, "ReceiveLostCardRequest");
  EXPECT_EQ(calls[0].signature, "ok");
  ASSERT_EQ(calls[0].data.size(), 3u);
  using Row = std::map<std::string, std::string>;
  EXPECT_EQ(calls[0].data[0], (Row{{"RequestID", Str(r1)},
                                   {"ClientID", "3001"},
                                   {"ClientType", "2"},
                                   {"CardNumber", "7800000000030015"},
                                   {"Comment", "Утеряна на АЗС"},
                                   {"DateCreate", "2024-02-01 10:00:00"}}));
  EXPECT_EQ(calls[0].data[1].at("Comment"), "a\tb <&>");
  EXPECT_EQ(calls[0].data[1].at("ClientType"), "1");
  EXPECT_EQ(calls[0].data[2].at("Comment"), "");
  EXPECT_EQ(calls[0].data[2].at("DateCreate"), "2024-02-02 09:05:07");

  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(r1), Str(r2), Str(r3)}));
  for (long r : {r1, r2, r3}) EXPECT_EQ(LostCardState(r), "2");

  const std::string port = std::to_string(centre_->port());
  const std::vector<std::string> expected = {
      "[20, 1]  Connection params changed. Setting new params.",
      "[20, 1]  Connected to 127.0.0.1:" + port,
      "[20, 1] Lost card request.  Start confirm requests",
      "[20, 1] Lost card request. Request with ID = " + Str(r1) + " confirmed",
      "[20, 1] Lost card request. Request with ID = " + Str(r2) + " confirmed",
      "[20, 1] Lost card request. Request with ID = " + Str(r3) + " confirmed",
      "[20, 1] Lost card request. Confirmed 3 of 3 requests",
      "[20, 1] Lost card request.  Finish confirm requests",
  };
  const auto journal = LinesStarting("[20, 1]");
  EXPECT_EQ(journal, expected);

  // Confirmed requests are not sent again.
  RunUrgent();
  EXPECT_EQ(CentreCalls().size(), 1u);
}

TEST_F(UrgentHttpTest, ChangeHolderRequestsLikewiseAndTheSecondRunKeepsTheConnection) {
  const int e = AddHttpEmitent(21, 3);
  const int c = AddClient(e, 4001, 3);
  const long lost = AddLostCard(e, c, "7800000000040011", "Stolen");
  const long h1 = AddChangeHolder(e, c, "7800000000040011", "Козлова Мария");
  const long h2 = AddChangeHolder(e, c, "7800000000040029", "Petrov");
  // The lost card: nothing accepted. The holders: only the second one, then (next run) the first.
  SetAnswers("none\nids " + Str(h2) + "\nnone\nall\n");

  RunUrgent();
  auto calls = CentreCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].function, "ReceiveLostCardRequest");
  EXPECT_EQ(calls[1].function, "ReceiveChangeHolderRequest");
  ASSERT_EQ(calls[1].data.size(), 2u);
  EXPECT_EQ(calls[1].data[0],
            (std::map<std::string, std::string>{{"RequestID", Str(h1)},
                                                {"ClientID", "4001"},
                                                {"ClientType", "3"},
                                                {"CardNumber", "7800000000040011"},
                                                {"NewName", "Козлова Мария"},
                                                {"DateCreate", "2024-02-01 12:30:00"}}));
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_change_holder"), (Ids{Str(h2)}));
  EXPECT_EQ(ChangeHolderState(h1), "0");
  EXPECT_EQ(ChangeHolderState(h2), "2");
  EXPECT_EQ(LostCardState(lost), "0");
  EXPECT_TRUE(HasLine("[21, 3] Lost card request.  No results of requests to confirm"));
  EXPECT_TRUE(HasLine("[21, 3] Change holder request. Start confirm requests"));
  EXPECT_TRUE(
      HasLine("[21, 3] Change holder request.  Request with ID = " + Str(h2) + " confirmed"));
  EXPECT_TRUE(HasLine("[21, 3] Change holder request.  Confirmed 1 of 1 requests"));
  EXPECT_TRUE(HasLine("[21, 3] Change holder request. Finish confirm requests"));

  // The second run: the same settings, so no reconfiguration, and the kept connection.
  RunUrgent();
  calls = CentreCalls();
  ASSERT_EQ(calls.size(), 4u);
  ASSERT_EQ(calls[3].data.size(), 1u);
  EXPECT_EQ(calls[3].data[0].at("RequestID"), Str(h1));
  EXPECT_EQ(ChangeHolderState(h1), "2");
  EXPECT_EQ(CountLines("[21, 3]  Connection params changed. Setting new params."), 1);
  EXPECT_EQ(LinesStarting("[21, 3]  Connected to").size(), 1u);
  for (const auto& call : calls) EXPECT_EQ(call.connection, calls[0].connection);
}

TEST_F(UrgentHttpTest, RefusedAndFailedCallsLeaveTheRequestsPendingAndAreJournaled) {
  const std::string port = std::to_string(centre_->port());
  struct Case {
    const char* answer;
    std::string line;  // behind the emitent's prefix
  };
  const std::vector<Case> cases = {
      {"fail", "Lost card request.  Cannot confirm requests. Error on server."},
      {"ids -1 {id}", "Lost card request.  Cannot confirm requests. Error on server."},
      {"none", "Lost card request.  No results of requests to confirm"},
      {"status 500", " Error in sending via http: The server answered HTTP 500 Error"},
      {"fault", " Error in sending via http: Remote function failed: The receiver failed (code 2)"},
      {"garbage", " Error in sending via http: The answer is not XML"},
      {"close", " Error! Connection to 127.0.0.1:" + port + " lost"},
  };
  // The calls of different emitents run side by side: one run per case keeps each case's call
  // the one its answer line is meant for. A case's request is parked once it has been checked.
  std::string answers;
  for (const auto& c : cases) answers += std::string(c.answer) + "\n";
  std::vector<long> requests;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].answer);
    const int e = AddHttpEmitent(40 + static_cast<int>(i), 1);
    const long r = AddLostCard(e, AddClient(e, 5000 + static_cast<int>(i), 1), "78", "x");
    requests.push_back(r);
    std::string line = answers;
    for (auto at = line.find("{id}"); at != std::string::npos; at = line.find("{id}"))
      line.replace(at, 4, Str(r));
    SetAnswers(line);
    RunUrgent();
    EXPECT_EQ(CentreCalls().size(), i + 1);
    EXPECT_EQ(LostCardState(r), "0");
    const std::string prefix = "[" + std::to_string(40 + i) + ", 1] ";
    EXPECT_EQ(LinesStarting(prefix + cases[i].line).size(), 1u);
    EXPECT_TRUE(LinesStarting(prefix + "Lost card request. Confirmed").empty());
    Exec("UPDATE zelk.lost_card_requests SET state = 9 WHERE request_id = " + Str(r) +
         " RETURNING state");
  }
  EXPECT_TRUE(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card").empty());
  Exec("UPDATE zelk.lost_card_requests SET state = 0 WHERE state = 9 RETURNING state");

  // The next urgent run sends them all again.
  SetAnswers("");
  RunUrgent();
  EXPECT_EQ(CentreCalls().size(), 2 * cases.size());
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card").size(), cases.size());
}

TEST_F(UrgentHttpTest, ACallSignedWithAnotherKeyIsRefusedByTheCentre) {
  const int e = AddHttpEmitent(22, 1);
  const long r = AddLostCard(e, AddClient(e, 6001, 1), "78", "x");
  settings_.HttpSecureKey = "NOTTHEKEY123";
  RunUrgent();
  auto calls = CentreCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].signature, "bad");
  EXPECT_EQ(calls[0].answered, "status 403");
  EXPECT_EQ(calls[0].rows, 0) << "a refused call is not read";
  EXPECT_EQ(LostCardState(r), "0");
  EXPECT_TRUE(HasLine(
      "[22, 1]  Error in sending via http: The server answered HTTP 403 Invalid signature"));
  for (const auto& line : Journal()) EXPECT_EQ(line.find("NOTTHEKEY123"), std::string::npos);

  settings_.HttpSecureKey = "GLIDORAFUMEK";
  RunUrgent();
  calls = CentreCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].signature, "ok");
  EXPECT_EQ(LostCardState(r), "2");
}

TEST_F(UrgentHttpTest, AnUnreachableCentreIsJournaledAndTheRunGoesOn) {
  const int closedPort = ClosedLoopbackPort();
  const int dead = AddHttpEmitent(23, 1, closedPort);
  const long r1 = AddLostCard(dead, AddClient(dead, 7001, 1), "78", "x");
  const int alive = AddHttpEmitent(24, 1);
  const long r2 = AddLostCard(alive, AddClient(alive, 7002, 1), "79", "y");
  RunUrgent();
  EXPECT_TRUE(HasLine("[23, 1]  Error! Cannot connect to 127.0.0.1:" + std::to_string(closedPort) +
                      ". Check connection settings."));
  EXPECT_EQ(LostCardState(r1), "0");
  EXPECT_EQ(LostCardState(r2), "2");
  EXPECT_TRUE(HasLine("Finish RequestData"));
}

TEST_F(UrgentHttpTest, EachConfirmationIsATransactionOfItsOwn) {
  const int e = AddHttpEmitent(25, 1);
  const int c = AddClient(e, 8001, 1);
  const long a = AddLostCard(e, c, "1", "");
  const long b = AddLostCard(e, c, "2", "");
  const long d = AddLostCard(e, c, "3", "");
  // The database refuses to confirm the second request.
  db_->Exec(
      "CREATE FUNCTION zelk_test.refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'refused by the test'; END $$; "
      "CREATE TRIGGER refuse BEFORE UPDATE ON zelk.lost_card_requests FOR EACH ROW WHEN "
      "(OLD.request_id = " +
      Str(b) + ") EXECUTE FUNCTION zelk_test.refuse()");
  // The centre also names a request it was never sent (another emitent's).
  const int other = AddHttpEmitent(26, 1);
  const long foreign = AddLostCard(other, AddClient(other, 8002, 1), "4", "");
  // Parked while the run sends, so that the one call is emitent 25's.
  Exec("UPDATE zelk.lost_card_requests SET state = 9 WHERE request_id = " + Str(foreign) +
       " RETURNING state");
  SetAnswers("ids " + Str(a) + " " + Str(b) + " " + Str(d) + " " + Str(foreign) + "\n");
  RunUrgent();

  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(a), Str(d)}))
      << "the refused confirmation is rolled back with its call";
  EXPECT_EQ(LostCardState(a), "2");
  EXPECT_EQ(LostCardState(b), "0");
  EXPECT_EQ(LostCardState(d), "2");
  EXPECT_EQ(LostCardState(foreign), "9");
  const std::string k = "[25, 1] Lost card request. ";
  EXPECT_TRUE(HasLine(k + "Request with ID = " + Str(a) + " confirmed"));
  const auto refused =
      LinesStarting(k + "Cannot confirm request with ID = " + Str(b) + " due to error: ");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].find("refused by the test"), std::string::npos) << refused[0];
  EXPECT_TRUE(HasLine(k + "Request with ID = " + Str(d) + " confirmed"));
  EXPECT_TRUE(HasLine(k + "Cannot confirm request with ID = " + Str(foreign) +
                      " due to error: the centre was not sent a request with this ID"));
  EXPECT_TRUE(HasLine(k + "Confirmed 2 of 4 requests"));
}

TEST_F(UrgentHttpTest, ALostDatabaseConnectionIsMadeAgainForTheNextAnswer) {
  const int e = AddHttpEmitent(27, 1);
  const int c = AddClient(e, 9001, 1);
  const long a = AddLostCard(e, c, "1", "");
  RunUrgent();
  ASSERT_EQ(LostCardState(a), "2");
  // The module's own connection is cut by the server.
  db_->Exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND pid <> pg_backend_pid() AND usename <> 'postgres'");
  const long b = AddLostCard(e, c, "2", "");
  RunUrgent();
  EXPECT_EQ(LostCardState(b), "2");
  EXPECT_TRUE(HasLine("[27, 1] Lost card request. Confirmed 1 of 1 requests"));
  EXPECT_EQ(LinesStarting("[27, 1] Lost card request. Cannot confirm").size(), 0u);
}

TEST_F(UrgentHttpTest, ACentreThatNeverAnswersHoldsNoRunAndTheStopEndsItsCalls) {
  SilentListener silent;
  const std::string port = std::to_string(silent.port());
  const int mute = AddHttpEmitent(30, 1, silent.port());
  const long waiting = AddLostCard(mute, AddClient(mute, 9101, 1), "1", "");
  const int alive = AddHttpEmitent(31, 1);
  const long answered = AddLostCard(alive, AddClient(alive, 9102, 1), "2", "");
  TdmHttpClient& module = clients_->GetClient(mute);

  RunUrgent(/*HandleAnswers=*/false);
  // The run has ended while its call still waits for the centre.
  EXPECT_FALSE(module.WaitIdle(std::chrono::milliseconds(0)));
  EXPECT_TRUE(HasLine("Lost Card Requests http send finish"));
  EXPECT_TRUE(HasLine("Finish RequestData"));
  // The connection is journaled when it is made, not when the call ends; the other centre's
  // answer is confirmed meanwhile.
  EXPECT_TRUE(PumpUntil([&] { return HasLine("[30, 1]  Connected to 127.0.0.1:" + port); }));
  EXPECT_TRUE(PumpUntil([&] { return LostCardState(answered) == "2"; }));
  EXPECT_FALSE(module.WaitIdle(std::chrono::milliseconds(0)));

  // More runs: the centre still has the call, so they send it nothing and say so once.
  RunUrgent(/*HandleAnswers=*/false);
  RunUrgent(/*HandleAnswers=*/false);
  EXPECT_TRUE(module.CallWaiting(TUrgentRequestKind::LostCard));
  EXPECT_EQ(CountLines("[30, 1] Lost card request. The centre still has the previous call: "
                       "requests stay pending until it ends"),
            1);

  // The service stops: the one call ends, nothing of it is confirmed.
  clients_->CancelCalls();
  EXPECT_TRUE(clients_->WaitIdle(std::chrono::milliseconds(0)));
  EXPECT_FALSE(module.CallWaiting(TUrgentRequestKind::LostCard));
  HandlePostedAnswers();
  EXPECT_EQ(CountLines("[30, 1]  Error in sending via http: The call was cancelled before the "
                       "server answered"),
            1);
  EXPECT_EQ(LostCardState(waiting), "0");
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(answered)}));
  EXPECT_EQ(CentreCalls().size(), 1u) << "the answered request is not sent again";
}

TEST_F(UrgentHttpTest, ATimedOutCallEndsWithTheErrorLineAndTheModuleRecovers) {
  SilentListener silent;
  const std::string port = std::to_string(silent.port());
  const int e = AddHttpEmitent(32, 1, silent.port());
  const long r = AddLostCard(e, AddClient(e, 9201, 1), "1", "");
  clients_->GetClient(e).httpClient.Timeout = std::chrono::milliseconds(500);

  // Two calls, one after the other: the second run comes once the first call has timed out.
  TdmHttpClient& module = clients_->GetClient(e);
  RunUrgent(/*HandleAnswers=*/false);
  ASSERT_TRUE(PumpUntil([&] { return !module.CallWaiting(TUrgentRequestKind::LostCard); }));
  RunUrgent();
  const auto errors = LinesStarting("[32, 1]  Error in sending via http: ");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("timed out"), std::string::npos) << errors[0];
  // Each timed-out call drops its connection: an answer that comes late is never read as the
  // answer of the next call.
  const auto journal = LinesStarting("[32, 1]");
  const std::vector<std::string> events(journal.begin() + 1, journal.end());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "[32, 1]  Connected to 127.0.0.1:" + port,
                        errors[0],
                        "[32, 1]  Disconnected from 127.0.0.1:" + port,
                        "[32, 1]  Connected to 127.0.0.1:" + port,
                        errors[1],
                        "[32, 1]  Disconnected from 127.0.0.1:" + port,
                    }));
  EXPECT_EQ(LostCardState(r), "0");

  // The centre comes back on another port: the next run reaches it.
  Exec("UPDATE zelk.emitents SET http_port = " + std::to_string(centre_->port()) +
       " WHERE emitent_id_web = " + std::to_string(e) + " RETURNING http_port");
  RunUrgent();
  EXPECT_EQ(LostCardState(r), "2");
  EXPECT_EQ(CountLines("[32, 1]  Connection params changed. Setting new params."), 2);
}

TEST_F(UrgentHttpTest, ASlowCentresAnswerIsConfirmedAfterTheRunHasEnded) {
  const int e = AddHttpEmitent(33, 1);
  const int c = AddClient(e, 9301, 1);
  const long lost = AddLostCard(e, c, "1", "");
  const long holder = AddChangeHolder(e, c, "1", "New");
  SetAnswers("delay 8000 all\ndelay 100 all\n");  // long beside any run, even a sanitized one
  TdmHttpClient& module = clients_->GetClient(e);

  RunUrgent(/*HandleAnswers=*/false);
  EXPECT_FALSE(module.WaitIdle(std::chrono::milliseconds(0))) << "the run waited for the answer";
  EXPECT_TRUE(HasLine("Change Holder Requests http send finish"));
  EXPECT_TRUE(PumpUntil([&] { return ChangeHolderState(holder) == "2"; }));
  EXPECT_EQ(LostCardState(lost), "2") << "the calls are answered in the order they were made";
  // A confirmation is journaled after its commit: the lines are waited for themselves.
  EXPECT_TRUE(
      PumpUntil([&] { return HasLine("[33, 1] Lost card request. Confirmed 1 of 1 requests"); }));
  EXPECT_TRUE(PumpUntil(
      [&] { return HasLine("[33, 1] Change holder request.  Confirmed 1 of 1 requests"); }));
}

TEST_F(UrgentHttpTest, AnAnswerThatCameAfterTheStopIsStillConfirmedButNoneThatDidNot) {
  const int e = AddHttpEmitent(34, 1);
  const int c = AddClient(e, 9401, 1);
  const long first = AddLostCard(e, c, "1", "");
  const long second = AddChangeHolder(e, c, "1", "New");
  SetAnswers("all\ndelay 30000 all\n");
  TdmHttpClient& module = clients_->GetClient(e);
  RunUrgent(/*HandleAnswers=*/false);
  // The first answer has come and waits for the main thread; the second call waits for its
  // answer when the service stops.
  EXPECT_TRUE(PumpUntil([&] { return CentreCalls().size() == 2u; }));
  clients_->CancelCalls();
  EXPECT_TRUE(module.WaitIdle(std::chrono::milliseconds(0)));
  HandlePostedAnswers();
  EXPECT_EQ(LostCardState(first), "2");
  EXPECT_EQ(ChangeHolderState(second), "0");
  EXPECT_TRUE(
      HasLine("[34, 1]  Error in sending via http: The call was cancelled before the "
              "server answered"));
}

// A centre that holds every call for a while and then answers them all: while it holds the
// lost-card call, urgent runs (as many as come) send it nothing more and say so once; the answer
// confirms the request once, and a later request gets a call of its own.
TEST_F(UrgentHttpTest, ACentreThatHoldsItsCallGetsNoOtherAndItsAnswerConfirmsOnce) {
  const int e = AddHttpEmitent(35, 1);
  const int c = AddClient(e, 9501, 1);
  const long lost = AddLostCard(e, c, "1", "");
  SetAnswers("delay 3000 all\ndelay 3000 all\n");
  TdmHttpClient& module = clients_->GetClient(e);
  const std::string notice =
      "[35, 1] Lost card request. The centre still has the previous call: requests stay pending "
      "until it ends";

  RunUrgent(/*HandleAnswers=*/false);
  ASSERT_TRUE(module.CallWaiting(TUrgentRequestKind::LostCard));
  int runs = 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto confirmed = [&] { return LostCardState(lost) == "2"; };
  while (!confirmed()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    RunUrgent(/*HandleAnswers=*/false);
    ++runs;
    // A turn of the main thread's loop between runs: the answer is handled there once it came.
    (void)PumpUntil(confirmed, std::chrono::milliseconds(100));
  }
  EXPECT_GT(runs, 2) << "runs came while the centre held the call";
  EXPECT_EQ(CentreCalls().size(), 1u);
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(lost)}));
  EXPECT_EQ(CountLines(notice), 1);
  // The call ends after its answer has been confirmed and journaled.
  EXPECT_TRUE(PumpUntil([&] { return !module.CallWaiting(TUrgentRequestKind::LostCard); }));

  // The next request gets the next call; while the centre holds that one, it is said once more.
  const long next = AddLostCard(e, c, "2", "");
  RunUrgent(/*HandleAnswers=*/false);
  RunUrgent(/*HandleAnswers=*/false);
  EXPECT_TRUE(PumpUntil([&] { return LostCardState(next) == "2"; }));
  EXPECT_EQ(CentreCalls().size(), 2u);
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(lost), Str(next)}));
  EXPECT_EQ(CountLines(notice), 2);
}

// A run reads the pending requests while the centre's answer to the call that carries some of
// them is being confirmed, and hands its rows to the centre's module once that call has ended: the
// centre gets the requests still pending, and none that the answer has just confirmed.
TEST_F(UrgentHttpTest, RequestsConfirmedWhileARunHandsItsRowsOverAreNotSentAgain) {
  const int e = AddHttpEmitent(36, 1);
  const int c = AddClient(e, 9601, 1);
  const long held = AddLostCard(e, c, "1", "");
  TdmHttpClient& module = clients_->GetClient(e);
  // The confirmation of the answer waits on this lock until the run has read its rows.
  db::TOraSession holder;
  holder.Server = db_->AdminConnInfo();
  holder.AutoCommit = false;
  holder.Connect();
  holder.ExecSQL("SELECT 1 FROM zelk.lost_card_requests WHERE request_id = " + Str(held) +
                 " FOR UPDATE");
  RunUrgent(/*HandleAnswers=*/false);
  ASSERT_TRUE(module.CallWaiting(TUrgentRequestKind::LostCard));
  const long fresh = AddLostCard(e, c, "2", "");

  db::TOraSession session;
  db_->Configure(session);
  session.Connect();
  db::TOraQuery rows(&session);
  rows.SetSQL("SELECT * FROM zelk_utils.get_lost_card_request_http(" + std::to_string(e) + ")");
  rows.Open();
  ASSERT_EQ(rows.RecordCount(), 2) << "both pending when the run reads them";
  holder.Rollback();
  ASSERT_TRUE(PumpUntil([&] { return !module.CallWaiting(TUrgentRequestKind::LostCard); }));
  ASSERT_EQ(LostCardState(held), "2");

  THttpClientParams centre;
  centre.Server = "127.0.0.1";
  centre.Port = centre_->port();
  clients_->Send(TUrgentRequestKind::LostCard, e, session,
                 TUrgentCallSettings{"ZELK", settings_.HttpSecureKey, true}, centre, "[36, 1] ",
                 rows);
  HandlePostedAnswers();
  const auto calls = CentreCalls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].data.size(), 1u);
  EXPECT_EQ(calls[1].data[0].at("RequestID"), Str(fresh));
  EXPECT_EQ(ConfirmCalls("zelk_exp_utils.set_confirm_lost_card"), (Ids{Str(held), Str(fresh)}));
}

}  // namespace
}  // namespace zelk::test
