// The transport is libcurl rather than Qt Network: the call is synchronous and made from the run's
// worker thread, which has no event loop of its own; a curl easy handle blocks for exactly one
// call, needs no loop, and keeps its connection open between calls, so one handle per remote object
// gives the emitent's documents one connection. When a kept connection turns out closed before any
// answer came (a server closes idle connections), curl sends the document once more on a fresh one;
// a fresh connection that fails is a failed call.
#include "export/ZelkExportIn_TLB.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/number/integer.h"
#include "base/posix/wait.h"
#include "common/transfer.h"

namespace zelk {

namespace {

// An answer is a number; a server that sends more than this is not the centre's import server.
constexpr std::size_t kMaxAnswer = 64 * 1024;

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The text of an answer as it may appear in a journal line: printable ASCII, shortened.
std::string Shown(const std::string& body) {
  std::string out;
  for (unsigned char c : body.substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return body.size() > 200 ? out + "..." : out;
}

bool IsThisComputer(const std::string& host) {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  const std::string full = Lower(name);
  // The Windows computer name is the host's first label; the system may report the full name.
  const std::string shortName = full.substr(0, full.find('.'));
  const std::string given = Lower(host);
  return given == full || given == shortName;
}

bool IsHostName(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool IsIpv6(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isxdigit(c) || c == ':' || c == '.';
  });
}

struct CurlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class HttpZelkExportIn final : public IZelkExportIn {
 public:
  HttpZelkExportIn(const TRemoteAddress& address, const TRemoteCallOptions& options)
      : options_(options), stop_(options.Stop) {
    const bool v6 = address.Host.find(':') != std::string::npos;
    url_ = "http://" + (v6 ? "[" + address.Host + "]" : address.Host) + ":" +
           std::to_string(address.Port) + "/RequestData";
    handle_.reset(curl_easy_init());
    if (!handle_) throw ERemoteCallError("Cannot create the remote object for " + url_);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
    // Without this curl waits for "100 Continue" before sending a large document.
    if (headers) headers = curl_slist_append(headers, "Expect:");
    headers_.reset(headers);
    if (!headers_) throw ERemoteCallError("Cannot create the remote object for " + url_);
  }

  std::int32_t RequestData(std::string_view Data) override {
    if (!handle_) handle_.reset(curl_easy_init());
    if (!handle_) throw ERemoteCallError("Cannot create the remote object for " + url_);
    CURL* h = handle_.get();
    answer_.clear();
    error_[0] = '\0';
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, Data.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Data.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
    // The centre is reached directly, as the remote activation did; a proxy from the environment
    // would change where documents go.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.ConnectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.Timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpZelkExportIn::Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);

    // The one transfer wait: the stop wakes it at once, Cancelled is asked about once a second.
    TTransferBounds waits;
    waits.Stop = &stop_;
    if (options_.Cancelled) waits.GiveUp = options_.Cancelled;
    const CURLcode rc = transfer_.Run(h, waits).Code;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      // What the server does with the document is not waited for; the connection goes with it.
      handle_.reset(curl_easy_init());
      throw ERemoteCallError("RequestData call to " + url_ +
                             " broken off: the service stops before the server answered");
    }
    if (rc != CURLE_OK) {
      const std::string why = error_[0] ? error_ : curl_easy_strerror(rc);
      throw ERemoteCallError("RequestData call to " + url_ + " failed: " + why);
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      throw ERemoteCallError("RequestData call to " + url_ + " failed: the server answered HTTP " +
                             std::to_string(status) + " " + Shown(Trim(answer_)));
    }
    const std::string text = Trim(answer_);
    // The centre writes a result code as a plain decimal, a minus sign at most.
    const auto result = TryParseInteger<std::int32_t>(text, {Blanks::None, Signs::MinusOnly});
    if (!result) {
      throw ERemoteCallError("RequestData call to " + url_ +
                             " failed: the answer is not a result code: \"" + Shown(text) + "\"");
    }
    return *result;
  }

 private:
  static std::size_t Collect(char* data, std::size_t size, std::size_t count, void* self) {
    auto* me = static_cast<HttpZelkExportIn*>(self);
    const std::size_t n = size * count;
    if (me->answer_.size() + n > kMaxAnswer) return 0;  // makes curl fail the call
    me->answer_.append(data, n);
    return n;
  }

  TRemoteCallOptions options_;
  posix::StopSignal stop_;  // follows options_.Stop
  TTransfer transfer_;      // keeps the connection between calls
  std::string url_;
  std::unique_ptr<CURL, CurlCleanup> handle_;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::string answer_;
  char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

TRemoteAddress ParseRemoteHost(const std::string& Host) {
  const std::string given = Trim(Host);
  auto invalid = [&] {
    return ERemoteCallError("Invalid host of the remote object: \"" + Host + "\"");
  };
  TRemoteAddress address;
  std::string port;
  if (!given.empty() && given[0] == '[') {
    const auto close = given.find(']');
    if (close == std::string::npos) throw invalid();
    address.Host = given.substr(1, close - 1);
    const std::string rest = given.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') throw invalid();
      port = rest.substr(1);
      if (port.empty()) throw invalid();
    }
    if (!IsIpv6(address.Host)) throw invalid();
  } else {
    const auto colon = given.find(':');
    address.Host = given.substr(0, colon);
    if (colon != std::string::npos) {
      port = given.substr(colon + 1);
      if (port.empty()) throw invalid();
    }
    if (address.Host.empty() || IsThisComputer(address.Host)) {
      address.Host = "127.0.0.1";
    } else if (!IsHostName(address.Host)) {
      throw invalid();
    }
  }
  if (!port.empty()) {
    const auto number = TryParseInteger<std::uint16_t>(port, {Blanks::None, Signs::None});
    if (!number || *number < 1) throw invalid();
    address.Port = *number;
  }
  return address;
}

std::unique_ptr<IZelkExportIn> CoZelkExportIn_::CreateRemote(const std::string& Host,
                                                             const TRemoteCallOptions& Options) {
  return std::make_unique<HttpZelkExportIn>(ParseRemoteHost(Host), Options);
}

}  // namespace zelk
