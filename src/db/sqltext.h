// Statement texts as the services write them (Oracle's bind style) and what the server is sent
// instead: named bind variables (":name") become numbered parameters, and an anonymous block that
// calls one stored procedure ("begin PKG.PROC(:a, :b); end;", ":RESULT := PKG.FUNC(:a)") becomes a
// call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::db::sql {

// Unquoted names are folded to lower case (ASCII letters only), the case the server stores them in.
std::string FoldName(std::string_view name);
// Names compared the way unquoted names are: without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b);
// The name as a quoted identifier, any double quote inside doubled.
std::string QuoteIdent(std::string_view name);

struct BoundSql {
  std::string text;                // with $1, $2, ... in place of the bind variables
  std::vector<std::string> names;  // the bind names by number ($1 first), as first written
};
// Replaces every ":name" outside literals, quoted identifiers and comments. A name written twice
// (in any letter case) is one parameter. "::" casts and ":=" are left alone.
BoundSql TranslateBinds(std::string_view sql);

struct RoutineName {
  std::string schema;  // folded; empty: the routine is looked up in the current schema
  std::string name;    // folded
  std::string Display() const { return schema.empty() ? name : schema + "." + name; }
};
// "PACKAGE.PROCEDURE" (a package is a schema), "PROCEDURE", or "OWNER.PACKAGE.PROCEDURE" (the owner
// has no counterpart: packages are schemas). Parts may be double-quoted to keep their case.
// Raises EDatabaseError on anything else.
RoutineName ParseRoutineName(std::string_view text);

struct CallBlock {
  RoutineName routine;
  std::vector<std::string> args;  // bind names in the order written
  std::string result;             // the bind name that receives a function's result, or empty
};
// Recognises a call written as an anonymous block; nullopt for any other statement. A text that
// begins with "begin" but is no single call raises EDatabaseError: such blocks are not supported.
std::optional<CallBlock> ParseCallBlock(std::string_view sql);

}  // namespace zelk::db::sql
