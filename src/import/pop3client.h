// A POP3 client session (RFC 1939) on libcurl: connect and log in, STAT, RETR, UIDL and DELE of
// one message, QUIT.
//
// Message numbers are valid only within one session, and the marks of DELE take effect only when
// that session ends with QUIT. libcurl would silently open a new connection when the old one is
// gone; here a command never does: only Connect opens a connection, and a command that finds its
// session gone fails and leaves the client disconnected. So a DELE n always refers to the message
// n that the caller retrieved in the same session.
//
// Every wait on the server is bounded (see Limits): a server that stops answering, answers a few
// bytes a second or sends an endless message is cut off, and the error names the server and the
// limit that ended the wait. Every wait is the one transfer wait of common/transfer.h: a stop
// token's stop ends a command at once (the session's QUIT after kQuitWaitOnStop, counted from the
// stop), and a StopCheck is asked about once a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "base/posix/wait.h"

namespace zelk::pop3 {

// A command failed: the server refused it, the connection was lost, or a limit was reached.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The owner asked the client to stop; the session was abandoned without QUIT.
class Stopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The bounds of the waits on the server. A slow but working link passes them all: a package mail
// of the largest size arrives well within the whole-message time at the lowest speed allowed.
struct Limits {
  std::chrono::seconds Connect{30};  // connection, greeting and login
  // A command answered in one line, whole; libcurl may wait up to twice this for the first line
  // of a longer answer (a listing, a message), which its own limit bounds besides.
  std::chrono::seconds Response{30};
  std::chrono::seconds Command{120};   // the whole UIDL listing
  std::chrono::seconds Message{1800};  // a whole RETR
  // A transfer slower than LowSpeedBytes a second over LowSpeedTime is cut off.
  long LowSpeedBytes = 1024;
  std::chrono::seconds LowSpeedTime{60};
  std::size_t MaxMessageBytes = std::size_t{128} << 20;  // the largest message taken
  std::size_t MaxListingBytes = std::size_t{16} << 20;   // the largest UIDL listing taken
};

// One message of a session's listing: its number in that session and its unique id, which stays
// the same in every session (though a server may give it to a new message once this one has
// gone), and its size in octets as LIST gives it (0 until asked for).
struct Listed {
  int Number = 0;
  std::string Id;
  std::uint64_t Size = 0;
};

struct Account {
  std::string Host;
  std::uint16_t Port = 110;
  std::string Username;
  std::string Password;  // sent to the server only; never part of a URL or a message
  Limits Bounds;
};

// True when the owner wants the client to give up what it waits for. Called from the client's
// own thread, about once a second or more often while a command is under way.
using StopCheck = std::function<bool()>;

// How long the session's QUIT may still wait once a stop is asked: enough for a server that answers
// to remove what the session deleted, short enough for the stop.
inline constexpr std::chrono::seconds kQuitWaitOnStop{2};

class Client {
 public:
  // stopped, when given, is asked about once a second; stop, when given, ends a wait at once.
  explicit Client(Account account, StopCheck stopped = {}, std::stop_token stop = {});
  ~Client();  // Disconnect
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the current session (if any) and opens a new one: connects and logs in. Raises Error,
  // or Stopped.
  void Connect();
  // True after a successful Connect until Disconnect or until a command fails.
  bool Connected() const { return connected_; }
  // Ends the session with QUIT when its connection is still open, so that the messages marked for
  // deletion are removed; the server has done so when this returns. Never raises. The QUIT waits
  // at most the response limit, and gives way to a stop (the marks then stay undone).
  void Disconnect() noexcept;
  // True when the last session ended with the server's answer to QUIT: its deletions are done.
  bool QuitAnswered() const { return quitAnswered_; }

  // The commands of the current session. Each raises Error on failure (an "-ERR" answer, a lost
  // connection, a limit reached) or Stopped; the session is then over: Connected() is false.
  int Stat();                            // the number of messages
  std::string Retrieve(int number);      // the whole message, dot-stuffing undone
  std::string UniqueIdLine(int number);  // "n unique-id" as UIDL n answers it
  // The header block of message n (TOP n 0), dot-stuffing undone: what tells one message from
  // another before a DELE in a session that did not retrieve it.
  std::string Headers(int number);
  std::vector<Listed> UniqueIds();  // UIDL of every message, in the order of the answer
  // LIST of every message: its size in octets by its number.
  std::map<int, std::uint64_t> Sizes();
  void Delete(int number);  // DELE n

  // "host:port", as error texts name the server.
  std::string Peer() const;

 private:
  struct Handle;
  std::string Perform(const std::string& command, int number, bool body);
  // Shuts the connection down under libcurl, which then sends nothing more on it.
  void CutConnection() noexcept;

  Account account_;
  StopCheck stopped_;
  posix::StopSignal stop_;
  std::unique_ptr<Handle> handle_;
  bool connected_ = false;
  bool quitAnswered_ = false;
};

// The unique id in a unique-id line ("n unique-id"): its second word, empty when it has none.
std::string UniqueIdOf(const std::string& line);

}  // namespace zelk::pop3
