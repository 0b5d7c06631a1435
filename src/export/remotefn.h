// Remote functions of the centres' HTTP servers, as the export service calls them: a named function
// on a module path, with one named parameter that is a data set, answering an array.
//
// Wire form (XML-RPC over HTTP/1.1, UTF-8):
//
//   POST <module path> (for example /zelk_receiver)
//   Content-Type: text/xml; charset=utf-8
//   X-Zelk-Signature: <lower-case hex of HMAC-SHA256(secure key, request body)>
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <methodCall><methodName>ReceiveLostCardRequest</methodName><params><param><value><struct>
//     <member><name>data</name><value><array><data>
//       <value><struct>                                   one struct per row
//         <member><name>RequestID</name><value><int>7</int></value></member>
//         <member><name>CardNumber</name><value><string>7800...</string></value></member>
//         ...                                             fields by name, in the data set's order
//       </struct></value>
//     </data></array></value></member>
//   </struct></value></param></params></methodCall>
//
// The single XML-RPC parameter is a struct whose members are the function's named parameters.
// Integers are <int> (an <i8> when they do not fit 32 bits), texts <string>; a character that XML
// cannot carry becomes "?". The answer is an ordinary methodResponse with one array parameter
// (its elements <int>, <i4>, <i8>, or texts holding integers), or a fault.
//
// The server checks the signature and refuses a call without a valid one (HTTP 403). The key is a
// setting shared with the centre; it never appears in the request or in a journal line.
//
// The client keeps one HTTP connection open between calls, as the remote-function client it
// stands in for did. Calls return at once: each client has one worker thread of its own that makes
// its calls one after another, in the order they were given, and reports what happens to the
// connection through its events, in that thread, as it happens.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread/mutex.h"
#include "platform/thread/worker.h"

namespace zelk::rtc {

inline constexpr const char* kSignatureHeader = "X-Zelk-Signature";

// A malformed address, an answer that is not a result, a fault the server answered.
class ERtcError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One field of a data set row: an integer or a text.
struct TRtcField {
  std::string Name;
  bool IsInteger = false;
  std::int64_t Integer = 0;
  std::string Text;
};

// The data set parameter of a call: rows of named fields.
class TRtcDataSet {
 public:
  void Append() { rows_.emplace_back(); }  // a new row becomes the current one
  void SetInteger(std::string Name, std::int64_t Value);
  void SetText(std::string Name, std::string Value);
  int RowCount() const { return static_cast<int>(rows_.size()); }
  const std::vector<std::vector<TRtcField>>& Rows() const { return rows_; }
  // The field of a row, nullptr when the row has none of that name.
  const TRtcField* Find(int Row, std::string_view Name) const;

 private:
  std::vector<TRtcField>& Current();
  std::vector<std::vector<TRtcField>> rows_;
};

// One element of a result array: its text as sent, and its value when it is an integer.
struct TRtcValue {
  std::string Text;
  std::optional<std::int64_t> Integer;
};
using TRtcArray = std::vector<TRtcValue>;

// The request body of a call of Function with one parameter ParamName holding Data.
std::string EncodeCall(std::string_view Function, std::string_view ParamName,
                       const TRtcDataSet& Data);
// The result array of an answer body. Raises ERtcError for a fault ("Remote function failed: " +
// the fault's text) and for anything that is not one array.
TRtcArray DecodeResult(std::string_view Body);
// The signature of Body under Key: 64 lower-case hex digits.
std::string Signature(std::string_view Key, std::string_view Body);

// The URL of Path on a server given as "HOST", "http://HOST" or "https://HOST" (an IPv6 address in
// brackets), and a port as decimal text (empty or 0: the scheme's own). The values come from the
// database: anything but a plain host name or address raises ERtcError rather than reaching the
// URL.
std::string BuildUrl(const std::string& ServerAddr, const std::string& ServerPort,
                     std::string_view Path);

// Where a connection goes: the address and port it was opened with.
struct TRtcEndpoint {
  std::string Addr;
  std::string Port;
};

// The HTTP client connection of the remote functions.
class TRtcHttpClient {
 public:
  TRtcHttpClient();
  // Ends the calls still waiting (as Cancel does) and the worker thread.
  ~TRtcHttpClient();
  TRtcHttpClient(const TRtcHttpClient&) = delete;
  TRtcHttpClient& operator=(const TRtcHttpClient&) = delete;

  // Where calls go, set by the one thread that gives the client its calls; each call takes the
  // values as they are when it is given.
  std::string ServerAddr;
  std::string ServerPort;  // decimal text
  bool UseProxy = false;
  std::string ProxyAddr;  // "HOST:PORT"
  std::string ProxyUserName;
  std::string ProxyPassword;
  // A call connects by itself when no connection is open.
  bool AutoConnect = true;
  std::chrono::milliseconds ConnectTimeout{15'000};
  // The whole call, answer included, from the moment the worker starts it.
  std::chrono::milliseconds Timeout{60'000};

  // The events, called in the worker thread while it makes a call (none of them may raise). A
  // call that Cancel ends before it started reports OnException in the thread that cancels.
  std::function<void()> OnConnect;                         // a connection was opened
  std::function<void()> OnDisconnect;                      // the open connection was closed
  std::function<void()> OnConnectFail;                     // the server could not be reached
  std::function<void()> OnConnectLost;                     // the connection broke during a call
  std::function<void(const std::string&)> OnConnectError;  // the connection could not be set up
  std::function<void(const std::string&)> OnException;     // any other failure of a call

  // The endpoint of the kept connection (the one being opened, during OnConnect and the failure
  // events); meant for the events, in the worker thread.
  TRtcEndpoint Connection() const EXCLUDES(lock_);

  // Closes the kept connection (OnDisconnect when one was open) once the calls given before are
  // done; returns at once.
  void Disconnect();

  // Called with the body of a 200 answer, in the worker thread. A failed call never calls it.
  using TAnswer = std::function<void(std::string Body)>;
  // Called once when a call has ended in any way (answered, failed, cancelled or dropped), after
  // its answer and events: in the worker thread, or in the thread that cancels a call that had not
  // started.
  using TEnded = std::function<void()>;
  // Queues a POST of Body to Path with the extra header lines and returns at once; a call given
  // while another waits for its answer follows it.
  void Post(std::string Path, std::string Body, std::vector<std::string> Headers, TAnswer OnAnswer,
            TEnded OnEnded = {});
  // Ends every call given so far without its answer: the waiting ones are dropped, the one under
  // way is broken off within about a second. Each reports OnException. Waits until the worker is
  // idle; the client takes new calls afterwards.
  void Cancel() EXCLUDES(lock_);
  // Cancel in two steps, so that many clients break their calls off at the same time: the first
  // drops and breaks off, the second waits until the worker is idle.
  void BeginCancel() EXCLUDES(lock_);
  void EndCancel() EXCLUDES(lock_);
  // Waits until every call given so far has ended; false when Limit passes first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds Limit) const EXCLUDES(lock_);

 private:
  struct Handle;
  struct Job;
  void Enqueue(Job NewJob) EXCLUDES(lock_);
  void Work() EXCLUDES(lock_);
  void Perform(Job& job);
  void SetConnection(const TRtcEndpoint& Endpoint) EXCLUDES(lock_);
  void Connected(const TRtcEndpoint& Endpoint);
  std::optional<std::string> Transfer(const Job& job);

  std::unique_ptr<Handle> handle_;  // the worker's
  std::atomic<bool> connected_{false};
  std::atomic<bool> abort_{false};
  mutable Mutex lock_;
  mutable std::condition_variable_any changed_;
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  bool busy_ GUARDED_BY(lock_) = false;  // the worker is making a call
  TRtcEndpoint connection_ GUARDED_BY(lock_);
  // Started with the first call (under lock_, so once); asked to stop when the client goes, after
  // the calls it has.
  Worker worker_;
};

// The remote-function module of a server: its path and the key that signs the calls.
class TRtcClientModule {
 public:
  explicit TRtcClientModule(TRtcHttpClient& Client) : client_(Client) {}

  std::string ModuleFileName;
  std::string SecureKey;

  TRtcHttpClient& Client() const { return client_; }

  using TReturn = std::function<void(TRtcArray Result)>;
  // Starts a call of Function with Data as its parameter ParamName and returns at once. OnReturn
  // gets the result array in the client's worker thread; a call that fails never reaches it (the
  // client's events tell why: an answer that is not a result, or a fault, goes to OnException).
  // Raises ERtcError when the call cannot be encoded or signed.
  // OnEnded: as for TRtcHttpClient::Post, after OnReturn when there was an answer.
  void Call(std::string_view Function, std::string_view ParamName, const TRtcDataSet& Data,
            TReturn OnReturn, TRtcHttpClient::TEnded OnEnded = {});

 private:
  TRtcHttpClient& client_;
};

}  // namespace zelk::rtc
