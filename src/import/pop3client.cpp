#include "import/pop3client.h"

#include <curl/curl.h>

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "base/number/integer.h"
#include "common/transfer.h"

namespace zelk::pop3 {

namespace {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// The text after a status word ("+OK", "-ERR") and its blank; empty when the line has none.
std::string_view AfterStatus(std::string_view line, std::string_view status) {
  line = WithoutLineEnd(line);
  if (line.substr(0, status.size()) != status) return {};
  line.remove_prefix(status.size());
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Message numbers and counts: plain digits.
constexpr IntegerSyntax kCount{Blanks::None, Signs::None};

// The text up to the first blank: the number that opens a STAT answer or a UIDL line.
std::string_view FirstWord(std::string_view line) {
  return line.substr(0, line.find(' '));
}

long Seconds(std::chrono::seconds s) {
  return static_cast<long>(s.count());
}

std::string Megabytes(std::size_t bytes) {
  return std::to_string(bytes >> 20) + " MB";
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  CURLU* url = nullptr;
  // Only Connect may open a connection; a command that would need a new one fails instead.
  bool allowNewConnection = false;
  std::vector<std::string> lines;  // the server's status lines of the last command
  std::string body;                // the multi-line answer of the last command
  std::size_t maxBody = 0;         // a longer answer is cut off
  bool tooLarge = false;           // the last answer was cut off for its size
  const StopCheck* stopped = nullptr;
  bool stopRequested = false;                        // the last command was given up for a stop
  bool quitting = false;                             // the command is the session's QUIT
  std::chrono::steady_clock::time_point stopSeen{};  // when the QUIT saw the stop
  bool refusedConnection = false;                    // the last command found its connection gone
  char error[CURL_ERROR_SIZE] = {};

  TTransfer transfer;  // holds the session's connection between commands

  Handle() : curl(curl_easy_init()), url(curl_url()) {}
  ~Handle() {
    // The connection ends here without libcurl's own QUIT, whose wait nothing would bound: the
    // session's QUIT, when there was one, was a command of its own.
    transfer.Cut();
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (url != nullptr) curl_url_cleanup(url);
  }

  static size_t OnLine(char* data, size_t size, size_t count, void* self) {
    static_cast<Handle*>(self)->lines.emplace_back(data, size * count);
    return size * count;
  }
  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto* h = static_cast<Handle*>(self);
    if (size * count > h->maxBody - h->body.size()) {
      h->tooLarge = true;
      return 0;  // ends the transfer with an error
    }
    h->body.append(data, size * count);
    return size * count;
  }
  // The owner's stop check, asked about once a second while a command waits: true gives the
  // command up.
  bool StopAsked() {
    if (stopped == nullptr || !*stopped || !(*stopped)()) return false;
    // QUIT, which removes what the session deleted, still gets a short wait of its own.
    if (quitting) {
      const auto now = std::chrono::steady_clock::now();
      if (stopSeen == std::chrono::steady_clock::time_point{}) stopSeen = now;
      if (now - stopSeen < kQuitWaitOnStop) return false;
    }
    stopRequested = true;
    return true;
  }
  static int OnSocket(void* self, curl_socket_t, curlsocktype) {
    auto* h = static_cast<Handle*>(self);
    if (h->allowNewConnection) return CURL_SOCKOPT_OK;
    h->refusedConnection = true;
    return CURL_SOCKOPT_ERROR;
  }
};

Client::Client(Account account, StopCheck stopped, std::stop_token stop)
    : account_(std::move(account)), stopped_(std::move(stopped)), stop_(std::move(stop)) {
  InitCurl();
}

Client::~Client() {
  Disconnect();
}

std::string Client::Peer() const {
  return account_.Host + ":" + std::to_string(account_.Port);
}

void Client::Disconnect() noexcept {
  if (connected_ && handle_) {
    // QUIT as a command of our own, so that its wait is bounded like any command and gives way to
    // a stop; libcurl's QUIT when the handle goes could do neither. A QUIT not answered leaves
    // the messages marked for deletion on the server.
    handle_->quitting = true;
    try {
      Perform("QUIT", 0, false);
      quitAnswered_ = true;
    } catch (...) {
    }
    CutConnection();
  }
  connected_ = false;
  handle_.reset();
}

void Client::CutConnection() noexcept {
  // libcurl's own QUIT, when the handle goes, then fails at once instead of waiting.
  if (handle_) handle_->transfer.Cut();
}

void Client::Connect() {
  Disconnect();
  quitAnswered_ = false;
  auto handle = std::make_unique<Handle>();
  if (handle->curl == nullptr || handle->url == nullptr) throw Error("Out of memory");
  const std::string port = std::to_string(account_.Port);
  if (const CURLUcode rc = curl_url_set(handle->url, CURLUPART_SCHEME, "pop3", 0); rc != CURLUE_OK)
    throw Error(curl_url_strerror(rc));
  if (const CURLUcode rc = curl_url_set(handle->url, CURLUPART_HOST, account_.Host.c_str(), 0);
      rc != CURLUE_OK)
    throw Error(std::string(curl_url_strerror(rc)) + ": " + account_.Host);
  if (const CURLUcode rc = curl_url_set(handle->url, CURLUPART_PORT, port.c_str(), 0);
      rc != CURLUE_OK)
    throw Error(std::string(curl_url_strerror(rc)) + ": " + port);

  CURL* curl = handle->curl;
  curl_easy_setopt(curl, CURLOPT_CURLU, handle->url);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "pop3");
  curl_easy_setopt(curl, CURLOPT_USERNAME, account_.Username.c_str());
  curl_easy_setopt(curl, CURLOPT_PASSWORD, account_.Password.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const Limits& bounds = account_.Bounds;
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, Seconds(bounds.Connect));
  curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, Seconds(bounds.Response));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, bounds.LowSpeedBytes);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, Seconds(bounds.LowSpeedTime));
  handle->stopped = &stopped_;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Handle::OnLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, handle.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Handle::OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, handle.get());
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, &Handle::OnSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, handle.get());
  handle_ = std::move(handle);

  handle_->allowNewConnection = true;
  connected_ = true;
  try {
    Perform("NOOP", 0, false);  // connects and logs in
  } catch (...) {
    Disconnect();
    throw;
  }
  handle_->allowNewConnection = false;
}

std::string Client::Perform(const std::string& command, int number, bool body) {
  if (!connected_ || !handle_) throw Error("Not connected to the POP3 server");
  Handle& h = *handle_;
  h.lines.clear();
  h.body.clear();
  h.error[0] = '\0';
  h.tooLarge = false;
  h.stopRequested = false;
  h.refusedConnection = false;
  const Limits& bounds = account_.Bounds;
  const bool retrieve = command == "RETR";
  h.maxBody = retrieve ? bounds.MaxMessageBytes : bounds.MaxListingBytes;
  // The whole command: a one-line answer is due within the response limit (libcurl's own wait for
  // it may last twice that), the login within the connect limit besides.
  std::chrono::seconds limit = retrieve ? bounds.Message : body ? bounds.Command : bounds.Response;
  if (h.allowNewConnection) limit += bounds.Connect;
  const std::string path = number > 0 ? "/" + std::to_string(number) : "/";
  curl_url_set(h.url, CURLUPART_PATH, path.c_str(), 0);
  curl_easy_setopt(h.curl, CURLOPT_CURLU, h.url);
  curl_easy_setopt(h.curl, CURLOPT_CUSTOMREQUEST, command.c_str());
  curl_easy_setopt(h.curl, CURLOPT_NOBODY, body ? 0L : 1L);
  curl_easy_setopt(h.curl, CURLOPT_TIMEOUT, Seconds(limit));

  TTransferBounds waits;
  waits.Stop = &stop_;
  // QUIT, which removes what the session deleted, still gets a short wait of its own.
  waits.Grace =
      h.quitting ? std::chrono::milliseconds(kQuitWaitOnStop) : std::chrono::milliseconds(0);
  waits.GiveUp = [&h] { return h.StopAsked(); };
  const TTransferResult transfer = h.transfer.Run(h.curl, waits);
  if (transfer.End == TTransferEnd::Stopped) h.stopRequested = true;
  const CURLcode rc = transfer.Code;
  if (rc != CURLE_OK) {
    // libcurl has closed the connection (after "-ERR" with QUIT, after a limit or a stop
    // without); the session is over.
    connected_ = false;
    const std::string what = number > 0 ? command + " " + std::to_string(number) : command;
    // A server that did not keep to a limit, or a command given up for a stop, gets no QUIT
    // either: libcurl would otherwise wait for its answer once more when the handle is released.
    if (rc == CURLE_OPERATION_TIMEDOUT || h.tooLarge || h.stopRequested) CutConnection();
    if (h.stopRequested)
      throw Stopped("POP3 server " + Peer() + ": " + what + " given up for the stop");
    if (h.tooLarge) {
      throw Error("POP3 server " + Peer() + ": answer to " + what + " larger than " +
                  Megabytes(h.maxBody) + ", cut off");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      const std::string_view reason = h.error;
      if (reason.find("too slow") != std::string_view::npos) {
        throw Error("POP3 server " + Peer() + ": " + what + " slower than " +
                    std::to_string(bounds.LowSpeedBytes) + " bytes a second for " +
                    std::to_string(bounds.LowSpeedTime.count()) + " s, cut off");
      }
      if (h.allowNewConnection) {
        throw Error("POP3 server " + Peer() + ": no connection and login within " +
                    std::to_string(bounds.Connect.count()) + " s");
      }
      if (reason.find("response") != std::string_view::npos || !body) {
        throw Error("POP3 server " + Peer() + ": no answer to " + what + " within " +
                    std::to_string(bounds.Response.count()) + " s");
      }
      throw Error("POP3 server " + Peer() + ": " + what + " not done within " +
                  std::to_string(limit.count()) + " s, cut off");
    }
    std::string message;
    for (auto it = h.lines.rbegin(); it != h.lines.rend(); ++it) {
      if (StartsWith(*it, "-ERR")) {
        message = std::string(AfterStatus(*it, "-ERR"));
        break;
      }
    }
    if (message.empty()) message = h.error[0] != '\0' ? h.error : curl_easy_strerror(rc);
    if (h.refusedConnection) message = "Connection to the POP3 server lost";
    throw Error(message);
  }
  if (body) return std::move(h.body);
  for (auto it = h.lines.rbegin(); it != h.lines.rend(); ++it) {
    if (StartsWith(*it, "+OK")) return std::string(AfterStatus(*it, "+OK"));
  }
  return {};
}

int Client::Stat() {
  const std::string answer = Perform("STAT", 0, false);
  const auto count = TryParseInteger<int>(FirstWord(answer), kCount);
  if (!count) throw Error("Unexpected answer to STAT: " + answer);
  return *count;
}

std::string Client::Retrieve(int number) {
  return Perform("RETR", number, true);
}

std::string Client::UniqueIdLine(int number) {
  std::string line = Perform("UIDL", number, false);
  if (UniqueIdOf(line).empty()) throw Error("Unexpected answer to UIDL: " + line);
  return line;
}

std::string Client::Headers(int number) {
  // libcurl sends a command without a message path as it stands, and reads its answer as a
  // multi-line one.
  return Perform("TOP " + std::to_string(number) + " 0", 0, true);
}

std::vector<Listed> Client::UniqueIds() {
  const std::string body = Perform("UIDL", 0, true);
  std::vector<Listed> listing;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string line(WithoutLineEnd(rest.substr(0, end)));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    Listed entry;
    entry.Number = TryParseInteger<int>(FirstWord(line), kCount).value_or(0);
    entry.Id = UniqueIdOf(line);
    // The terminating "." (should it come through) and anything else that is no entry.
    if (entry.Number <= 0 || entry.Id.empty()) continue;
    listing.push_back(std::move(entry));
  }
  return listing;
}

std::map<int, std::uint64_t> Client::Sizes() {
  const std::string body = Perform("LIST", 0, true);
  std::map<int, std::uint64_t> sizes;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = WithoutLineEnd(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const auto number = TryParseInteger<int>(line.substr(0, blank), kCount);
    const auto size = TryParseInteger<std::uint64_t>(FirstWord(line.substr(blank + 1)), kCount);
    if (number && size && *number > 0) sizes[*number] = *size;
  }
  return sizes;
}

void Client::Delete(int number) {
  Perform("DELE", number, false);
}

std::string UniqueIdOf(const std::string& line) {
  std::string_view rest = line;
  const auto blank = rest.find(' ');
  if (blank == std::string_view::npos) return {};
  rest.remove_prefix(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return std::string(rest.substr(0, rest.find(' ')));
}

}  // namespace zelk::pop3
