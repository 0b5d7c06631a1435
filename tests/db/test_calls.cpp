// Stored-procedure calls, cursors, function results and plain queries against a real server.
#include <gtest/gtest.h>

#include "../support/pgtest.h"
#include "db/db.h"

using namespace zelk::db;
using zelk::test::PgTestDatabase;
using namespace std::chrono;

namespace {

class Calls : public ::testing::Test {
 protected:
  // Defaults to the schema-only database; SampleCalls passes Sample to get the sample data that
  // its test reads.
  explicit Calls(PgTestDatabase::Content content = PgTestDatabase::Content::Schema)
      : db_(content) {}

  // Configure must run before Connect, because the session takes its connection settings from the
  // test database.
  void SetUp() override {
    ZELK_REQUIRE_PG(db_);
    db_.Configure(s_);
    s_.Connect();
  }

  // Test routines of every shape, in a schema of their own.
  void MakeTestRoutines() {
    // Besides echo and rows, this adds a parameterless procedure, a table with an insert procedure
    // for the transaction test, and two same-named functions that differ only in argument type for
    // the overload test.
    db_.Exec(R"sql(
      CREATE SCHEMA t;
      GRANT USAGE ON SCHEMA t TO "VANTRIMQUOSHEL";
      CREATE PROCEDURE t.echo(p_n numeric, p_s text, p_d timestamp, INOUT p_io text,
                              INOUT p_ion numeric, OUT p_o_n numeric, OUT p_o_s text,
                              OUT p_o_d timestamp)
      LANGUAGE plpgsql AS $$
      BEGIN
        p_o_n := p_n; p_o_s := p_s; p_o_d := p_d;
        p_io := p_io || '!'; p_ion := p_ion * 2;
      END $$;
      CREATE FUNCTION t.rows(p_count numeric, p_prefix text)
      RETURNS TABLE (n numeric, label text, at timestamp)
      LANGUAGE sql AS $$
        SELECT g, p_prefix || g, timestamp '2024-01-31 23:59:59.123' + g * interval '1 day'
          FROM generate_series(1, p_count::int) g
      $$;
      CREATE FUNCTION t.twice(p_x numeric) RETURNS numeric LANGUAGE sql AS $$ SELECT p_x * 2 $$;
      CREATE FUNCTION t.fn_out(p_x numeric, OUT p_y numeric, OUT p_z text)
      LANGUAGE sql AS $$ SELECT p_x + 1, 'z' || p_x $$;
      CREATE PROCEDURE t.noop() LANGUAGE sql AS $$ SELECT 1 $$;
      CREATE TABLE t.items (id int PRIMARY KEY, name text);
      GRANT ALL ON t.items TO "VANTRIMQUOSHEL";
      CREATE PROCEDURE t.add_item(p_id numeric, p_name text)
      LANGUAGE sql AS $$ INSERT INTO t.items VALUES (p_id, p_name) $$;
      CREATE FUNCTION t.over(a numeric) RETURNS numeric LANGUAGE sql AS $$ SELECT a $$;
      CREATE FUNCTION t.over(a text) RETURNS text LANGUAGE sql AS $$ SELECT a $$;
    )sql");
  }

  // Declared before s_, so the test database is built before the session that Configure later
  // fills.
  PgTestDatabase db_;
  TOraSession s_;
};

class SampleCalls : public Calls {
 protected:
  SampleCalls() : Calls(PgTestDatabase::Content::Sample) {}
};

// Adds the time of day to midnight of the calendar date, with no time zone applied; At(2024, 2, 1,
// 23, 59, 59, 123) is midnight of 1 Feb 2024 plus 23h 59m 59.123s.
DateTime At(int y, unsigned m, unsigned d, int hh = 0, int mi = 0, int ss = 0, int ms = 0) {
  return DateTime{local_days{year{y} / month{m} / day{d}}.time_since_epoch() + hours{hh} +
                  minutes{mi} + seconds{ss} + milliseconds{ms}};
}

}  // namespace

TEST_F(Calls, NamedInOutAndInOutParametersAndNullsRoundTrip) {
  MakeTestRoutines();
  // io_after and ion_after are the INOUT values expected back: echo appends '!' to p_io and
  // doubles p_ion, so "x" and 1.25 give "x!" and Decimal 2.50, while "" and -7 give "!" and -14.
  struct Case {
    Value n, s, d, io, ion;
    Value io_after, ion_after;
  } cases[] = {
      {Value(std::int64_t{42}), Value(std::string("Пётр \"O'Neil\"")),
       Value(At(2010, 2, 1, 10, 20, 30, 500)), Value(std::string("x")), Value(1.25),
       Value(std::string("x!")), Value(Decimal{"2.50"})},
      {Value(), Value(), Value(), Value(), Value(), Value(), Value()},
      {Value(-0.1), Value(std::string("")), Value(At(1, 1, 1)), Value(std::string("")),
       Value(std::int64_t{-7}), Value(std::string("!")), Value(Decimal{"-14"})},
      {Value(std::string("12345678901234567890.123")), Value(std::string("a")),
       Value(ZeroDateTime()), Value(), Value(std::int64_t{0}), Value(), Value(Decimal{"0"})},
  };
  TOraStoredProc sp(&s_);
  // Upper-case name for a routine created in lower case; the call is expected to resolve anyway.
  sp.SetStoredProcName("T.ECHO");
  // One component serves every case, so each case overwrites the values the previous call set.
  for (const auto& c : cases) {
    // Names in any letter case; values left over from the previous call are replaced.
    sp.ParamByName("P_N").SetValue(c.n);
    sp.ParamByName("p_S").SetValue(c.s);
    sp.ParamByName("p_d").SetValue(c.d);
    sp.ParamByName("P_IO").SetValue(c.io);
    sp.ParamByName("P_ION").SetValue(c.ion);
    sp.ExecProc();
    // Labels any failure below with the case's p_n text, so the failing row can be told apart.
    SCOPED_TRACE(c.n.AsString());
    EXPECT_EQ(sp.ParamByName("p_o_n").IsNull(), c.n.IsNull());
    EXPECT_EQ(sp.ParamByName("p_o_n").AsString(), c.n.AsString());
    EXPECT_EQ(sp.ParamByName("P_O_S").IsNull(), c.s.IsNull());
    EXPECT_EQ(sp.ParamByName("P_O_S").AsString(), c.s.AsString());
    EXPECT_EQ(sp.ParamByName("P_O_D").IsNull(), c.d.IsNull());
    // Dates are compared only when set; the null case is covered by the IsNull check above.
    if (!c.d.IsNull()) {
      EXPECT_EQ(sp.ParamByName("P_O_D").AsDateTime(), c.d.AsDateTime());
    }
    // Compared as whole Values, so type counts too: a numeric INOUT comes back as Decimal, and a
    // null p_io stays null because null || '!' is null.
    EXPECT_EQ(sp.ParamByName("p_io").GetValue(), c.io_after);
    EXPECT_EQ(sp.ParamByName("p_ion").GetValue(), c.ion_after);
  }
  // After a call the parameters carry the routine's directions.
  EXPECT_EQ(sp.ParamByName("p_n").ParamType(), TParamType::ptInput);
  EXPECT_EQ(sp.ParamByName("p_io").ParamType(), TParamType::ptInputOutput);
  EXPECT_EQ(sp.ParamByName("p_o_s").ParamType(), TParamType::ptOutput);
}

TEST_F(Calls, ClearedParametersAreSentAsNull) {
  MakeTestRoutines();
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.echo");
  sp.Prepare();
  // Prepare lists the routine's parameters in its order with their directions.
  std::vector<std::string> names;
  // Collects the names by position, which shows both their order and the lower-case spelling
  // Prepare gives them.
  for (int i = 0; i < sp.Params().Count(); ++i) names.push_back(sp.Params()[i].Name());
  EXPECT_EQ(names, (std::vector<std::string>{"p_n", "p_s", "p_d", "p_io", "p_ion", "p_o_n", "p_o_s",
                                             "p_o_d"}));
  // Only p_n and p_io are set; the other inputs go unset on this call.
  sp.ParamByName("p_n").SetAsInteger(5);
  sp.ParamByName("p_io").SetAsString("keep");
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("p_io").AsString(), "keep!");
  // After ClearValues every input is sent as null, so the outputs that echo copies from inputs
  // also come back null.
  sp.Params().ClearValues();
  sp.ExecProc();
  EXPECT_TRUE(sp.ParamByName("p_o_n").IsNull());
  EXPECT_TRUE(sp.ParamByName("p_io").IsNull());

  // An empty text stands for NULL where the argument is a number or a date, as with Oracle; a
  // text argument keeps it.
  sp.ParamByName("p_n").SetAsString("");
  sp.ParamByName("p_d").SetAsString("");
  sp.ParamByName("p_s").SetAsString("");
  sp.ExecProc();
  EXPECT_TRUE(sp.ParamByName("p_o_n").IsNull());
  EXPECT_TRUE(sp.ParamByName("p_o_d").IsNull());
  EXPECT_FALSE(sp.ParamByName("p_o_s").IsNull());
  // A number given as text reaches a number argument.
  sp.ParamByName("p_n").SetAsString("12");
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("p_o_n").AsInteger(), 12);
}

TEST_F(Calls, CursorRowsAreReadByFieldName) {
  MakeTestRoutines();
  // As a block, with the output cursor named like the original call.
  TOraQuery q(&s_);
  // The block passes a third placeholder that is not among the function's arguments; the table the
  // function returns is expected to arrive through it as the result set.
  q.SetSQL("begin   t.rows(:p_count, :p_prefix, :p_dataset); end;");
  q.ParamByName("P_COUNT").SetAsInteger(3);
  q.ParamByName("p_prefix").SetAsString("n");
  q.Open();
  ASSERT_TRUE(q.Active());
  EXPECT_EQ(q.RecordCount(), 3);
  std::vector<std::string> labels;
  for (; !q.Eof(); q.Next()) {
    // RecNo counts from 1, as n does from generate_series(1, 3), so each row's n equals its record
    // number.
    EXPECT_EQ(q.FieldByName("N").AsInteger(), q.RecNo());
    labels.push_back(q.FieldByName("Label").AsString());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"n1", "n2", "n3"}));
  q.First();
  // Row 1 is the base timestamp plus one day: 2024-01-31 23:59:59.123 + 1 day = 2024-02-01
  // 23:59:59.123.
  EXPECT_EQ(q.FieldByName("at").AsDateTime(), At(2024, 2, 1, 23, 59, 59, 123));
  EXPECT_EQ(q.FieldByName("at").DataType(), TFieldType::ftDateTime);
  // FieldByName throws for an unknown field, while FindField reports absence by returning a falsy
  // value.
  EXPECT_THROW(q.FieldByName("missing"), EDatabaseError);
  EXPECT_FALSE(q.FindField("missing"));

  // The same as a stored procedure; a cursor parameter of any name given the cursor type.
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.rows");
  // A count of 0 makes generate_series empty, so the component opens with no rows, Active yet
  // already at Eof.
  sp.ParamByName("p_count").SetAsInteger(0);
  sp.ParamByName("p_prefix").SetAsString("x");
  sp.ParamByName("p_cur").SetDataType(TFieldType::ftCursor);
  sp.ExecProc();
  EXPECT_TRUE(sp.Active());
  EXPECT_TRUE(sp.Eof());
  EXPECT_EQ(sp.RecordCount(), 0);
}

TEST_F(Calls, FunctionResults) {
  MakeTestRoutines();
  TOraQuery q(&s_);
  q.SetSQL(":RESULT := T.TWICE(:P_X)");
  q.ParamByName("p_x").SetAsFloat(2.25);
  q.ExecSQL();
  // 2.25 * 2 is returned as numeric 4.5 and read as text.
  EXPECT_EQ(q.ParamByName("result").AsString(), "4.5");
  EXPECT_EQ(q.ParamByName("RESULT").ParamType(), TParamType::ptResult);

  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.twice");
  sp.Prepare();
  // Prepare puts the return value first, ahead of the function's own arguments.
  EXPECT_EQ(sp.Params()[0].Name(), "RESULT");
  sp.ParamByName("p_x").SetAsInteger(21);
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("RESULT").AsInteger(), 42);

  // A function with OUT arguments fills them like a procedure.
  sp.SetStoredProcName("t.fn_out");
  sp.ParamByName("p_x").SetAsInteger(1);
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("p_y").AsInteger(), 2);
  EXPECT_EQ(sp.ParamByName("p_z").AsString(), "z1");

  sp.SetStoredProcName("t.noop");
  EXPECT_NO_THROW(sp.ExecProc());
}

TEST_F(Calls, PlainQueriesWithBoundParameters) {
  MakeTestRoutines();
  db_.Exec("INSERT INTO t.items VALUES (1, 'one'), (2, 'two'), (3, NULL)");
  TOraQuery q(&s_);
  // :name appears twice but is bound once; when it is unset, ":name is null" holds, so ids 2 and 3
  // both match.
  q.SetSQL(
      "select id, name from t.items where id >= :lo and (name = :name or :name is null)"
      " order by id");
  q.ParamByName("lo").SetAsInteger(2);
  q.Open();
  EXPECT_EQ(q.RecordCount(), 2);  // :name NULL
  // Parameters keep their values across Open, so lo stays 2 and the filter now leaves only id 2.
  q.ParamByName("NAME").SetAsString("two");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 1);
  EXPECT_EQ(q.FieldByName("id").AsInteger(), 2);
  EXPECT_THROW(q.ParamByName("nope"), EDatabaseError);

  q.SetSQL("update t.items set name = :n where name is null");
  q.ParamByName("n").SetAsString("three");
  q.ExecSQL();
  EXPECT_EQ(q.RowsAffected(), 1);
  // A statement that returns no rows leaves the component inactive after ExecSQL.
  EXPECT_FALSE(q.Active());
  EXPECT_EQ(db_.Scalar("select name from t.items where id = 3"), "three");
}

TEST_F(Calls, ServerErrorsCarryCodeAndMessage) {
  // The row ties this procedure to the message that the first case below expects its call to fail
  // with.
  db_.Exec(
      "INSERT INTO zelk_test.faults (proc, raise_msg) VALUES "
      "('zelk_exp_utils.set_confirm_lost_card', 'ORA-20001: request is locked')");
  std::vector<std::string> seen;
  s_.OnError = [&](const EDAError& e) { seen.push_back(e.SqlState()); };

  struct Case {
    const char* proc;
    const char* param;
    Value value;
    const char* state;
    int code;
    const char* message_part;
  } cases[] = {
      {"ZELK_EXP_UTILS.set_confirm_lost_card", "P_LOST_CARD_REQ_ID", Value(std::int64_t{1}),
       "P0001", 0, "ORA-20001: request is locked"},
      {"zelk_exp_utils.no_such_proc", "p", Value(std::int64_t{1}), "42883", 6550, "no_such_proc"},
      {"zelk_exp_utils.set_confirm_dr_request", "P_TYPO", Value(std::int64_t{1}), "42883", 6550,
       "P_TYPO"},
      {"zelk_exp_utils.set_confirm_dr_request", "P_DR_REQUEST_ID", Value(std::string("12a")),
       "22P02", 0, "numeric"},
  };
  for (const auto& c : cases) {
    // A fresh component per case, so parameter names from an earlier case do not carry over.
    TOraStoredProc sp(&s_);
    sp.SetStoredProcName(c.proc);
    sp.ParamByName(c.param).SetValue(c.value);
    try {
      sp.ExecProc();
      // Reached only when ExecProc returns normally.
      ADD_FAILURE() << c.proc << " did not fail";
    } catch (const EDAError& e) {
      EXPECT_EQ(e.SqlState(), c.state) << c.proc;
      EXPECT_EQ(e.ErrorCode(), c.code) << c.proc;
      EXPECT_NE(e.Message().find(c.message_part), std::string::npos) << e.Message();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"P0001", "42883", "42883", "22P02"}));
  // The session stays usable.
  EXPECT_NO_THROW(s_.Ping());

  // A missing table in a query.
  TOraQuery q(&s_);
  q.SetSQL("select * from no_such_view");
  try {
    q.Open();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.ErrorCode(), 942);
  }
  // Overloaded names are refused rather than guessed.
  MakeTestRoutines();
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.over");
  sp.ParamByName("a").SetAsInteger(1);
  // One integer argument fits both the numeric and the text t.over, so the call is expected to
  // fail instead of picking one.
  EXPECT_THROW(sp.ExecProc(), EDAError);
}

TEST_F(Calls, StatementsArePreparedOncePerSession) {
  MakeTestRoutines();
  // Counts this session's prepared statements; the counting query may be among them, which is why
  // the checks compare with a baseline taken through the same lambda.
  auto prepared = [&] {
    TOraQuery q(&s_);
    q.SetSQL("select count(*) as n from pg_prepared_statements");
    q.Open();
    return q.FieldByName("n").AsInteger();
  };
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.twice");
  sp.ParamByName("p_x").SetAsInteger(1);
  sp.ExecProc();
  int after_first = prepared();
  for (int i = 0; i < 5; ++i) {
    TOraStoredProc again(&s_);  // another component, the same statement
    again.SetStoredProcName("T.Twice");
    again.ParamByName("p_x").SetAsInteger(i);
    again.ExecProc();
    EXPECT_EQ(again.ParamByName("result").AsInteger(), 2 * i);
  }
  EXPECT_EQ(prepared(), after_first);
  // Statements built at run time do not pile up.
  for (int i = 0; i < 600; ++i) {
    TOraQuery q(&s_);
    q.SetSQL("select " + std::to_string(i) + " as n");
    q.Open();
    ASSERT_EQ(q.FieldByName("n").AsInteger(), i);
  }
  EXPECT_LE(prepared(), 500);
  // A new connection starts afresh.
  s_.Disconnect();
  s_.Connect();
  // After reconnecting, only the counting query is expected to be prepared; re-running sp then
  // brings the count back to the baseline.
  EXPECT_EQ(prepared(), 1);
  sp.ExecProc();
  EXPECT_EQ(prepared(), after_first);
}

TEST_F(Calls, ARoutineReplacedWhileTheSessionLivesIsCalledAnew) {
  MakeTestRoutines();
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("t.twice");
  sp.ParamByName("p_x").SetAsInteger(2);
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("RESULT").AsInteger(), 4);
  db_.Exec(
      "DROP FUNCTION t.twice(numeric);"
      "CREATE FUNCTION t.twice(p_x numeric, p_y numeric) RETURNS numeric"
      " LANGUAGE sql AS $$ SELECT p_x * 2 + coalesce(p_y, 0) $$");
  // With only the two-argument version left, the call as first made fails; once p_y is set, 2 * 2
  // + 1 = 5.
  EXPECT_THROW(sp.ExecProc(), EDAError);  // the old call is gone
  sp.ParamByName("p_y").SetAsInteger(1);
  sp.ExecProc();
  EXPECT_EQ(sp.ParamByName("RESULT").AsInteger(), 5);
}

TEST_F(Calls, TransactionsFollowTheOracleModel) {
  MakeTestRoutines();
  // Reads through the test database's own connection, so it sees only committed rows of the
  // session.
  auto count = [&] { return db_.Scalar("select count(*) from t.items"); };
  TOraStoredProc add(&s_);
  add.SetStoredProcName("t.add_item");

  // AutoCommit on: each call commits by itself.
  add.ParamByName("p_id").SetAsInteger(1);
  add.ExecProc();
  EXPECT_FALSE(s_.InTransaction());
  EXPECT_EQ(count(), "1");

  // An explicit transaction keeps the work pending until commit or rollback.
  s_.StartTransaction();
  EXPECT_TRUE(s_.InTransaction());
  add.ParamByName("p_id").SetAsInteger(2);
  add.ExecProc();
  EXPECT_EQ(count(), "1");
  s_.Rollback();
  EXPECT_FALSE(s_.InTransaction());
  EXPECT_EQ(count(), "1");

  // AutoCommit off: the first statement opens the transaction.
  s_.AutoCommit = false;
  EXPECT_FALSE(s_.InTransaction());
  add.ParamByName("p_id").SetAsInteger(3);
  add.ExecProc();
  EXPECT_TRUE(s_.InTransaction());
  EXPECT_EQ(count(), "1");
  s_.Commit();
  // Ids 1 and 3 are committed; id 2 was rolled back.
  EXPECT_EQ(count(), "2");

  // A failed statement spoils the transaction: commit rolls it back and says so.
  add.ParamByName("p_id").SetAsInteger(4);
  add.ExecProc();
  // Id 1 is already stored, so this insert fails inside the open transaction, after id 4 was
  // added.
  add.ParamByName("p_id").SetAsInteger(1);  // duplicate key
  try {
    add.ExecProc();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.ErrorCode(), 1);
  }
  EXPECT_TRUE(s_.InTransaction());
  try {
    s_.Commit();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.SqlState(), "25P02");
  }
  // The failed commit ends the transaction, and id 4 is lost with it, so the count stays 2.
  EXPECT_FALSE(s_.InTransaction());
  EXPECT_EQ(count(), "2");

  // StartTransaction after a failure starts afresh.
  add.ParamByName("p_id").SetAsInteger(1);
  // AutoCommit is still off, so this failure happens inside a transaction that StartTransaction
  // then replaces; ids 1, 3 and 5 make 3.
  EXPECT_THROW(add.ExecProc(), EDAError);
  s_.StartTransaction();
  add.ParamByName("p_id").SetAsInteger(5);
  add.ExecProc();
  s_.Commit();
  EXPECT_EQ(count(), "3");

  // Disconnecting drops pending work.
  add.ParamByName("p_id").SetAsInteger(6);
  // Id 6 is left uncommitted when the session disconnects.
  add.ExecProc();
  s_.Disconnect();
  EXPECT_FALSE(s_.InTransaction());
  EXPECT_EQ(count(), "3");
}

TEST_F(Calls, SchemaIsSetAsAQuotedIdentifier) {
  // In SQL, "we""ird" is the schema named we"ird: a doubled quote stands for one quote.
  db_.Exec(
      "CREATE SCHEMA \"we\"\"ird\"; CREATE TABLE \"we\"\"ird\".marker (v text);"
      "INSERT INTO \"we\"\"ird\".marker VALUES ('odd');"
      "GRANT USAGE ON SCHEMA \"we\"\"ird\" TO \"VANTRIMQUOSHEL\";"
      "GRANT SELECT ON \"we\"\"ird\".marker TO \"VANTRIMQUOSHEL\"");
  // The Oracle-style name folds to lower case.
  s_.SetSchema("ZELK");
  EXPECT_EQ(s_.CurrentSchema(), "zelk");
  TOraQuery q(&s_);
  // The view is named without a schema; it is found in the schema set above.
  q.SetSQL("select t.DESCRIPTION, t.VERSION from V_ZELK_VERSION_DB t");
  q.Open();
  EXPECT_EQ(q.FieldByName("VERSION").AsString(), "1.0.0");

  // A name with a quote in it names one schema and changes no statement.
  s_.SetSchema("WE\"IRD");
  EXPECT_EQ(s_.CurrentSchema(), "we\"ird");
  q.SetSQL("select v from marker");
  q.Open();
  EXPECT_EQ(q.FieldByName("v").AsString(), "odd");

  // Each text must fail with the codes below and leave the current schema unchanged, the empty
  // text included.
  for (const char* evil : {"zelk; DROP TABLE zelk.emitents", "zelk\", \"public",
                           "zelk'); DROP TABLE zelk.emitents; --", ""}) {
    try {
      s_.SetSchema(evil);
      ADD_FAILURE() << evil;
    } catch (const EDAError& e) {
      EXPECT_EQ(e.SqlState(), "3F000") << evil;
      EXPECT_EQ(e.ErrorCode(), 942);
    }
    EXPECT_EQ(s_.CurrentSchema(), "we\"ird") << evil;
  }
  // The table named in the texts above is still there to be counted.
  EXPECT_EQ(db_.Scalar("select count(*) from zelk.emitents"), "0");

  // Schema as a connection value: applied after every connect.
  TOraSession other;
  db_.Configure(other);
  // A Schema set on the session is applied on each Connect; a schema that does not exist makes
  // Connect fail and leaves the session disconnected.
  other.Schema = "Zelk";
  other.Connect();
  EXPECT_EQ(other.CurrentSchema(), "zelk");
  other.Schema = "missing";
  other.Disconnect();
  EXPECT_THROW(other.Connect(), EDAError);
  EXPECT_FALSE(other.Connected());
}

TEST_F(Calls, LoginFailuresCarryTheirCodes) {
  TOraSession bad;
  db_.Configure(bad);
  bad.Password = "wrong";
  // Captures the error passed to OnError, to check it separately from the thrown one.
  std::optional<EDAError> seen;
  bad.OnError = [&](const EDAError& e) { seen = e; };
  try {
    bad.Connect();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.ErrorCode(), 1017) << e.Message();
    EXPECT_NE(e.Message().find("password authentication failed"), std::string::npos);
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->SqlState(), "28P01");
  EXPECT_FALSE(bad.Connected());

  TOraSession nowhere;
  // Port 1 with a two-second connect timeout makes the connection fail quickly.
  nowhere.Server = "host=127.0.0.1 port=1 connect_timeout=2";
  nowhere.Username = "x";
  try {
    nowhere.Connect();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.SqlState(), "08001");
  }
  EXPECT_THROW(nowhere.Ping(), EDAError);
}

TEST_F(Calls, LostConnectionIsDetectedAndConnectMakesANewOne) {
  int pid = s_.BackendPid();
  ASSERT_GT(pid, 0);
  // The test database's connection ends the session's server process; the session only notices on
  // its next use.
  db_.Exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  EXPECT_THROW(s_.Ping(), EDAError);
  EXPECT_FALSE(s_.Connected());
  s_.Connect();
  // Connect makes a new server connection, so the process id differs.
  EXPECT_NE(s_.BackendPid(), pid);
  EXPECT_NO_THROW(s_.Ping());

  // The same for a call that opens a transaction on its way (AutoCommit off).
  s_.AutoCommit = false;
  TOraStoredProc sp(&s_);
  sp.SetStoredProcName("ZELK_EXP_UTILS.set_confirm_lost_card");
  sp.ParamByName("P_LOST_CARD_REQ_ID").SetAsInteger(1);
  sp.ExecProc();
  s_.Commit();
  // The process of the new connection is ended after the commit, so the next call finds it gone.
  db_.Exec("SELECT pg_terminate_backend(" + std::to_string(s_.BackendPid()) + ")");
  try {
    sp.ExecProc();
    ADD_FAILURE();
  } catch (const EDAError& e) {
    EXPECT_EQ(e.ErrorCode(), 3114) << e.SqlState() << " " << e.Message();
  }
  EXPECT_FALSE(s_.Connected());
  // Losing the connection also clears the session's transaction state.
  EXPECT_FALSE(s_.InTransaction());
  s_.Connect();
  sp.ExecProc();
  // AutoCommit is still off, so the call on the new connection opens a transaction again.
  EXPECT_TRUE(s_.InTransaction());
  s_.Commit();
  // ParamByName is also available through a const reference, and it throws for an unknown name
  // there as well.
  const TOraStoredProc& done = sp;
  EXPECT_EQ(done.ParamByName("p_lost_card_req_id").AsInteger(), 1);
  EXPECT_THROW(done.ParamByName("nothing"), EDatabaseError);
}

TEST_F(SampleCalls, ExportCursorsAndTheirCallShapes) {
  // The statements of the export service, as it writes them.
  TOraQuery q(&s_);
  q.SetSQL("begin   zelk_utils.get_trn_list(:p_zelk_emitent_id, :p_dataset); end;");
  q.ParamByName("p_zelk_emitent_id").SetAsInteger(1);
  // The cursor parameter is given its type explicitly, as the block passes it without any routine
  // metadata.
  q.ParamByName("p_dataset").SetDataType(TFieldType::ftCursor);
  q.Open();
  ASSERT_EQ(q.RecordCount(), 3);
  EXPECT_EQ(q.FieldByName("client_type").AsInteger(), 1);
  EXPECT_NE(q.FieldByName("REQUESTDATA2").AsString().find("Trn_GUID=\"9b2f0c1e-0002\""),
            std::string::npos);

  q.SetSQL(
      "begin   zelk_utils.get_emitent_email(:p_emitent_num, :p_emitent_filial, :p_mail); end;");
  q.ParamByName("p_emitent_num").SetAsInteger(15);
  q.ParamByName("p_emitent_filial").SetAsInteger(2);
  // ExecSQL runs the block and fills the output parameter p_mail, which is never set by the
  // caller.
  q.ExecSQL();
  EXPECT_EQ(q.ParamByName("p_mail").AsString(), "centre15@centre.test");

  q.SetSQL(
      "select v.emitent_id_web, v.emitent_num_owner, v.filial_num_owner, v.emit_type_change,"
      " v.use_http from v_emitent_send_list v");
  // The schema is set after SQL is assigned but before Open; the unqualified view is resolved in
  // that schema when the query is opened.
  s_.SetSchema("ZELK");
  q.Open();
  ASSERT_EQ(q.RecordCount(), 3);
  // Two Next calls from the first row land on the third.
  q.Next();
  q.Next();
  EXPECT_EQ(q.FieldByName("emitent_num_owner").AsString(), "20");
  EXPECT_EQ(q.FieldByName("use_http").AsInteger(), 1);
}
