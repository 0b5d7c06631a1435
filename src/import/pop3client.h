// A POP3 client session (RFC 1939) on libcurl: connect and log in, STAT, RETR, UIDL and DELE of
// one message, QUIT.
//
// Message numbers are valid only within one session, and the marks of DELE take effect only when
// that session ends with QUIT. libcurl would silently open a new connection when the old one is
// gone; here a command never does: only Connect opens a connection, and a command that finds its
// session gone fails and leaves the client disconnected. So a DELE n always refers to the message
// n that the caller retrieved in the same session.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zelk::pop3 {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One message of a session's listing: its number in that session and its unique id, which stays
// the same in every session.
struct Listed {
  int Number = 0;
  std::string Id;
};

struct Account {
  std::string Host;
  std::uint16_t Port = 110;
  std::string Username;
  std::string Password;  // sent to the server only; never part of a URL or a message
};

class Client {
 public:
  explicit Client(Account account);
  ~Client();  // Disconnect
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the current session (if any) and opens a new one: connects and logs in. Raises Error.
  void Connect();
  // True after a successful Connect until Disconnect or until a command fails.
  bool Connected() const { return connected_; }
  // Ends the session with QUIT when its connection is still open, so that the messages marked for
  // deletion are removed; the server has done so when this returns. Never raises.
  void Disconnect() noexcept;

  // The commands of the current session. Each raises Error on failure (an "-ERR" answer, a lost
  // connection, a timeout); the session is then over: Connected() is false.
  int Stat();                            // the number of messages
  std::string Retrieve(int number);      // the whole message, dot-stuffing undone
  std::string UniqueIdLine(int number);  // "n unique-id" as UIDL n answers it
  std::vector<Listed> UniqueIds();       // UIDL of every message, in the order of the answer
  void Delete(int number);               // DELE n

 private:
  struct Handle;
  std::string Perform(const std::string& command, int number, bool body);

  Account account_;
  std::unique_ptr<Handle> handle_;
  bool connected_ = false;
};

// The unique id in a unique-id line ("n unique-id"): its second word, empty when it has none.
std::string UniqueIdOf(const std::string& line);

}  // namespace zelk::pop3
