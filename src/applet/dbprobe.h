// The connection of the database page's test: connects to the web database with the values the
// page shows and reads the version from the view V_ZELK_VERSION_DB of the schema, in a thread of
// its own, within time limits, so that the window answers meanwhile and a server that accepts and
// never answers cannot hold it. The same connection values as the database layer's session
// (db/session.h): Server a libpq connection string or the name of a connection service.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/posix/file.h"
#include "platform/thread/post.h"
#include "platform/thread/worker.h"

namespace zelk {

// How long the version query may take once connected. The connect itself has the bounds of the
// services' connects (db/connect.h): the same hosts in the same order, each with its own limit,
// within the same whole deadline, so that the test passes what the services accept.
inline constexpr std::chrono::seconds kConnectionTestLimit{5};
// How long a test that gave up during its query (its time ran out, or the form closed) tries to
// cancel that query on the server, connect included: a query left running would hold a server
// process for as long as it takes.
inline constexpr std::chrono::seconds kConnectionCancelLimit{2};

struct TProbeRequest {
  std::string Server;
  std::string Username;
  std::string Password;
  std::string Schema;
};

struct TProbeOutcome {
  enum class Stage { Connect, Query, Done };
  Stage stage = Stage::Connect;  // where it ended: Done is success
  std::string version;           // the view's VERSION on success
  std::string host;              // the host that answered, when the server names several
  int code = 0;                  // the Oracle number of a server's error (db::EDAError), else 0
  std::string message;           // the error's own text
};

class TConnectionProbe {
 public:
  // connected runs when the connect has succeeded and the version query begins; done once at the
  // end. Both run in the thread that made the probe (the window's), never after the probe is gone.
  TConnectionProbe(TProbeRequest request, std::chrono::milliseconds limit,
                   std::function<void()> connected, std::function<void(const TProbeOutcome&)> done);
  // Stops the test where it is (no message, its query cancelled, the connection closed) and joins
  // its worker.
  ~TConnectionProbe();
  TConnectionProbe(const TConnectionProbe&) = delete;
  TConnectionProbe& operator=(const TConnectionProbe&) = delete;

 private:
  void Run(TProbeRequest request, std::chrono::milliseconds limit);

  std::function<void()> connected_;
  std::function<void(const TProbeOutcome&)> done_;
  posix::UniqueFd stop_;  // an eventfd: readable once the probe is to stop
  PostBox box_;           // what the test tells the window
  Worker worker_;
};

}  // namespace zelk
