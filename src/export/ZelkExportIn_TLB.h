// The centres' import server as the export service sees it: one remote object per emitent and run,
// with one call that hands over a RequestData document and returns the server's result code.
//
// The call travels as an HTTP POST of the document's bytes (application/octet-stream) to
// http://HOST:PORT/RequestData; the answer's body is the result as a decimal integer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace zelk {

// The port of the centres' import server when the emitent's host names none.
inline constexpr int ZelkExportInDefaultPort = 8135;

// A call that did not deliver: unknown or refused host, timeout, a non-2xx answer, an answer that
// is not a number. It ends the run.
class ERemoteCallError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TRemoteAddress {
  std::string Host;  // a name, an IPv4 address, or an IPv6 address without brackets
  int Port = ZelkExportInDefaultPort;
};

// Where a call to `emit_host` goes: "HOST" or "HOST:PORT" ("[v6]:PORT" for IPv6), blanks around
// ignored; empty, or this computer's name in any letter case, means 127.0.0.1. The value comes from
// the database, so anything that is not a plain host name or address raises ERemoteCallError rather
// than reaching the URL.
TRemoteAddress ParseRemoteHost(const std::string& Host);

struct TRemoteCallOptions {
  std::chrono::milliseconds ConnectTimeout{15'000};
  // The whole call, sending and answer included: a server that stops answering ends the run.
  std::chrono::milliseconds Timeout{60'000};
  // Asked about once a second while a call waits (and whenever data moves): true breaks the call
  // off with ERemoteCallError (the service stops). Empty: never.
  std::function<bool()> Cancelled;
  // The service's stop, seen at once while a call waits: it breaks the call off as Cancelled does.
  std::stop_token Stop;
};

class IZelkExportIn {
 public:
  virtual ~IZelkExportIn() = default;
  // Hands Data (the document's bytes) to the server; its result, 0 when it accepted the document.
  // Raises ERemoteCallError when the call fails.
  virtual std::int32_t RequestData(std::string_view Data) = 0;
};

class CoZelkExportIn_ {
 public:
  // The server's object on Host (see ParseRemoteHost). The connection is opened by the first call
  // and kept open for the next ones, so that one emitent's documents share it. Not for use by two
  // threads at once.
  static std::unique_ptr<IZelkExportIn> CreateRemote(const std::string& Host,
                                                     const TRemoteCallOptions& Options = {});
};

}  // namespace zelk
