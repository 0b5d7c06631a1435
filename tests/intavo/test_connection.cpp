/*
 * Integration tests of TdmConnection and TdmMainDataModule against a PgTestDatabase, each
 * connecting through Configure with the web account. They check that Connect reuses one session,
 * and what a refused login or a missing schema leaves in LastError and the session. They check
 * that a connection ended on the server is made again by the next Connect, and the version and
 * download-order reads. The last test checks that each stored-procedure component binds exactly
 * its routine's arguments and runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/pgtest.h"
#include "db/routine.h"
#include "db/sqltext.h"
#include "import/udmConnection.h"

namespace zelk {
namespace {

using test::PgTestDatabase;

class ConnectionTest : public ::testing::Test {
 protected:
  void Configure(TdmConnection& c, const PgTestDatabase& db) {
    c.Server = db.ServerName();
    c.Username = test::kWebAccount;
    c.Password = test::kWebPassword;
    c.Schema = "ZELK";
    // 0x102 is 258; its low byte, 2, is what the first test expects in the session's Home.
    c.Home = 0x102;  // only the low byte reaches the session
  }
};

TEST_F(ConnectionTest, ConnectingTwiceConnectsOnce) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  db::TOraSession* first = c.Connect();
  ASSERT_NE(first, nullptr) << c.LastErrorText();
  const int backend = first->BackendPid();
  db::TOraSession* second = c.Connect();
  // Same pointer and same backend process: the second Connect reuses the open session instead of
  // logging in again.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->BackendPid(), backend);
  EXPECT_EQ(first->Home, 2);
  EXPECT_FALSE(first->AutoCommit);
  // The schema named "ZELK" comes back as lower case, and the session does not autocommit.
  EXPECT_EQ(first->CurrentSchema(), "zelk");
  EXPECT_EQ(c.LastError, nullptr);
}

TEST_F(ConnectionTest, ARefusedLoginLeavesTheServersTextInLastError) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  c.Password = "wrong";
  EXPECT_EQ(c.Connect(), nullptr);
  ASSERT_NE(c.LastError, nullptr);
  EXPECT_NE(c.LastErrorText().find("password authentication failed"), std::string::npos)
      << c.LastErrorText();
  EXPECT_EQ(c.LastError->ErrorCode(), 1017);
  // With no session, RequireSession raises EDAError instead of returning one.
  EXPECT_THROW(c.RequireSession(), db::EDAError);

  // The next good connect clears it.
  c.Password = test::kWebPassword;
  EXPECT_NE(c.Connect(), nullptr);
  EXPECT_EQ(c.LastError, nullptr);
}

TEST_F(ConnectionTest, ASchemaThatDoesNotExistFailsTheConnect) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  c.Schema = "NO_SUCH_SCHEMA";
  EXPECT_EQ(c.Connect(), nullptr);
  EXPECT_FALSE(c.LastErrorText().empty());
  // The schema is checked as part of Connect, and its failure leaves the session disconnected.
  EXPECT_FALSE(c.OraSession.Connected());
}

TEST_F(ConnectionTest, ALostConnectionIsMadeAgainByTheNextCaller) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  TdmMainDataModule dm(c);
  db::TOraSession* session = c.Connect();
  ASSERT_NE(session, nullptr);
  const int backend = session->BackendPid();
  // Ends the session's server process from the test database's own connection, so the client finds
  // out only on its next call.
  db.Exec("SELECT pg_terminate_backend(" + std::to_string(backend) + ")");

  // The call that meets the dropped connection fails; the next one connects again.
  EXPECT_ANY_THROW(dm.GetDbVersion(*session));
  ASSERT_NE(c.LastError, nullptr);
  db::TOraSession* again = c.Connect();
  ASSERT_NE(again, nullptr) << c.LastErrorText();
  // A different backend process shows a fresh login, not the dropped session brought back.
  EXPECT_NE(again->BackendPid(), backend);
  EXPECT_EQ(dm.GetDbVersion(*again), "1.0.0");
}

TEST_F(ConnectionTest, DbVersionIsTheFirstRowsVersionOrEmpty) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  TdmMainDataModule dm(c);
  db::TOraSession& session = c.RequireSession();
  EXPECT_EQ(dm.GetDbVersion(session), "1.0.0");
  EXPECT_TRUE(dm.qrVersionDB.Active());  // left open
  session.Rollback();

  db.Exec("DELETE FROM zelk.version_db");
  // With the table emptied, the read yields an empty string instead of raising.
  EXPECT_EQ(dm.GetDbVersion(session), "");
}

TEST_F(ConnectionTest, DownloadOrderComesFromTheWebDatabase) {
  PgTestDatabase db(PgTestDatabase::Content::Sample);
  ZELK_REQUIRE_PG(db);
  db.Exec(
      "INSERT INTO zelk.emitents (emitent_num_owner, filial_num_owner, name, download_order) "
      "VALUES (777, 3, 'Test', 42)");
  TdmConnection c;
  Configure(c, db);
  TdmMainDataModule dm(c);
  EXPECT_EQ(dm.GetDownloadOrder(777, 3), 42);
  EXPECT_FALSE(c.OraSession.InTransaction());  // the lone read leaves no transaction open
  const auto logged = db.Scalar(
      "SELECT params::text FROM zelk_test.call_log "
      "WHERE proc = 'zelk_exp_utils.get_emitent_download_order' ORDER BY id DESC LIMIT 1");
  ASSERT_TRUE(logged.has_value());
  // The logged parameters carry both bound values, 3 and 777, under the routine's parameter names.
  EXPECT_EQ(*logged, R"({"p_filial_num_owner": 3, "p_emitent_num_owner": 777})");

  // A failing call raises with the server's text.
  db.Exec(
      "INSERT INTO zelk_test.faults (proc, raise_msg) "
      "VALUES ('zelk_exp_utils.get_emitent_download_order', 'no order today')");
  c.OraSession.Rollback();
  try {
    dm.GetDownloadOrder(777, 3);
    FAIL() << "no error";
  } catch (const db::EDAError& e) {
    EXPECT_NE(std::string(e.what()).find("no order today"), std::string::npos) << e.what();
  }
}

TEST_F(ConnectionTest, DownloadOrderWithoutAConnectionRaisesTheConnectError) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  c.Password = "wrong";
  TdmMainDataModule dm(c);
  try {
    dm.GetDownloadOrder(1, 1);
    FAIL() << "no error";
  } catch (const db::EDAError& e) {
    // GetDownloadOrder connects by itself, and when that fails it raises with the same text that
    // LastErrorText gives.
    EXPECT_EQ(std::string(e.what()), c.LastErrorText());
  }
}

// Every component's bind names are exactly the arguments of its routine in the web database, in
// the routine's order, and every call runs.
TEST_F(ConnectionTest, EveryCallMatchesItsRoutine) {
  PgTestDatabase db;
  ZELK_REQUIRE_PG(db);
  TdmConnection c;
  Configure(c, db);
  TdmMainDataModule dm(c);
  db::TOraSession& session = c.RequireSession();

  db::TOraQuery* const components[] = {
      &dm.ospEmitentOwnerIns,
      &dm.ospClientListConfirmUpdate,
      &dm.ospClientListUpdate,
      &dm.ospServices,
      &dm.ospEmitent,
      &dm.ospPos,
      &dm.ospPosVisible,
      &dm.ospPosPrices,
      &dm.ospADParams,
      &dm.ospRfidParams,
      &dm.ospClientDataUpdate,
      &dm.ospHolder,
      &dm.ospAccounts,
      &dm.ospClearDataOnClient,
      &dm.ospAdClientParams,
      &dm.ospDrResult,
      &dm.ospConfirmDr,
      &dm.ospDdResult,
      &dm.ospConfirmDd,
      &dm.ospCards,
      &dm.ospPurse,
      &dm.ospMifareOnCard,
      &dm.ospTransactions,
      &dm.ospOilResult,
      &dm.ospConfirmOil,
      &dm.ospConfirmChHolder,
      &dm.ospConfirmBlockCard,
      &dm.ospIbsClear,
      &dm.ospIbsAdd,
      &dm.ospMifareOnClient,
      &dm.ospImportOrder,
      &dm.ospSetLastUpdate,
  };
  std::vector<std::string> called;
  for (db::TOraQuery* sp : components) {
    const auto block = db::sql::ParseCallBlock(sp->SQL());
    ASSERT_TRUE(block.has_value()) << sp->SQL();
    const auto routine = session.DescribeRoutine(block->routine.schema, block->routine.name);
    std::vector<std::string> args;
    for (const auto& a : routine->args) {
      // Arguments of mode 't' are left out, so only the arguments a call binds are compared, in
      // the routine's order.
      if (a.mode != 't') args.push_back(a.name);
    }
    std::vector<std::string> binds;
    for (const auto& b : block->args) binds.push_back(db::sql::FoldName(b));
    EXPECT_EQ(binds, args) << sp->SQL();
    // ospImportOrder alone has a call block with no result target; every other block assigns one.
    EXPECT_EQ(block->result.empty(), sp != &dm.ospImportOrder) << sp->SQL();

    // A fault makes each routine return at once, whatever its parameters.
    db.Exec("INSERT INTO zelk_test.faults (proc, outres) VALUES ('" + routine->display + "', 0)");
    // Each component runs on the one session from RequireSession, so the commit below covers every
    // call.
    sp->SetSession(&session);
    EXPECT_NO_THROW(sp->ExecSQL()) << sp->SQL();
    called.push_back(routine->display);
  }
  session.Commit();
  // The commit makes the call log visible to the test database's connection. The 32 components
  // must then log 32 distinct routines, so no two components may share one.
  EXPECT_EQ(db.Scalar("SELECT count(DISTINCT proc) FROM zelk_test.call_log"),
            std::to_string(called.size()));
}

}  // namespace
}  // namespace zelk
