// Failures of the database layer.
#pragma once

#include <stdexcept>
#include <string>

namespace zelk::db {

// A failure of the data-access components themselves: an unknown field or parameter, a value that
// does not convert, a call on a closed data set.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure reported by the database server or by the connection to it. Message() is the server's
// own text; SqlState() its five-character code (connection failures that the server did not
// describe use the codes of class 08). ErrorCode() gives the number the Oracle server uses for the
// same condition where the system's callers test one (1017 login refused, 942 no such table, view
// or schema, 6550 no such procedure or function, 1 unique key violated, 3114 not connected),
// otherwise 0.
class EDAError : public EDatabaseError {
 public:
  EDAError(std::string sqlState, const std::string& message);

  const std::string& SqlState() const { return sqlState_; }
  int ErrorCode() const { return errorCode_; }
  std::string Message() const { return what(); }

  static int OracleCodeOf(const std::string& sqlState);

 private:
  std::string sqlState_;
  int errorCode_;
};

// The failure of a commit that travelled with the next statement (TOraSession::CommitWithNext):
// that transaction was not committed, and the statement sent with it did not run.
class ECommitFailed : public EDAError {
 public:
  explicit ECommitFailed(const EDAError& cause) : EDAError(cause) {}
};

}  // namespace zelk::db
