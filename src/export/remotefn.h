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
// stands in for did, and reports what happens to that connection through its events, in the
// calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// The HTTP client connection of the remote functions.
class TRtcHttpClient {
 public:
  TRtcHttpClient();
  ~TRtcHttpClient();
  TRtcHttpClient(const TRtcHttpClient&) = delete;
  TRtcHttpClient& operator=(const TRtcHttpClient&) = delete;

  // Where calls go; a change takes effect with the next call (disconnect first to drop a kept
  // connection to the old server).
  std::string ServerAddr;
  std::string ServerPort;  // decimal text
  bool UseProxy = false;
  std::string ProxyAddr;  // "HOST:PORT"
  std::string ProxyUserName;
  std::string ProxyPassword;
  // A call connects by itself when no connection is open.
  bool AutoConnect = true;
  std::chrono::milliseconds ConnectTimeout{15'000};
  // The whole call, answer included.
  std::chrono::milliseconds Timeout{60'000};

  // The events, called in the thread that makes the call (none of them may raise).
  std::function<void()> OnConnect;                         // a connection was opened
  std::function<void()> OnDisconnect;                      // the open connection was closed
  std::function<void()> OnConnectFail;                     // the server could not be reached
  std::function<void()> OnConnectLost;                     // the connection broke during a call
  std::function<void(const std::string&)> OnConnectError;  // the connection could not be set up
  std::function<void(const std::string&)> OnException;     // any other failure of a call

  bool isConnected() const { return connected_; }
  // Closes the kept connection (OnDisconnect when one was open).
  void Disconnect();

  // POSTs Body to Path with the extra header lines; the answer's body when the server answered
  // 200, otherwise nothing, after the event that tells why.
  std::optional<std::string> Post(std::string_view Path, std::string_view Body,
                                  const std::vector<std::string>& Headers);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
  bool connected_ = false;
};

// The remote-function module of a server: its path and the key that signs the calls.
class TRtcClientModule {
 public:
  explicit TRtcClientModule(TRtcHttpClient& Client) : client_(Client) {}

  std::string ModuleFileName;
  std::string SecureKey;

  TRtcHttpClient& Client() const { return client_; }

  // Calls Function with Data as its parameter ParamName and waits for the answer: the result array,
  // or nothing when the call failed (the client's events have told why: an answer that is not a
  // result, or a fault, goes to OnException).
  std::optional<TRtcArray> Call(std::string_view Function, std::string_view ParamName,
                                const TRtcDataSet& Data);

 private:
  TRtcHttpClient& client_;
};

}  // namespace zelk::rtc
