// Pipelined sessions: calls queued with ExecLater are checked in the order they were made, and the
// first failure is raised as the call itself would have raised it, before anything is committed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/pgtest.h"
#include "../support/process.h"
#include "db/db.h"

using namespace zelk::db;
using zelk::test::PgTestDatabase;

namespace {

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    db_.Exec(R"sql(
      CREATE SCHEMA t;
      GRANT USAGE ON SCHEMA t TO "VANTRIMQUOSHEL";
      CREATE TABLE t.items (id int PRIMARY KEY);
      GRANT ALL ON t.items TO "VANTRIMQUOSHEL";
      -- Stores the item; p_outres is the caller's result code, p_error_txt its text.
      CREATE PROCEDURE t.put(p_id numeric, p_code numeric, OUT p_outres numeric,
                             OUT p_error_txt text)
      LANGUAGE plpgsql AS $$
      BEGIN
        INSERT INTO t.items VALUES (p_id);
        p_outres := p_code;
        p_error_txt := CASE WHEN p_code <> 0 THEN 'item ' || p_id || ' refused' END;
      END $$;
    )sql");
    db_.Configure(s_);
    s_.OnError = [this](const EDAError& e) { reported_.push_back(e.SqlState()); };
    s_.Connect();
    put_.SetSQL("begin T.PUT(:P_ID, :P_CODE, :P_OUTRES, :P_ERROR_TXT); end;");
  }

  std::string Count() { return db_.Scalar("select count(*) from t.items").value_or("?"); }

  // Calls put for the item; the check records the item and fails on a result code.
  void Put(int id, int code = 0) {
    put_.ParamByName("P_ID").SetAsInteger(id);
    put_.ParamByName("P_CODE").SetAsInteger(code);
    put_.ExecLater([this, id](TOraParams& outs) {
      checked_.push_back(id);
      if (outs.ParamByName("P_OUTRES").AsInteger() != 0)
        throw std::runtime_error(outs.ParamByName("P_ERROR_TXT").AsString());
    });
  }

  PgTestDatabase db_{PgTestDatabase::Content::Schema};
  TOraSession s_;
  TOraQuery put_{&s_};
  std::vector<int> checked_;
  std::vector<std::string> reported_;  // OnError
};

TEST_F(Pipeline, QueuedCallsAreCheckedInOrderWhenTheTransactionCommits) {
  s_.Pipelined = true;
  s_.StartTransaction();
  Put(1);  // prepares its statement: waited for
  EXPECT_EQ(checked_, std::vector<int>{1});
  for (int id = 2; id <= 6; ++id) Put(id);
  EXPECT_EQ(s_.DeferredCount(), 5);
  EXPECT_EQ(s_.DeferredSent(), 5u);
  EXPECT_EQ(s_.DeferredSettled(), 0u);
  EXPECT_EQ(checked_.size(), 1u);
  EXPECT_TRUE(s_.InTransaction());
  s_.Commit();
  EXPECT_EQ(checked_, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(s_.DeferredCount(), 0);
  EXPECT_EQ(s_.DeferredSettled(), 5u);
  EXPECT_EQ(s_.DeferredFailedAt(), 0u);
  EXPECT_FALSE(s_.InTransaction());
  EXPECT_EQ(Count(), "6");
  EXPECT_TRUE(reported_.empty());

  // More calls than the queue holds: read on the way, still in order, one commit.
  s_.StartTransaction();
  for (int id = 7; id <= 206; ++id) Put(id);
  EXPECT_LT(s_.DeferredCount(), 200);
  EXPECT_EQ(Count(), "6");
  s_.Commit();
  ASSERT_EQ(checked_.size(), 206u);
  for (int i = 0; i < 206; ++i) ASSERT_EQ(checked_[i], i + 1);
  EXPECT_EQ(Count(), "206");
}

TEST_F(Pipeline, AFailureInTheMiddleIsRaisedAsTheCallWouldAndNothingIsCommitted) {
  Put(100);  // prepared, committed by itself (AutoCommit on)
  ASSERT_EQ(Count(), "1");
  checked_.clear();

  // How each failure is raised by a call that is waited for.
  std::string refused, duplicate;
  s_.StartTransaction();
  try {
    Put(1, 7);
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  s_.Rollback();
  s_.StartTransaction();
  try {
    Put(100);
  } catch (const EDAError& e) {
    duplicate = e.SqlState() + " " + e.Message();
  }
  s_.Rollback();
  ASSERT_EQ(refused, "item 1 refused");
  ASSERT_EQ(duplicate.substr(0, 5), "23505");
  reported_.clear();

  struct Case {
    const char* what;
    int failing;  // the item that fails
    int code;     // its result code; 0: it fails on the server (duplicate key)
    std::string raised;
  } cases[] = {
      {"a refused result code", 3, 9, "item 3 refused"},
      {"a server error", 3, 0, duplicate},
  };
  s_.Pipelined = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checked_.clear();
    s_.StartTransaction();
    for (int id = 1; id <= 5; ++id) {
      if (id == c.failing)
        c.code ? Put(id, c.code) : Put(100);
      else
        Put(id);
    }
    EXPECT_EQ(s_.DeferredCount(), 4);  // the first call opens the transaction: waited for
    std::string raised;
    try {
      s_.Commit();
      ADD_FAILURE() << "the commit succeeded";
    } catch (const EDAError& e) {
      raised = e.SqlState() + " " + e.Message();
    } catch (const std::runtime_error& e) {
      raised = e.what();
    }
    EXPECT_EQ(raised, c.raised);
    // Item 3 was the second call queued; every answer has been read.
    EXPECT_EQ(s_.DeferredFailedAt(), s_.DeferredSent() - 2);
    EXPECT_EQ(s_.DeferredSettled(), s_.DeferredSent());
    // The checks stop at the failing call; the server error is reported once, as a call's is.
    EXPECT_EQ(checked_, c.code ? (std::vector<int>{1, 2, 3}) : (std::vector<int>{1, 2}));
    EXPECT_EQ(reported_.size(), c.code ? 0u : 1u);
    reported_.clear();
    EXPECT_TRUE(s_.InTransaction());
    s_.Rollback();
    EXPECT_FALSE(s_.InTransaction());
    EXPECT_EQ(Count(), "1");
  }

  // The session goes on as before.
  checked_.clear();
  s_.StartTransaction();
  Put(1);
  Put(2);
  s_.Commit();
  EXPECT_EQ(checked_, (std::vector<int>{1, 2}));
  EXPECT_EQ(Count(), "3");
}

TEST_F(Pipeline, AnEarlierQueuedFailureComesBeforeTheNextWaitedForCall) {
  Put(1);
  checked_.clear();
  s_.Pipelined = true;
  s_.StartTransaction();
  Put(2);
  Put(3, 5);
  Put(4);
  TOraQuery count(&s_);
  count.SetSQL("select count(*) as n from t.items");
  try {
    count.Open();
    ADD_FAILURE() << "the query ran";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 3 refused");
  }
  EXPECT_FALSE(count.Active());
  EXPECT_EQ(checked_, (std::vector<int>{2, 3}));
  s_.Rollback();

  // SyncDeferred is such a point too; without a failure the transaction goes on.
  s_.StartTransaction();
  Put(5);
  Put(6);
  EXPECT_EQ(s_.DeferredCount(), 1);
  s_.SyncDeferred();
  EXPECT_EQ(s_.DeferredCount(), 0);
  EXPECT_EQ(checked_, (std::vector<int>{2, 3, 5, 6}));
  count.Open();
  EXPECT_EQ(count.FieldByName("n").AsInteger(), 3);
  s_.Commit();
  EXPECT_EQ(Count(), "3");
}

// A queued call fails its check and the connection is lost before the rest is read: the caller
// learns of the first failure, the one that its calls caused, not of the loss after it.
TEST_F(Pipeline, AQueuedFailureFollowedByALostConnectionIsRaisedAsTheFailure) {
  Put(100);  // prepared, committed by itself
  checked_.clear();
  // Another transaction holds item 5, so the server stops at that call, after the failing one.
  TOraSession holder;
  db_.Configure(holder);
  holder.Connect();
  holder.StartTransaction();
  holder.ExecSQL("insert into t.items values (5)");

  s_.Pipelined = true;
  s_.StartTransaction();
  Put(1);
  Put(3, 4);  // its check fails
  Put(5);     // waits for the other transaction
  Put(6);
  ASSERT_EQ(s_.DeferredCount(), 3);  // the first call opened the transaction, waited for
  const std::string pid = std::to_string(s_.BackendPid());
  // The calls leave at the commit; once the server waits at item 5, end the connection there.
  std::thread killer([&] {
    const std::string waiting = "SELECT wait_event_type FROM pg_stat_activity WHERE pid = " + pid;
    // Ended either way, so that a server that never waits there fails the test, not hangs it.
    const bool waited = zelk::test::WaitUntil([&] { return db_.Scalar(waiting) == "Lock"; });
    db_.Exec("SELECT pg_terminate_backend(" + pid + ", 5000)");
    if (!waited) ADD_FAILURE() << "the server never waited at item 5";
  });
  try {
    s_.Commit();
    ADD_FAILURE() << "the commit succeeded";
  } catch (const EDAError& e) {
    ADD_FAILURE() << "the loss was raised, not the failure: " << e.Message();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 3 refused");
  }
  killer.join();
  EXPECT_EQ(checked_, (std::vector<int>{1, 3}));
  EXPECT_FALSE(s_.Connected());
  holder.Rollback();
}

TEST_F(Pipeline, WithoutPipelineOrTransactionTheCallAndItsCheckRunAtOnce) {
  Put(1);  // prepares
  checked_.clear();
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined);
    s_.Pipelined = pipelined;
    int id = pipelined ? 20 : 10;
    if (!pipelined) s_.StartTransaction();  // not pipelined: in a transaction too
    Put(id);
    EXPECT_EQ(s_.DeferredCount(), 0);
    EXPECT_EQ(checked_.back(), id);
    // The component's own OUT values are set as by ExecSQL.
    put_.ParamByName("P_CODE").SetAsInteger(0);
    EXPECT_EQ(put_.ParamByName("P_OUTRES").IsNull(), false);
    EXPECT_THROW(Put(id + 1, 4), std::runtime_error);
    if (s_.InTransaction()) s_.Commit();
  }
  // Autocommitted one by one outside the transaction; in it both were committed.
  EXPECT_EQ(Count(), "5");
}

}  // namespace

// The commit of one unit of work travels with the first call of the next: the first unit is
// committed once that call returns, a rollback of the second keeps it, and a commit that fails
// is raised as ECommitFailed by the call it travelled with, which did not run.
TEST_F(Pipeline, ACommitSentWithTheNextCall) {
  db_.Exec(R"sql(
    CREATE FUNCTION t.refuse_13() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.id = 13 THEN RAISE EXCEPTION 'thirteen refused at commit'; END IF;
      RETURN NULL;
    END $$;
    CREATE CONSTRAINT TRIGGER refuse_13 AFTER INSERT ON t.items
      DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION t.refuse_13();
  )sql");
  s_.Pipelined = true;
  s_.StartTransaction();
  Put(1);
  Put(2);
  s_.CommitWithNext();
  EXPECT_TRUE(s_.CommitPending());
  EXPECT_FALSE(s_.InTransaction());
  s_.StartTransaction();
  Put(3);  // waited for: carries the COMMIT
  EXPECT_FALSE(s_.CommitPending());
  EXPECT_EQ(Count(), "2");
  s_.Rollback();
  EXPECT_EQ(Count(), "2");

  s_.StartTransaction();
  Put(13);
  s_.CommitWithNext();
  s_.StartTransaction();
  EXPECT_THROW(Put(4), ECommitFailed);
  EXPECT_FALSE(s_.CommitPending());
  EXPECT_EQ(Count(), "2");  // neither 13 nor 4
  s_.StartTransaction();
  Put(4);
  s_.Commit();
  EXPECT_EQ(Count(), "3");

  // Flushed by itself, and by Commit when no call follows.
  s_.StartTransaction();
  Put(5);
  s_.CommitWithNext();
  s_.FlushCommit();
  EXPECT_EQ(Count(), "4");
  s_.StartTransaction();
  Put(13);
  s_.CommitWithNext();
  s_.StartTransaction();
  EXPECT_THROW(s_.Commit(), ECommitFailed);
  EXPECT_EQ(Count(), "4");
}
