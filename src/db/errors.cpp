#include "db/errors.h"

namespace zelk::db {

EDAError::EDAError(std::string sqlState, const std::string& message)
    : EDatabaseError(message),
      sqlState_(std::move(sqlState)),
      errorCode_(OracleCodeOf(sqlState_)) {}

int EDAError::OracleCodeOf(const std::string& s) {
  if (s == "28P01" || s == "28000") return 1017;                  // invalid username/password
  if (s == "42P01" || s == "3F000") return 942;                   // table or view does not exist
  if (s == "42883" || s == "42725") return 6550;                  // the call does not compile
  if (s == "23505") return 1;                                     // unique constraint violated
  if (s == "08003" || s == "08006" || s == "57P01") return 3114;  // not connected
  return 0;
}

}  // namespace zelk::db
