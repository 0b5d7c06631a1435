#include "common/uDM_ByEmail.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <gmime/gmime.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "base/number/integer.h"
#include "base/posix/wait.h"
#include "common/commalist.h"
#include "common/transfer.h"
#include "common/uDM_ByEmail_Message.h"
#include "common/uOrvikResConsts.h"

namespace zelk {

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr const char* kCreateAssertion =
    "uDM_ByEmail.TDM_ByEmail.Create: ASMTPConnectInfo=nil or AMsgComInfo=nil or AMsgToInfo=nil!";

// Both libraries want one process-wide initialisation before first use; they are never shut
// down because other parts of the program may still use them.
void InitLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    g_mime_init();
  });
}

// Blanks and control characters removed at both ends.
std::string Trim(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!s.empty() && blank(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && blank(s.back())) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

bool HasControlChar(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < ' ' || u == 0x7f;
  });
}

bool HasControlAddress(const std::string& address) {
  return HasControlChar(address);
}

std::string Join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += separator;
    }
    text += items[i];
  }
  return text;
}

// The first three characters of a reply as a number, -1 when they are not one.
int LeadingReplyCode(std::string_view text) {
  if (text.size() < 3) return -1;
  return TryParseInteger<int>(text.substr(0, 3), {Blanks::None, Signs::None}).value_or(-1);
}

std::string LowerCase(const std::string& s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) {
    gchar* lower = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string result(lower);
    g_free(lower);
    return result;
  }
  std::string result = s;
  for (char& c : result) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return result;
}

std::string SocketAddressText(const sockaddr* addr, socklen_t len) {
  std::array<char, NI_MAXHOST> host{};
  std::array<char, NI_MAXSERV> port{};
  if (getnameinfo(addr, len, host.data(), host.size(), port.data(), port.size(),
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  if (addr->sa_family == AF_INET6) {
    return std::string("[") + host.data() + "]:" + port.data();
  }
  return std::string(host.data()) + ":" + port.data();
}

// ---- owners of library objects ---------------------------------------------------------------

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
}  // namespace

// ---- one SMTP exchange -------------------------------------------------------------------------

// One connection and one message: lives for one MailSend. Destroying it closes the connection
// (QUIT, then the socket), which the transcript records through the socket callbacks.
struct TDM_ByEmail::Session {
  explicit Session(TDM_ByEmail& owner) : owner(owner) {}
  ~Session() { curl.reset(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Configure();
  [[noreturn]] void RaiseTransferError(CURLcode code);

  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* clientp);
  static int OnPrereq(void* clientp, char*, char*, int, int);
  static size_t OnRead(char* buffer, size_t size, size_t count, void* clientp);
  static curl_socket_t OnOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
  static int OnCloseSocket(void* clientp, curl_socket_t socket);
  static int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  // The bound of the whole exchange; it grows once the message is built.
  std::chrono::steady_clock::duration MailTimeLimit() const;
  // "SMTP server host:port", for the lines that name a limit.
  std::string ServerText() const;

  void OnServerLine(std::string_view line);
  void OnClientLine(std::string_view line);
  void Keep(std::exception_ptr error) {
    if (!failure) {
      failure = std::move(error);
    }
  }

  TDM_ByEmail& owner;
  // The call's attachments and recipients (the message record's own, or those given to MailSend).
  const std::vector<std::string>* attachPaths = nullptr;
  const std::string* toList = nullptr;
  std::vector<std::string> to;
  std::vector<std::string> bcc;
  std::unique_ptr<CURLU, CurlUrlDeleter> url;
  std::unique_ptr<curl_slist, CurlSlistDeleter> recipients;
  std::unique_ptr<CURL, CurlEasyDeleter> curl;  // released first, by ~Session
  std::array<char, CURL_ERROR_SIZE> errorText{};

  std::string message;  // the built message, read by the upload
  std::size_t sent = 0;
  bool workBegun = false;
  bool workEnded = false;
  bool greeted = false;        // the server's first reply arrived
  bool pastHandshake = false;  // a command after EHLO/HELO went out: the connection is open
  std::string lastRefusal;     // the server's last reply line with a 4xx or 5xx code
  std::vector<curl_socket_t> sockets;
  curl_socket_t live = CURL_SOCKET_BAD;  // the socket the server talks on
  std::string endpoints;
  std::exception_ptr failure;  // raised inside a callback; raised again after the transfer
  std::chrono::steady_clock::time_point started;
  std::uint64_t moved = 0;  // bytes in both directions, as OnDebug sees them
  // (when, moved) about every quarter second, back to the oldest one the low-speed window needs.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples;
  // When the upload of the message ended (its final "." is then on its way); none before.
  std::optional<std::chrono::steady_clock::time_point> dataSent;
  // The server's reply to the message's data: it decides whether the mail went, whatever the
  // goodbye after it (QUIT) does. None until it came.
  std::optional<bool> dataAccepted;
  // When the goodbye (QUIT) went: the verdict is in by then, so a server that never answers it is
  // left after the short QuitReplyTime rather than the bounds of a reply.
  std::optional<std::chrono::steady_clock::time_point> quitSent;
  enum class Ended {
    No,
    Stopped,
    LowSpeed,
    OverallLimit,
    FinalReply,
    NoGoodbye
  } ended = Ended::No;  // by OnProgress
  // Ends the exchange now: the connection is cut, so that libcurl's QUIT on the way out fails at
  // once instead of waiting for a reply the server may never send.
  int Abandon(Ended why) {
    ended = why;
    if (live != CURL_SOCKET_BAD) ::shutdown(live, SHUT_RDWR);
    return 1;
  }
};

void TDM_ByEmail::Session::Configure() {
  const TSMTPConnectInfo& info = *owner.FConnectInfo;
  to = SplitCommaList(*toList);
  bcc = SplitCommaList(owner.FMsgToInfo->BccList);

  curl.reset(curl_easy_init());
  url.reset(curl_url());
  if (!curl || !url) {
    throw std::bad_alloc();
  }
  auto connectError = [this](const std::string& text) {
    owner.RaiseMailError(1, ResText(res::WhileConnecting) + ": \"" + Trim(text) + "\"");
  };
  if (info.Port < 1 || info.Port > 65535) {
    connectError("Port " + std::to_string(info.Port) + " is out of range");
  }
  // An address with colons is an IPv6 literal; the URL wants it in brackets.
  std::string host = info.Host;
  if (host.find(':') != std::string::npos && host.front() != '[') {
    host = "[" + host + "]";
  }
  for (auto [part, value] :
       {std::pair{CURLUPART_SCHEME, std::string("smtp")}, std::pair{CURLUPART_HOST, host},
        std::pair{CURLUPART_PORT, std::to_string(info.Port)}}) {
    if (const CURLUcode rc = curl_url_set(url.get(), part, value.c_str(), 0); rc != CURLUE_OK) {
      connectError(curl_url_strerror(rc));
    }
  }

  curl_slist* list = nullptr;
  for (const auto* group : {&to, &bcc}) {
    for (const std::string& address : *group) {
      curl_slist* next = curl_slist_append(list, address.c_str());
      if (next == nullptr) {
        curl_slist_free_all(list);
        throw std::bad_alloc();
      }
      list = next;
    }
  }
  recipients.reset(list);

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText.data());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &Session::OnRead);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, Trim(owner.FMsgComInfo->FromAddress).c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
  if (info.UseAuthentication) {
    curl_easy_setopt(h, CURLOPT_USERNAME, info.Login.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, info.Password.c_str());
  }
  // The protocol lines reach OnDebug only; it keeps the server's replies and the verbs of the
  // commands, never a command's arguments (which carry the login).
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &Session::OnDebug);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Session::OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &Session::OnCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Session::OnPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  // The bounds of the waits: libcurl's own for connecting (up to the end of the login); the
  // low-speed bound, the whole exchange and the stop are checked by OnProgress, which the transfer
  // calls about once a second while it waits (Stop wakes the wait at once). libcurl's own
  // low-speed check does not watch the command replies, which are most of an SMTP exchange; its
  // bound of a single reply is kept above the low-speed window, so that the window is what ends a
  // silent server.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<std::int64_t>(1, info.ConnectTimeout.count())));
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                   static_cast<long>(std::max<std::int64_t>(1, info.LowSpeedTime.count()) + 60));
}

std::chrono::steady_clock::duration TDM_ByEmail::Session::MailTimeLimit() const {
  const TSMTPConnectInfo& info = *owner.FConnectInfo;
  const auto perSecond = static_cast<std::size_t>(std::max(1L, info.MailBytesPerSecond));
  return info.MailTimeBase + std::chrono::seconds(message.size() / perSecond);
}

std::string TDM_ByEmail::Session::ServerText() const {
  const TSMTPConnectInfo& info = *owner.FConnectInfo;
  return "SMTP server " + info.Host + ":" + std::to_string(info.Port);
}

int TDM_ByEmail::Session::OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t,
                                     curl_off_t) {
  auto* self = static_cast<Session*>(clientp);
  try {
    if (self->owner.StopRequested && self->owner.StopRequested())
      return self->Abandon(Ended::Stopped);
    const auto now = std::chrono::steady_clock::now();
    if (now - self->started > self->MailTimeLimit()) return self->Abandon(Ended::OverallLimit);
    if (self->quitSent && now - *self->quitSent > self->owner.FConnectInfo->QuitReplyTime)
      return self->Abandon(Ended::NoGoodbye);
    if (self->dataSent && !self->dataAccepted &&
        now - *self->dataSent > self->owner.FConnectInfo->FinalReplyTime)
      return self->Abandon(Ended::FinalReply);
    // Fewer bytes than the bound over the last window, in either direction: a silent or stalled
    // server.
    const TSMTPConnectInfo& info = *self->owner.FConnectInfo;
    const auto window = std::chrono::seconds(std::max<std::int64_t>(1, info.LowSpeedTime.count()));
    auto& samples = self->samples;
    if (samples.empty() || now - samples.back().first >= std::chrono::milliseconds(250))
      samples.emplace_back(now, self->moved);
    while (samples.size() > 1 && now - samples[1].first >= window) samples.pop_front();
    const auto needed = static_cast<std::uint64_t>(std::max(1L, info.LowSpeedBytes)) *
                        static_cast<std::uint64_t>(window.count());
    if (now - samples.front().first >= window && self->moved - samples.front().second < needed)
      return self->Abandon(Ended::LowSpeed);
    return 0;
  } catch (...) {
    self->Keep(std::current_exception());
    return 1;
  }
}

namespace {

// A span for the journal: whole seconds when it is some, milliseconds otherwise.
std::string SpanText(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

}  // namespace

// A failed transfer: before the connection was open it is a connecting failure, afterwards a
// sending failure. The detail is the server's refusal when there was one, libcurl's text else.
void TDM_ByEmail::Session::RaiseTransferError(CURLcode code) {
  long replyCode = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &replyCode);
  std::string detail;
  // The refusal that failed the transfer, not a later reply such as the one to QUIT.
  if (replyCode >= 400 && LeadingReplyCode(lastRefusal) == replyCode) {
    detail = lastRefusal;
  } else if (errorText[0] != '\0') {
    detail = errorText.data();
  } else {
    detail = curl_easy_strerror(code);
  }
  detail = Trim(detail);

  // What ended a wait, named with the server and the limit.
  const TSMTPConnectInfo& info = *owner.FConnectInfo;
  std::string limit;
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (ended == Ended::Stopped) {
    limit = ServerText() + ": sending abandoned, the service is stopping";
  } else if (ended == Ended::OverallLimit) {
    limit = ServerText() + ": mail not sent within the limit of " +
            SpanText(duration_cast<milliseconds>(MailTimeLimit())) + " for the whole exchange";
  } else if (ended == Ended::FinalReply) {
    limit = ServerText() + ": no reply to the mail's data within " + SpanText(info.FinalReplyTime) +
            " (final-reply limit)";
  } else if (ended == Ended::LowSpeed) {
    limit = ServerText() + ": less than " + std::to_string(info.LowSpeedBytes) +
            " bytes a second for " + SpanText(info.LowSpeedTime) + " (low-speed limit)";
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    if (!pastHandshake) {
      limit =
          ServerText() + ": no answer within the connect limit of " + SpanText(info.ConnectTimeout);
    } else {
      limit = ServerText() + ": no reply within " +
              SpanText(info.LowSpeedTime + std::chrono::seconds(60));
    }
  }
  if (!limit.empty()) detail = limit;

  if (!pastHandshake) {
    owner.RaiseMailError(1, ResText(res::WhileConnecting) + ": \"" + detail + "\"", limit);
  }
  owner.FReplyCode = LeadingReplyCode(detail);
  owner.RaiseMailError(3, ResText(res::WhileSending) + ": \"" + detail + "\"", limit);
}

int TDM_ByEmail::Session::OnDebug(CURL*, curl_infotype type, char* data, size_t size,
                                  void* clientp) {
  auto* self = static_cast<Session*>(clientp);
  try {
    if (type == CURLINFO_HEADER_IN || type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_IN ||
        type == CURLINFO_DATA_OUT) {
      self->moved += size;
    }
    if (type == CURLINFO_HEADER_IN) {
      self->OnServerLine(std::string_view(data, size));
    } else if (type == CURLINFO_HEADER_OUT) {
      self->OnClientLine(std::string_view(data, size));
    }
  } catch (...) {
    self->Keep(std::current_exception());
  }
  return 0;
}

void TDM_ByEmail::Session::OnServerLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (!line.empty() && (line.front() == '4' || line.front() == '5')) {
    lastRefusal = std::string(line);
  }
  // The first reply after the whole message went is the verdict on it (the last line of a
  // multi-line reply carries a blank after its code).
  if (dataSent && !dataAccepted && line.size() >= 3 && (line.size() == 3 || line[3] != '-')) {
    dataAccepted = line.front() == '2';
  }
  if (greeted) {
    return;
  }
  greeted = true;
  for (curl_socket_t socket : sockets) {
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    sockaddr_storage local{};
    socklen_t localLength = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localLength);
    live = socket;
    endpoints = SocketAddressText(reinterpret_cast<sockaddr*>(&peer), peerLength) +
                " (local address " +
                SocketAddressText(reinterpret_cast<sockaddr*>(&local), localLength) + ")";
    break;
  }
  owner.FConnected = true;
  owner.AddLog(TimeStamp() + ResText(res::SmtpConnected));
}

void TDM_ByEmail::Session::OnClientLine(std::string_view line) {
  const std::string_view verb = line.substr(0, line.find_first_of(" \r\n"));
  auto is = [verb](const char* command) {
    return verb.size() == 4 && g_ascii_strncasecmp(verb.data(), command, 4) == 0;
  };
  if (!is("EHLO") && !is("HELO")) {
    pastHandshake = true;
  }
  if (is("QUIT")) quitSent = std::chrono::steady_clock::now();
}

// Called once the connection is open and the server has taken the greeting and the login:
// the point where the message is built, as it is built only on an open connection.
int TDM_ByEmail::Session::OnPrereq(void* clientp, char*, char*, int, int) {
  auto* self = static_cast<Session*>(clientp);
  try {
    self->pastHandshake = true;
    self->owner.PrepareMessage(*self);
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    self->Keep(std::current_exception());
    return CURL_PREREQFUNC_ABORT;
  }
}

size_t TDM_ByEmail::Session::OnRead(char* buffer, size_t size, size_t count, void* clientp) {
  auto* self = static_cast<Session*>(clientp);
  try {
    TDM_ByEmail& owner = self->owner;
    if (!self->workBegun) {
      self->workBegun = true;
      std::string entry;
      entry.append(kCrLf).append("********** ").append(TimeStamp()).append("**********");
      entry.append(kCrLf).append(ResText(res::Processing)).append(kCrLf);
      entry.append(ResText(res::SendingTo)).append(": ").append(owner.FAddresList).append(kCrLf);
      entry.append(ResText(res::AttachedFiles)).append(": ");
      entry.append(owner.FAttachmentFiles.empty() ? ResText(res::No) : owner.FAttachmentFiles);
      owner.AddLog(std::move(entry));
    }
    const std::size_t n = std::min(size * count, self->message.size() - self->sent);
    std::memcpy(buffer, self->message.data() + self->sent, n);
    self->sent += n;
    if (n == 0 && !self->dataSent) self->dataSent = std::chrono::steady_clock::now();
    if (n == 0 && !self->workEnded) {
      self->workEnded = true;
      std::string entry = ResText(res::ProcessingDone);
      entry.append(kCrLf).append("********** ").append(TimeStamp()).append("**********");
      entry.append(kCrLf);
      owner.AddLog(std::move(entry));
    }
    return n;
  } catch (...) {
    self->Keep(std::current_exception());
    return CURL_READFUNC_ABORT;
  }
}

curl_socket_t TDM_ByEmail::Session::OnOpenSocket(void* clientp, curlsocktype purpose,
                                                 curl_sockaddr* address) {
  auto* self = static_cast<Session*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) {
    return CURL_SOCKET_BAD;
  }
  try {
    self->sockets.reserve(self->sockets.size() + 1);
    self->owner.AddLog("Connecting to " + SocketAddressText(&address->addr, address->addrlen) +
                       ".");
  } catch (...) {
    self->Keep(std::current_exception());
    return CURL_SOCKET_BAD;
  }
  const int socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (socket < 0) {
    return CURL_SOCKET_BAD;
  }
  self->sockets.push_back(socket);  // capacity reserved above
  return socket;
}

int TDM_ByEmail::Session::OnCloseSocket(void* clientp, curl_socket_t socket) {
  auto* self = static_cast<Session*>(clientp);
  const bool live = socket == self->live;
  if (live) {
    try {
      self->owner.AddLog("Disconnecting from " + self->endpoints + ".");
    } catch (...) {
      self->Keep(std::current_exception());
    }
  }
  const int rc = ::close(socket);
  std::erase(self->sockets, socket);
  if (live) {
    self->live = CURL_SOCKET_BAD;
    self->owner.FConnected = false;
    try {
      self->owner.AddLog(TimeStamp() + ResText(res::Disconnected));
    } catch (...) {
      self->Keep(std::current_exception());
    }
  }
  return rc;
}

// ---- the sender --------------------------------------------------------------------------------

TDM_ByEmail::TDM_ByEmail(TSMTPConnectInfo* ASMTPConnectInfo, TEMailMessageComInfo* AMsgComInfo,
                         TEMailMessageToInfo* AMsgToInfo)
    : FConnectInfo(ASMTPConnectInfo), FMsgComInfo(AMsgComInfo), FMsgToInfo(AMsgToInfo) {
  if (FConnectInfo == nullptr || FMsgComInfo == nullptr || FMsgToInfo == nullptr) {
    throw std::invalid_argument(kCreateAssertion);
  }
  InitLibraries();
  FMsgComInfo->FromAddress = LowerCase(FMsgComInfo->FromAddress);
}

TDM_ByEmail::~TDM_ByEmail() = default;

bool TDM_ByEmail::MailSend() {
  return MailSend(FMsgToInfo->AttachPaths, FMsgToInfo->ToList);
}

bool TDM_ByEmail::MailSend(const std::vector<std::string>& AttachPaths, const std::string& ToList) {
  FPartCount = -1;
  FAttachmentFiles.clear();
  FBcCopyList.clear();
  FReplyCode = 0;

  // The connection never outlives a call, so every call checks and connects anew.
  CheckConnectParams();
  Session session(*this);
  session.attachPaths = &AttachPaths;
  session.toList = &ToList;
  session.Configure();
  AddLog(std::string(kCrLf) + std::string(45, '*') + std::string(kCrLf) + "Resolving hostname " +
         FConnectInfo->Host + ".");
  session.started = std::chrono::steady_clock::now();
  // The one transfer wait: libcurl's sockets, the stop and the checks of OnProgress together.
  posix::StopSignal stop(Stop);
  TTransferBounds waits;
  waits.Stop = &stop;
  waits.GiveUp = [&session] { return Session::OnProgress(&session, 0, 0, 0, 0) != 0; };
  TTransfer transfer;
  const TTransferResult sent = transfer.Run(session.curl.get(), waits);
  // The goodbye on a connection the exchange left open, within QuitReplyTime and giving way to the
  // stop. libcurl's own would come when the transfer goes, with none of the bounds above; so a
  // connection left open gets no other.
  if (sent.End == TTransferEnd::Done)
    (void)transfer.Goodbye("QUIT\r\n", FConnectInfo->QuitReplyTime, waits);
  transfer.Cut();
  if (session.live != CURL_SOCKET_BAD) ::shutdown(session.live, SHUT_RDWR);
  if (sent.End == TTransferEnd::Stopped) session.ended = Session::Ended::Stopped;
  const CURLcode rc = sent.Code;
  // The server took the mail: it went, whatever the goodbye did, and must never be sent again.
  if (session.dataAccepted == true) {
    if (rc != CURLE_OK || session.failure)
      AddLog(TimeStamp() + "The mail was accepted; the connection ended without the goodbye");
    return true;
  }
  if (session.failure) {
    std::rethrow_exception(session.failure);
  }
  if (rc != CURLE_OK) {
    session.RaiseTransferError(rc);
  }
  return session.workEnded && session.sent == session.message.size();
}

void TDM_ByEmail::CheckConnectParams() {
  std::string text;
  if (FConnectInfo->Host.empty()) {
    text += ResText(res::NoSmtpServer);
    text += kCrLf;
  }
  if (FConnectInfo->UseAuthentication) {
    if (FConnectInfo->Login.empty()) {
      text += ResText(res::NoUser);
      text += kCrLf;
    }
    if (FConnectInfo->Password.empty()) {
      text += ResText(res::NoPassword);
    }
  }
  if (!text.empty()) {
    RaiseMailError(0, text);
  }
}

void TDM_ByEmail::PrepareHeader() {
  const std::string from = Trim(FMsgComInfo->FromAddress);
  if (from.empty()) {
    RaiseMailError(2, ResText(res::NoSender));
  }
  // A line break inside the address would end the SMTP command early.
  if (HasControlChar(from)) {
    RaiseMailError(2, "Адрес отправителя содержит недопустимые символы");
  }
}

void TDM_ByEmail::PrepareMessage(Session& session) {
  PrepareHeader();

  TMailComposition c;
  c.charset = UsableCharset(FMsgComInfo->CharSet);
  c.fromAddress = Trim(FMsgComInfo->FromAddress);
  c.fromName = FMsgComInfo->FromName;
  c.organization = FMsgComInfo->Organization;
  c.subject = FMsgToInfo->Subject;
  c.bodyLines = SplitCommaList(FMsgToInfo->Body);
  c.to = session.to;

  std::vector<std::string> names;
  std::vector<std::string> paths = *session.attachPaths;
  for (std::string& path : SplitCommaList(FMsgToInfo->AttachFiles))
    paths.push_back(std::move(path));
  for (const std::string& path : paths) {
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
      std::string name = std::filesystem::path(path).filename().string();
      names.push_back(name);
      c.attachments.push_back({path, std::move(name)});
      continue;
    }
    AddLog(ResText(res::BadFile) + ": <" + path + ">");
    if (OnFileNotFound) {
      OnFileNotFound(*this, path);
    }
  }
  FPartCount = static_cast<int>(c.attachments.size());
  FAttachmentFiles = JoinCommaList(names);
  FAddresList = Join(session.to, ", ");
  FBcCopyList = Join(session.bcc, ", ");

  session.message = ComposeMessage(c);

  // Sending needs at least one recipient, and none may hold a control character: it would end
  // the SMTP command early.
  std::string refusal;
  if (session.to.empty() && session.bcc.empty()) {
    refusal = ResText(res::NoDestination);
  } else if (std::any_of(session.to.begin(), session.to.end(), HasControlAddress) ||
             std::any_of(session.bcc.begin(), session.bcc.end(), HasControlAddress)) {
    refusal = ResText(res::WrongDestinations);
  }
  if (!refusal.empty()) {
    FReplyCode = LeadingReplyCode(refusal);
    RaiseMailError(3, ResText(res::WhileSending) + ": \"" + refusal + "\"");
  }
}

void TDM_ByEmail::RaiseMailError(int Kind, const std::string& Text, std::string Limit) {
  std::string message = ResText(res::ErrConnectParams + Kind);
  if (const auto at = message.find("%s"); at != std::string::npos) {
    message.replace(at, 2, Text);
  }
  AddLog(std::string(kCrLf) + TimeStamp() + message);
  throw EByEmailError(message, Kind, FReplyCode, std::move(Limit));
}

void TDM_ByEmail::AddLog(std::string entry) {
  FLog.push_back(std::move(entry));
}

std::string TDM_ByEmail::TimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 64> text{};
  const std::size_t n = std::strftime(text.data(), text.size(), "%X", &local);
  return "<" + std::string(text.data(), n) + "> ";
}

}  // namespace zelk
