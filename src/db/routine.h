// How a stored routine of the web database is called: its signature, read from the catalog, and
// the statement built from it.
//
// The mapping of Oracle's packages: a package is a schema; a procedure with an output cursor is a
// set-returning function of its other parameters (the cursor's fields are its columns); a
// procedure with OUT or IN OUT parameters is a procedure (CALL), whose OUT values come back as one
// row; a function's result is the function's value.
#pragma once

#include <string>
#include <vector>

namespace zelk::db::detail {

struct RoutineArg {
  std::string name;  // as stored (lower case); empty for an unnamed argument
  char mode;         // 'i' in, 'o' out, 'b' in out, 'v' variadic, 't' column of a table result
  unsigned type;     // type oid
};

enum class CallShape {
  Rows,    // the result rows are the data set (set-returning function)
  OutRow,  // one row of OUT and IN OUT values (procedure, or function with OUT arguments)
  Scalar,  // one value: the function result
  Nothing  // a procedure without OUT arguments, or a function returning void
};

struct Routine {
  std::string display;            // schema.name
  std::vector<RoutineArg> args;   // declared order
  std::vector<size_t> inputArgs;  // args sent as $1, $2, ...
  std::vector<unsigned> inputTypes;
  std::vector<size_t> outputArgs;  // args whose values the result row carries, in column order
  CallShape shape = CallShape::Nothing;
  unsigned resultType = 0;  // Scalar only
  std::string sql;
};

// One row of the catalog query (see kDescribeRoutineSql).
struct CatalogRow {
  std::string schema;
  std::string name;
  long long oid;
  char kind;  // 'f' function, 'p' procedure, 'a' aggregate, 'w' window
  bool returnsSet;
  unsigned returnType;
  bool hasArg;
  RoutineArg arg;
};

// The catalog query: $1 schema ('' for the current schema), $2 routine name; one row per argument
// (one row with hasArg false for a routine without arguments), ordered by routine and position.
extern const char* const kDescribeRoutineSql;

// Builds the call. Raises EDAError 42883 when rows is empty, 42725 when several routines share the
// name (overloading is not part of the mapping), 42809 for aggregates and window functions.
Routine BuildRoutine(const std::string& display, const std::vector<CatalogRow>& rows);

}  // namespace zelk::db::detail
