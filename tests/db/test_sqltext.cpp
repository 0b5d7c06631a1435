// Statement texts and values, without a server.
#include <gtest/gtest.h>

#include "db/db.h"
#include "db/sqltext.h"

using namespace zelk::db;
using namespace std::chrono;

// TranslateBinds rewrites each :name as $n, numbered in order of first appearance. Names match
// without regard to case, so :a and :A share $1, and the names list keeps the spelling of the
// first occurrence ("a", "B"). Text inside casts (::text), quoted strings and identifiers, line
// comments, nested block comments, dollar-quoted bodies and E'' strings with backslash escapes is
// left alone. A name may contain _ and $, as in :p_1$x.
TEST(SqlText, BindVariablesBecomeNumberedParameters) {
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> names;
  } cases[] = {
      {"select * from t where a = :a and b = :B and c = :A",
       "select * from t where a = $1 and b = $2 and c = $1",
       {"a", "B"}},
      {"select x::text, ':a', \":b\" from t where y = :y",
       "select x::text, ':a', \":b\" from t where y = $1",
       {"y"}},
      {"select 'it''s :no' -- :comment\n, :yes /* :c /* nested :d */ */",
       "select 'it''s :no' -- :comment\n, $1 /* :c /* nested :d */ */",
       {"yes"}},
      {"select $$ :x $$, $q$ :y $q$, :z", "select $$ :x $$, $q$ :y $q$, $1", {"z"}},
      {"select E'\\' :no', :p_1$x", "select E'\\' :no', $1", {"p_1$x"}},
      {"select 1", "select 1", {}},
  };
  // Each case is checked for both the rewritten text and the ordered name list; streaming c.in
  // names the failing statement.
  for (const auto& c : cases) {
    auto b = sql::TranslateBinds(c.in);
    EXPECT_EQ(b.text, c.out) << c.in;
    EXPECT_EQ(b.names, c.names) << c.in;
  }
}

// ParseCallBlock accepts a begin ... end; block holding one routine call with bind arguments, or a
// bare ":NAME := routine(...)" assignment. Schema and routine names come back folded to lower
// case.
TEST(SqlText, CallBlocks) {
  auto c = sql::ParseCallBlock(
      "begin   zelk_utils.get_lost_card_request(:p_emitent_id_web, :p_is_urgent, :p_dataset); "
      "end;");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->routine.schema, "zelk_utils");
  EXPECT_EQ(c->routine.name, "get_lost_card_request");
  EXPECT_EQ(c->args, (std::vector<std::string>{"p_emitent_id_web", "p_is_urgent", "p_dataset"}));
  EXPECT_TRUE(c->result.empty());

  // The result bind keeps its case as written ("RESULT"), unlike the routine name.
  c = sql::ParseCallBlock(
      ":RESULT := ZELK_EXP_UTILS.get_emitent_download_order(:P_EMITENT_NUM_OWNER, "
      ":P_FILIAL_NUM_OWNER)");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result, "RESULT");
  EXPECT_EQ(c->routine.schema, "zelk_exp_utils");
  EXPECT_EQ(c->args.size(), 2u);

  // A call without parentheses yields an empty argument list.
  c = sql::ParseCallBlock("BEGIN ZELK_EXP_UTILS.set_lAST_UPDATE; END;");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->routine.name, "set_last_update");
  EXPECT_TRUE(c->args.empty());

  // Text that is not a call block gives an empty result rather than an error; "beginning()" shows
  // that begin must stand as a whole word.
  EXPECT_FALSE(sql::ParseCallBlock("select t.DESCRIPTION from V_ZELK_VERSION_DB t"));
  EXPECT_FALSE(sql::ParseCallBlock("beginning()"));
  // Blocks that look like calls but cannot be mapped throw instead: an assignment to a non-bind,
  // two calls, or a literal argument.
  EXPECT_THROW(sql::ParseCallBlock("begin x := 1; end;"), EDatabaseError);
  EXPECT_THROW(sql::ParseCallBlock("begin p.a(:x); p.b(:y); end;"), EDatabaseError);
  EXPECT_THROW(sql::ParseCallBlock("begin p.a('literal'); end;"), EDatabaseError);
}

// Unquoted parts fold to lower case. A three-part name drops its first (owner) part, and a single
// part leaves the schema empty.
TEST(SqlText, RoutineNames) {
  auto r = sql::ParseRoutineName("ZELK_EXP_UTILS.SET_CONFIRM_CHANGE_HOLDER");
  EXPECT_EQ(r.schema, "zelk_exp_utils");
  EXPECT_EQ(r.name, "set_confirm_change_holder");
  r = sql::ParseRoutineName("ZELK.zelk_exp_utils.set_confirm_lost_card");  // owner prefix
  EXPECT_EQ(r.schema, "zelk_exp_utils");
  // A quoted part keeps its case, and a doubled "" inside it becomes one quote character.
  r = sql::ParseRoutineName("\"Odd\"\"Pkg\".proc");
  EXPECT_EQ(r.schema, "Odd\"Pkg");
  r = sql::ParseRoutineName("standalone");
  EXPECT_EQ(r.schema, "");
  // Rejected: empty text, empty parts, four parts, and any name with a semicolon or space.
  for (const char* bad : {"", "a.", ".b", "a.b.c.d", "a;drop table x", "a b"})
    EXPECT_THROW(sql::ParseRoutineName(bad), EDatabaseError) << bad;
}

// The doubled inner quote keeps "a\"; drop" a single identifier.
TEST(SqlText, QuoteIdentDoublesQuotes) {
  EXPECT_EQ(sql::QuoteIdent("zelk"), "\"zelk\"");
  EXPECT_EQ(sql::QuoteIdent("a\"; drop"), "\"a\"\"; drop\"");
}

// Decimal text is printed without trailing zeros, and negative zero prints as "0".
TEST(Values, Conversions) {
  EXPECT_EQ(Value(Decimal{"12.5000"}).AsString(), "12.5");
  EXPECT_EQ(Value(Decimal{"12.000"}).AsString(), "12");
  EXPECT_EQ(Value(Decimal{"-0.0"}).AsString(), "0");
  EXPECT_EQ(Value(Decimal{"120"}).AsString(), "120");
  EXPECT_EQ(Value(Decimal{"12.000"}).AsInteger(), 12);
  // AsInteger rounds half to even, so 2.5 gives 2 while 3.5 gives 4.
  EXPECT_EQ(Value(Decimal{"2.5"}).AsInteger(), 2);  // halves to even
  EXPECT_EQ(Value(Decimal{"3.5"}).AsInteger(), 4);
  EXPECT_DOUBLE_EQ(Value(Decimal{"1.2346"}).AsFloat(), 1.2346);
  EXPECT_EQ(Value(0.1).AsString(), "0.1");
  EXPECT_EQ(Value(std::int64_t{-7}).AsString(), "-7");
  EXPECT_EQ(Value(std::string("42")).AsInteger(), 42);
  EXPECT_THROW(Value(std::string("4x")).AsInteger(), EDatabaseError);
  // One leading sign is allowed.
  EXPECT_EQ(Value(std::string("+5")).AsInteger(), 5);
  EXPECT_THROW(Value(std::string("+-5")).AsInteger(), EDatabaseError);  // one sign only
  // 1 << 40 is 1099511627776, which AsInteger refuses with EDatabaseError; AsLargeInt returns it
  // unchanged.
  EXPECT_THROW(Value(std::int64_t{1} << 40).AsInteger(), EDatabaseError);
  EXPECT_EQ(Value(std::int64_t{1} << 40).AsLargeInt(), std::int64_t{1} << 40);

  // NULL reads as the empty value of each kind.
  Value null;
  EXPECT_EQ(null.AsInteger(), 0);
  EXPECT_EQ(null.AsString(), "");
  EXPECT_EQ(null.AsFloat(), 0.0);
  EXPECT_EQ(null.AsDateTime(), ZeroDateTime());
  // A NULL value has no server text at all, unlike the empty string AsString gives.
  EXPECT_FALSE(null.ToServerText());
}

// Milliseconds are printed as three digits only when non-zero. Parsing accepts fewer digits (".5"
// means 500 ms) or more, dropping what lies below a millisecond, and a 'T' separator.
TEST(Values, DatesRoundTripThroughText) {
  DateTime d{local_days{2010y / February / 1}.time_since_epoch() + 10h + 20min + 30s + 500ms};
  EXPECT_EQ(FormatDateTime(d), "2010-02-01 10:20:30.500");
  EXPECT_EQ(ParseDateTime("2010-02-01 10:20:30.5"), d);
  EXPECT_EQ(ParseDateTime("2010-02-01T10:20:30.500123"), d);
  DateTime first{local_days{1y / January / 1}.time_since_epoch()};
  EXPECT_EQ(FormatDateTime(first), "0001-01-01 00:00:00");
  EXPECT_EQ(ParseDateTime("0001-01-01 00:00:00"), first);
  // ZeroDateTime formats as 1899-12-30 midnight.
  EXPECT_EQ(FormatDateTime(ZeroDateTime()), "1899-12-30 00:00:00");
  const struct {
    DateTime value;
    const char* text;
  } written[] = {
      {DateTime{local_days{9999y / December / 31}.time_since_epoch() + 23h + 59min + 59s + 7ms},
       "9999-12-31 23:59:59.007"},
      {DateTime{local_days{2024y / January / 31}.time_since_epoch() + 8h + 15min + 40ms},
       "2024-01-31 08:15:00.040"},
      {DateTime{local_days{12345y / March / 4}.time_since_epoch()}, "12345-03-04 00:00:00"},
      {DateTime{local_days{0y / March / 4}.time_since_epoch() + 1h}, "0001-03-04 01:00:00 BC"},
      {DateTime{local_days{-44y / March / 15}.time_since_epoch()}, "0045-03-15 00:00:00 BC"},
  };
  // Years above 9999 print with all their digits. Year 0 and negative years print as BC, with BC
  // year = 1 - year: 0 gives 0001 BC, -44 gives 0045 BC.
  for (const auto& w : written) EXPECT_EQ(FormatDateTime(w.value), w.text);
  // A date alone parses as midnight.
  EXPECT_EQ(ParseDateTime("2010-02-01"),
            DateTime{local_days{2010y / February / 1}.time_since_epoch()});
  // An impossible day, another date order, missing seconds or garbage give an empty result, not an
  // exception.
  for (const char* bad : {"", "2010-02-30 00:00:00", "01.02.2010", "2010-02-01 10:20", "x"})
    EXPECT_FALSE(ParseDateTime(bad)) << bad;
  // Numbers from the server keep their exact decimal text.
  EXPECT_EQ(ValueFromServer(1700, "0.30000000000000001").ToServerText(), "0.30000000000000001");
  // Text received from the server for type 1114 parses into the same DateTime as d.
  EXPECT_EQ(ValueFromServer(1114, "2010-02-01 10:20:30.5").AsDateTime(), d);
}

// EDAError keeps the SQLSTATE it was built with. ErrorCode maps a few states to fixed numbers and
// gives 0 for the rest, P0001 included; Message returns the text unchanged.
TEST(Errors, OracleNumbersOfKnownConditions) {
  EXPECT_EQ(EDAError("28P01", "x").ErrorCode(), 1017);
  EXPECT_EQ(EDAError("42P01", "x").ErrorCode(), 942);
  EXPECT_EQ(EDAError("3F000", "x").ErrorCode(), 942);
  EXPECT_EQ(EDAError("42883", "x").ErrorCode(), 6550);
  EXPECT_EQ(EDAError("P0001", "x").ErrorCode(), 0);
  EXPECT_EQ(EDAError("P0001", "boom").Message(), "boom");
}
