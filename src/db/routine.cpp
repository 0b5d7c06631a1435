/*
 * Turns the catalog's rows for one stored routine into the statement that calls it and the shape
 * of its answer. It rejects a missing routine, an overloaded name or an aggregate or window
 * function, then sorts the arguments into those sent as $n and those read back. It picks CALL for
 * a procedure, SELECT * FROM for rows or OUT values, and a plain SELECT otherwise.
 */
#include "db/routine.h"

#include "db/errors.h"
#include "db/sqltext.h"

namespace zelk::db::detail {

// The left lateral join keeps a routine without arguments as one row whose ordinality is null,
// which becomes hasArg false.
const char* const kDescribeRoutineSql =
    "select n.nspname::text, p.proname::text, p.oid::int8, p.prokind::text, p.proretset, "
    "p.prorettype::int8,"
    " a.ord is not null, a.name, a.mode::text, a.type::int8"
    " from pg_catalog.pg_proc p"
    " join pg_catalog.pg_namespace n on n.oid = p.pronamespace"
    " left join lateral unnest(coalesce(p.proallargtypes, p.proargtypes::pg_catalog.oid[]),"
    " p.proargnames, p.proargmodes) with ordinality as a(type, name, mode, ord) on true"
    " where n.nspname = case when $1 = '' then pg_catalog.current_schema() else $1 end"
    " and p.proname = $2"
    " order by p.oid, a.ord";

Routine BuildRoutine(const std::string& display, const std::vector<CatalogRow>& rows) {
  if (rows.empty()) throw EDAError("42883", "procedure or function " + display + " does not exist");
  // Rows come ordered by oid, so any row whose oid differs from the first's belongs to an
  // overload.
  for (const auto& r : rows)
    if (r.oid != rows.front().oid)
      throw EDAError("42725", "procedure or function " + display +
                                  " is overloaded; only one routine of a name is supported");
  const CatalogRow& head = rows.front();
  if (head.kind != 'f' && head.kind != 'p')
    throw EDAError("42809", display + " is not a procedure or function");

  Routine r;
  r.display = head.schema + "." + head.name;
  for (const auto& row : rows)
    if (row.hasArg) r.args.push_back(row.arg);

  bool procedure = head.kind == 'p';
  bool hasOut = false, hasTable = false;
  std::string list;
  for (size_t i = 0; i < r.args.size(); ++i) {
    const RoutineArg& a = r.args[i];
    // 'b' is both sent and read back. Example: a procedure with modes (i, o, b) gets the list "$1,
    // NULL, $2" and outputArgs {1, 2}.
    bool input = a.mode == 'i' || a.mode == 'b' || a.mode == 'v';
    if (a.mode == 'o' || a.mode == 'b') {
      hasOut = true;
      r.outputArgs.push_back(i);
    }
    if (a.mode == 't') hasTable = true;
    if (input) {
      r.inputArgs.push_back(i);
      r.inputTypes.push_back(a.type);
      if (!list.empty()) list += ", ";
      if (a.mode == 'v') list += "VARIADIC ";
      list += "$" + std::to_string(r.inputArgs.size());
    } else if (a.mode == 'o' && procedure) {
      // A procedure's OUT arguments are part of its call; their values come back in the row.
      if (!list.empty()) list += ", ";
      list += "NULL";
    }
  }

  std::string name = sql::QuoteIdent(head.schema) + "." + sql::QuoteIdent(head.name);
  if (procedure) {
    r.sql = "CALL " + name + "(" + list + ")";
    r.shape = hasOut ? CallShape::OutRow : CallShape::Nothing;
  } else if (head.returnsSet || hasTable) {
    r.sql = "SELECT * FROM " + name + "(" + list + ")";
    r.shape = CallShape::Rows;
    // The result rows are the data set, so no argument is read back from them.
    r.outputArgs.clear();
  } else if (hasOut) {
    r.sql = "SELECT * FROM " + name + "(" + list + ")";
    r.shape = CallShape::OutRow;
  } else {
    r.sql = "SELECT " + name + "(" + list + ")";
    r.shape = head.returnType == 2278 /* void */ ? CallShape::Nothing : CallShape::Scalar;
    r.resultType = head.returnType;
  }
  return r;
}

}  // namespace zelk::db::detail
