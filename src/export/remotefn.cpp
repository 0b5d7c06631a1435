// The transport is libcurl, used synchronously from the client's own worker thread: one easy
// handle per client keeps the connection to the centre open between calls. The XML is written and
// read with libxml2, the signature made with OpenSSL.
#include "export/remotefn.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>

#include "base/number/integer.h"
#include "base/posix/wait.h"
#include "common/transfer.h"

namespace zelk::rtc {

namespace {

// An answer is an array of identifiers; more than this is not an answer of the centre.
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

// ---- data set -----------------------------------------------------------------------------------

std::string Trim(std::string_view s) {
  // Strips spaces, tabs, CR and LF from both ends; an empty or all-blank input gives an empty
  // string.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

// The integer of a value's text; the blanks of an indented document around it do not count.
std::optional<std::int64_t> IntegerOf(std::string_view text) {
  return TryParseInteger<std::int64_t>(text, {Blanks::Around});
}

// ---- XML ----------------------------------------------------------------------------------------

void InitXml() {
  // xmlInitParser runs once per process, on whichever thread encodes or decodes first.
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Text that XML 1.0 can carry: bytes that are not UTF-8, and characters outside XML's character
// range (control characters but tab, line feed and carriage return), become "?".
std::string XmlSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  // Decodes one UTF-8 sequence at a time: the lead byte gives the length (1 to 4) and its top
  // bits, and each continuation byte adds six bits.
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A sequence cut off by the end of the text, or a stray continuation byte as lead (len 0), is
    // not valid.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms and surrogates are not UTF-8.
    if (ok) {
      // kMin is the smallest code point each length may carry: C0 80 decodes to 0, which is below
      // 0x80, so it is replaced.
      static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    // Allowed are tab, LF, CR, 0x20 to 0xFFFD and every supplementary plane; for example 0x01 or
    // 0xFFFF becomes "?".
    const bool xmlChar = ok && (cp == 0x9 || cp == 0xA || cp == 0xD ||
                                (cp >= 0x20 && cp <= 0xFFFD && cp != 0xFFFE) || cp >= 0x10000);
    if (xmlChar) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += '?';
      // A valid but disallowed character is replaced as a whole. Broken bytes are replaced one at
      // a time, and the next byte is read afresh as a lead: E2 41 gives "?A".
      i += ok ? len : 1;
    }
  }
  return out;
}

// Only the pointer type changes to libxml2's unsigned xmlChar; the bytes stay as they are.
const xmlChar* X(const char* s) {
  return reinterpret_cast<const xmlChar*>(s);
}

// Deleters that let unique_ptr free libxml2 objects whether or not an exception is thrown.
struct WriterFree {
  void operator()(xmlTextWriter* w) const { xmlFreeTextWriter(w); }
};
struct BufferFree {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

// Builds the XML in an in-memory xmlBuffer. Every libxml2 step goes through Check, so a failure
// raises ERtcError and the unique_ptrs free the writer and the buffer.
class Writer {
 public:
  Writer() : buffer_(xmlBufferCreate()) {
    if (!buffer_) throw ERtcError("Cannot encode the remote call: out of memory");
    // The 0 asks for an uncompressed buffer.
    writer_.reset(xmlNewTextWriterMemory(buffer_.get(), 0));
    if (!writer_) throw ERtcError("Cannot encode the remote call: out of memory");
  }
  void StartDocument() {
    Check(xmlTextWriterStartDocument(writer_.get(), "1.0", "UTF-8", nullptr));
  }
  void Start(const char* name) { Check(xmlTextWriterStartElement(writer_.get(), X(name))); }
  void End() { Check(xmlTextWriterEndElement(writer_.get())); }
  void Element(const char* name, std::string_view text) {
    // The text passes through XmlSafe, so libxml2 is never given bytes that would make the
    // document invalid.
    const std::string safe = XmlSafe(text);
    Check(xmlTextWriterWriteElement(writer_.get(), X(name), X(safe.c_str())));
  }
  std::string Finish() {
    Check(xmlTextWriterEndDocument(writer_.get()));
    // This must come before the buffer is read, because the writer's last output reaches buffer_
    // only when it is freed; Finish is therefore good for one call.
    writer_.reset();  // flushes into the buffer
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer_.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer_.get())));
  }

 private:
  // The libxml2 text writer returns a negative value on error, and otherwise the number of bytes
  // written.
  static void Check(int rc) {
    if (rc < 0) throw ERtcError("Cannot encode the remote call");
  }
  // Declared before writer_ so that it is destroyed after it: freeing the writer flushes into this
  // buffer, which must still exist.
  std::unique_ptr<xmlBuffer, BufferFree> buffer_;
  std::unique_ptr<xmlTextWriter, WriterFree> writer_;
};

// Writes one field as an XML-RPC struct member: text as <string>, an integer as <int> when it fits
// 32 bits and as <i8> otherwise (5000000000 goes as <i8>).
void WriteField(Writer& w, const TRtcField& f) {
  w.Start("member");
  w.Element("name", f.Name);
  w.Start("value");
  if (!f.IsInteger) {
    w.Element("string", f.Text);
  } else if (f.Integer >= std::numeric_limits<std::int32_t>::min() &&
             f.Integer <= std::numeric_limits<std::int32_t>::max()) {
    w.Element("int", std::to_string(f.Integer));
  } else {
    w.Element("i8", std::to_string(f.Integer));
  }
  w.End();  // value
  w.End();  // member
}

bool Is(const xmlNode* n, const char* name) {
  // Accepts null, so a chain of Child calls needs only one check at its end.
  return n != nullptr && n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, X(name));
}

const xmlNode* FirstElement(const xmlNode* parent) {
  // Skips text, comment and other non-element nodes, such as the whitespace of an indented answer.
  for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

const xmlNode* NextElement(const xmlNode* n) {
  for (n = n->next; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) return n;
  return nullptr;
}

const xmlNode* Child(const xmlNode* parent, const char* name) {
  // Only the first element child counts: if a <params> starts with some other element, the result
  // is null rather than a later match.
  const xmlNode* n = FirstElement(parent);
  return Is(n, name) ? n : nullptr;
}

std::string Content(const xmlNode* n) {
  // xmlNodeGetContent joins all descendant text into an allocated copy that must be released with
  // xmlFree; a null result becomes an empty string.
  xmlChar* c = xmlNodeGetContent(n);
  std::string s = c ? reinterpret_cast<const char*>(c) : "";
  xmlFree(c);
  return s;
}

// The text and integer of an XML-RPC <value>.
TRtcValue ReadValue(const xmlNode* value) {
  // Integer is set only for int, i4, i8, string and untyped values, and stays empty when the text
  // is not a whole number. An array or struct gives its tag in angle brackets, and any other type
  // gives its trimmed text.
  TRtcValue v;
  const xmlNode* typed = FirstElement(value);
  if (typed == nullptr) {  // an untyped value is a string
    v.Text = Content(value);
    v.Integer = IntegerOf(v.Text);
    return v;
  }
  if (Is(typed, "int") || Is(typed, "i4") || Is(typed, "i8") || Is(typed, "string")) {
    v.Text = Content(typed);
    v.Integer = IntegerOf(v.Text);
  } else if (Is(typed, "array") || Is(typed, "struct")) {
    v.Text = "<" + std::string(reinterpret_cast<const char*>(typed->name)) + ">";
  } else {
    v.Text = Trim(Content(typed));
  }
  return v;
}

std::string FaultText(const xmlNode* fault) {
  std::string code, text;
  // Reads faultString and faultCode from the members of the fault's <value><struct>; either one
  // may be missing, and a missing struct leaves only the fixed prefix.
  const xmlNode* st = Child(Child(fault, "value"), "struct");
  for (const xmlNode* m = FirstElement(st); m; m = NextElement(m)) {
    if (!Is(m, "member")) continue;
    const xmlNode* name = Child(m, "name");
    const xmlNode* value = name ? NextElement(name) : nullptr;
    // A member counts only when its first element is <name> and the next element is <value>.
    if (!name || !Is(value, "value")) continue;
    const std::string n = Content(name);
    if (n == "faultString") text = ReadValue(value).Text;
    if (n == "faultCode") code = ReadValue(value).Text;
  }
  return "Remote function failed: " + text + (code.empty() ? "" : " (code " + code + ")");
}

// ---- addresses ----------------------------------------------------------------------------------

bool IsHostName(std::string_view s) {
  // Letters, digits, '-', '.' and '_' only, so no '/', '@', ':' or blank reaches the URL through
  // the host.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_';
  });
}

bool IsIpv6(std::string_view s) {
  return std::count(s.begin(), s.end(), ':') >= 2 &&
         std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

// "HOST" or "[V6]"; raises for anything else.
void CheckHost(std::string_view host, const std::string& shown) {
  // Brackets mark an IPv6 literal and must enclose more than nothing.
  const bool ok = host.size() > 2 && host.front() == '[' && host.back() == ']'
                      ? IsIpv6(host.substr(1, host.size() - 2))
                      : IsHostName(host);
  if (!ok) throw ERtcError("Invalid server address \"" + shown + "\"");
}

// A port: digits only, 0 to 65535.
std::optional<int> ParsePort(std::string_view text) {
  // The 0 to 65535 range is that of std::uint16_t, the type the text is parsed into.
  if (auto port = TryParseInteger<std::uint16_t>(text, {Blanks::None, Signs::None})) return *port;
  return std::nullopt;
}

// The proxy as curl takes it: "http://HOST:PORT".
std::string ProxyUrl(const std::string& addr) {
  // The last colon separates the host from the port. Without a colon the whole address is the host
  // and no port is checked.
  const auto colon = addr.rfind(':');
  const std::string host = addr.substr(0, colon);
  CheckHost(host, addr);
  if (colon != std::string::npos) {
    if (!ParsePort(std::string_view(addr).substr(colon + 1)))
      throw ERtcError("Invalid proxy address \"" + addr + "\"");
  }
  return "http://" + addr;
}

// ---- curl ---------------------------------------------------------------------------------------

struct CurlCleanup {
  // Deleters that free the curl handle and header list however the call ends.
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string Shown(const std::string& body) {
  std::string out;
  // Shows at most 200 characters of the trimmed body, each byte outside printable ASCII as "?", so
  // that an error message stays on one line.
  for (unsigned char c : Trim(body).substr(0, 200)) out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return out;
}

template <typename Event, typename... Args>
void Fire(const Event& event, const Args&... args) {
  // An empty std::function is skipped.
  if (!event) return;
  try {
    event(args...);
  } catch (...) {
    // An event handler only journals; its failure must not change how the call ends.
  }
}

}  // namespace

// ---- TRtcDataSet --------------------------------------------------------------------------------

std::vector<TRtcField>& TRtcDataSet::Current() {
  // A Set call on an empty data set creates its first row; otherwise the field goes to the last
  // row.
  if (rows_.empty()) rows_.emplace_back();
  return rows_.back();
}

void TRtcDataSet::SetInteger(std::string Name, std::int64_t Value) {
  TRtcField f;
  f.Name = std::move(Name);
  f.IsInteger = true;
  f.Integer = Value;
  // A repeated name is appended, not replaced; Find returns the first of them.
  Current().push_back(std::move(f));
}

void TRtcDataSet::SetText(std::string Name, std::string Value) {
  TRtcField f;
  f.Name = std::move(Name);
  f.Text = std::move(Value);
  Current().push_back(std::move(f));
}

const TRtcField* TRtcDataSet::Find(int Row, std::string_view Name) const {
  // Returns null for a row out of range or a name that is absent; the row is searched from its
  // start.
  if (Row < 0 || Row >= RowCount()) return nullptr;
  for (const auto& f : rows_[static_cast<std::size_t>(Row)])
    if (f.Name == Name) return &f;
  return nullptr;
}

// ---- codec --------------------------------------------------------------------------------------

std::string EncodeCall(std::string_view Function, std::string_view ParamName,
                       const TRtcDataSet& Data) {
  // The call has one parameter: a struct with the single member ParamName, whose value is an array
  // holding one struct per row. A data set with no rows gives an empty data element.
  InitXml();
  Writer w;
  w.StartDocument();
  w.Start("methodCall");
  w.Element("methodName", Function);
  w.Start("params");
  w.Start("param");
  w.Start("value");
  w.Start("struct");
  w.Start("member");
  w.Element("name", ParamName);
  w.Start("value");
  w.Start("array");
  w.Start("data");
  for (const auto& row : Data.Rows()) {
    w.Start("value");
    w.Start("struct");
    for (const auto& f : row) WriteField(w, f);
    w.End();  // struct
    w.End();  // value
  }
  w.End();  // data
  w.End();  // array
  w.End();  // value
  w.End();  // member
  w.End();  // struct
  w.End();  // value
  w.End();  // param
  w.End();  // params
  // Each Start is closed by an End in reverse order; Finish closes the document itself.
  w.End();  // methodCall
  return w.Finish();
}

TRtcArray DecodeResult(std::string_view Body) {
  InitXml();
  // xmlReadMemory takes an int length, so a body longer than INT_MAX is refused before the cast.
  if (Body.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ERtcError("The answer is too large");
  // No network access and no entity expansion: the answer is outside input.
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlReadMemory(Body.data(), static_cast<int>(Body.size()), "answer.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  // NOERROR and NOWARNING stop libxml2 from printing; the reason is taken from xmlGetLastError
  // instead.
  if (!doc) {
    const xmlError* e = xmlGetLastError();
    throw ERtcError(
        "The answer is not XML: " + Trim(e && e->message ? e->message : "unreadable document") +
        " (\"" + Shown(std::string(Body)) + "\")");
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!Is(root, "methodResponse")) throw ERtcError("The answer is not a remote function result");
  // A <fault> as the first child of methodResponse becomes an error that carries the server's text
  // and code.
  if (const xmlNode* fault = Child(root, "fault")) throw ERtcError(FaultText(fault));
  // Walks methodResponse/params/param/value. Any missing step gives null, and a missing array is
  // reported once, below.
  const xmlNode* value = Child(Child(Child(root, "params"), "param"), "value");
  const xmlNode* data = Child(Child(value, "array"), "data");
  if (data == nullptr) throw ERtcError("The result of the remote function is not an array");
  TRtcArray result;
  for (const xmlNode* n = FirstElement(data); n; n = NextElement(n)) {
    // Every element of <data> must be a <value>; the result keeps their order.
    if (!Is(n, "value")) throw ERtcError("The result of the remote function is not an array");
    result.push_back(ReadValue(n));
  }
  return result;
}

// HMAC-SHA-256 of the exact bytes sent, written as lower-case hex: 32 bytes of MAC give 64
// characters.
std::string Signature(std::string_view Key, std::string_view Body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty view may have a null data(); kNoKey gives HMAC a valid pointer while the length stays
  // 0.
  static const char kNoKey = 0;
  if (HMAC(EVP_sha256(), Key.empty() ? &kNoKey : Key.data(), static_cast<int>(Key.size()),
           reinterpret_cast<const unsigned char*>(Body.data()), Body.size(), mac,
           &len) == nullptr) {
    throw ERtcError("Cannot sign the remote call");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // The high nibble comes first: a byte 0x3c becomes "3c".
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return hex;
}

std::string BuildUrl(const std::string& ServerAddr, const std::string& ServerPort,
                     std::string_view Path) {
  std::string host = Trim(ServerAddr);
  std::string scheme = "http";
  for (const char* s : {"http://", "https://"}) {
    const std::string prefix = s;
    if (host.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), host.begin(), [](char a, char b) {
          return a == std::tolower(static_cast<unsigned char>(b));
        })) {
      scheme = prefix.substr(0, prefix.size() - 3);
      host = host.substr(prefix.size());
    }
  }
  if (!host.empty() && host.back() == '/') host.pop_back();
  // A bare IPv6 address gets its brackets here. One already in brackets fails IsIpv6 because of
  // the '[' and is taken by CheckHost as bracketed.
  if (IsIpv6(host)) host = "[" + host + "]";
  CheckHost(host, ServerAddr);
  const std::string portText = Trim(ServerPort);
  // An empty port, like "0", leaves the port out of the URL, so the scheme's default applies.
  std::optional<int> port = portText.empty() ? std::optional<int>(0) : ParsePort(portText);
  if (!port) throw ERtcError("Invalid server port \"" + ServerPort + "\"");
  std::string url = scheme + "://" + host;
  if (*port != 0) url += ":" + std::to_string(*port);
  // The path gets a leading slash when it lacks one; an empty path gives the root.
  if (Path.empty() || Path.front() != '/') url += '/';
  return url + std::string(Path);
}

// ---- TRtcHttpClient -----------------------------------------------------------------------------

namespace {
// The reason reported for every call that is dropped or broken off by a cancel.
const char* const kCancelled = "The call was cancelled before the server answered";
}  // namespace

// One piece of the worker's work: a call with the client's values as they were when it was given,
// or the closing of the kept connection.
struct TRtcHttpClient::Job {
  // Set only by Disconnect; the other fields are then unused.
  bool disconnect = false;
  // Copies of the client's public settings taken at Post, so a later change affects only later
  // calls.
  std::string serverAddr;
  std::string serverPort;
  bool useProxy = false;
  std::string proxyAddr;
  std::string proxyUserName;
  std::string proxyPassword;
  bool autoConnect = true;
  std::chrono::milliseconds connectTimeout{};
  std::chrono::milliseconds timeout{};
  std::string path;
  std::string body;
  std::vector<std::string> headers;
  TAnswer onAnswer;
  TEnded onEnded;
};

struct TRtcHttpClient::Handle {
  // Set once by the constructor; curl's callbacks reach the client's Connected and abort_ through
  // it.
  TRtcHttpClient* owner = nullptr;
  std::unique_ptr<CURL, CurlCleanup> curl;
  std::string answer;
  // Set by Collect when the answer would pass kMaxAnswer, which tells its CURLE_WRITE_ERROR apart
  // from any other.
  bool tooLarge = false;
  bool serverCloses = false;  // the last answer's "Connection: close"
  bool opening = false;       // a socket for a new connection was opened during this call
  bool connectedNow = false;  // a new connection was set up during this call
  TRtcEndpoint target;        // where this call goes
  char error[CURL_ERROR_SIZE] = {};
  // Raised by a cancel while a call is under way: the call's wait gives way at once.
  posix::StopSignal cancel;
  TTransfer transfer;  // the kept connection lives here between calls

  static std::size_t Collect(char* data, std::size_t size, std::size_t count, void* self) {
    // curl's write callback appends each piece to answer. Returning less than the piece size makes
    // curl end the call with CURLE_WRITE_ERROR, as happens for a piece that would take the answer
    // past 16 MiB.
    auto* me = static_cast<Handle*>(self);
    const std::size_t n = size * count;
    if (me->answer.size() + n > kMaxAnswer) {
      me->tooLarge = true;
      return 0;  // makes curl fail the call
    }
    me->answer.append(data, n);
    return n;
  }

  static std::size_t Header(char* data, std::size_t size, std::size_t count, void* self) {
    // Header lines are lower-cased so the match ignores case. A status line resets the flag, so
    // only the final answer's Connection header counts.
    auto* me = static_cast<Handle*>(self);
    std::string line(data, size * count);
    std::transform(line.begin(), line.end(), line.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (line.rfind("http/", 0) == 0) me->serverCloses = false;  // a new answer (after a 100)
    if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos)
      me->serverCloses = true;
    return size * count;
  }

  // Only new connections open sockets: this tells them from a kept one that curl reuses.
  static curl_socket_t OpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
    static_cast<Handle*>(self)->opening = true;
    // SOCK_CLOEXEC keeps the socket from being inherited across exec.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }

  // The connection is up (new or kept) and the request about to go: a new one is journaled now,
  // not when the answer has come.
  static int Ready(void* self, char*, char*, int, int) {
    auto* me = static_cast<Handle*>(self);
    // Connected runs here, on the worker thread, inside curl's transfer and before the request is
    // sent.
    if (me->opening) {
      me->opening = false;
      me->connectedNow = true;
      me->owner->Connected(me->target);
    }
    return CURL_PREREQFUNC_OK;
  }
};

// The handle is held on the heap, so its address, handed to curl as callback data, stays fixed.
TRtcHttpClient::TRtcHttpClient() : handle_(std::make_unique<Handle>()) {
  handle_->owner = this;
}

TRtcHttpClient::~TRtcHttpClient() {
  // The cancel first drops the queued calls, with their OnEnded, and breaks off the running one;
  // only then is the worker stopped.
  Cancel();
  worker_.Stop();
}

TRtcEndpoint TRtcHttpClient::Connection() const {
  // connection_ is read from other threads, hence the lock. In the code shown, connected_ is
  // touched only on the worker.
  const MutexLock lock(lock_);
  return connection_;
}

void TRtcHttpClient::SetConnection(const TRtcEndpoint& Endpoint) {
  const MutexLock lock(lock_);
  connection_ = Endpoint;
}

void TRtcHttpClient::Connected(const TRtcEndpoint& Endpoint) {
  // Called from Ready for each new connection: a replacement shows as OnDisconnect and then
  // OnConnect.
  if (connected_) {
    // The kept connection had been closed by the server meanwhile and was replaced.
    connected_ = false;
    Fire(OnDisconnect);
  }
  SetConnection(Endpoint);
  connected_ = true;
  Fire(OnConnect);
}

void TRtcHttpClient::Enqueue(Job NewJob) {
  {
    // The first job starts the worker thread. The notify comes after the unlock, so the woken
    // worker does not block on the mutex.
    const MutexLock lock(lock_);
    jobs_.push_back(std::move(NewJob));
    if (!worker_.Started()) worker_.Start([this](std::stop_token) { Work(); });
  }
  changed_.notify_all();
}

void TRtcHttpClient::Disconnect() {
  // Queued like a call, so it runs after the calls posted before it.
  Job job;
  job.disconnect = true;
  Enqueue(std::move(job));
}

void TRtcHttpClient::Post(std::string Path, std::string Body, std::vector<std::string> Headers,
                          TAnswer OnAnswer, TEnded OnEnded) {
  // The settings are copied now, on the caller's thread; the worker uses only this copy.
  Job job;
  job.serverAddr = ServerAddr;
  job.serverPort = ServerPort;
  job.useProxy = UseProxy;
  job.proxyAddr = ProxyAddr;
  job.proxyUserName = ProxyUserName;
  job.proxyPassword = ProxyPassword;
  job.autoConnect = AutoConnect;
  job.connectTimeout = ConnectTimeout;
  job.timeout = Timeout;
  job.path = std::move(Path);
  job.body = std::move(Body);
  job.headers = std::move(Headers);
  job.onAnswer = std::move(OnAnswer);
  job.onEnded = std::move(OnEnded);
  Enqueue(std::move(job));
}

void TRtcHttpClient::Cancel() {
  // Drops the queued calls, breaks off the running one and waits until the worker is idle. It must
  // not be called from OnAnswer or OnEnded, which run on the worker while busy_ is true, because
  // EndCancel would then wait forever.
  BeginCancel();
  EndCancel();
}

void TRtcHttpClient::BeginCancel() {
  // Dropped jobs are collected under the lock and reported after it, so that their handlers can
  // post or cancel without locking lock_ again.
  std::deque<Job> dropped;
  {
    MutexLock lock(lock_);
    // A pending disconnect stays: it only closes a connection.
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->disconnect) {
        ++it;
      } else {
        dropped.push_back(std::move(*it));
        it = jobs_.erase(it);
      }
    }
    // Also with no call under way: a call posted before EndCancel (from another thread) is
    // given up as it starts, rather than run to its own limits while the cancel waits for it.
    abort_ = true;
    // Raise wakes the running transfer's wait at once. abort_ also makes Transfer refuse any call
    // that reaches it before EndCancel.
    handle_->cancel.Raise();
  }
  for (Job& job : dropped) {
    // Each dropped call gets OnException and then its own OnEnded, as a call cancelled while it
    // ran would.
    Fire(OnException, std::string(kCancelled));
    if (job.onEnded) job.onEnded();
  }
}

void TRtcHttpClient::EndCancel() {
  MutexLock lock(lock_);
  // Waits until the queue is empty and the running call, with its OnEnded, has finished; queued
  // disconnects run first.
  changed_.wait(lock, [this]() REQUIRES(lock_) { return jobs_.empty() && !busy_; });
  abort_ = false;
  handle_->cancel.Follow({});  // no call runs: the worker takes the next one under the lock
}

bool TRtcHttpClient::WaitIdle(std::chrono::milliseconds Limit) const {
  MutexLock lock(lock_);
  // True when the client became idle within Limit; jobs posted meanwhile prolong the wait.
  return changed_.wait_for(lock, Limit,
                           [this]() REQUIRES(lock_) { return jobs_.empty() && !busy_; });
}

void TRtcHttpClient::Work() {
  // The worker thread's loop takes jobs in order and runs each one without the lock, so Post and
  // Cancel are never held up by a call. After each job's OnEnded it wakes EndCancel and WaitIdle.
  MutexLock lock(lock_);
  for (;;) {
    // A stop ends the worker once it has no call left.
    worker_.Wait(changed_, lock, [this]() REQUIRES(lock_) { return !jobs_.empty(); });
    // The queue is empty here only when the wait ended because of a stop.
    if (jobs_.empty()) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    Perform(job);
    // OnEnded runs for every job, whatever the call's outcome, while busy_ is still true.
    if (job.onEnded) job.onEnded();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void TRtcHttpClient::Perform(Job& job) {
  if (job.disconnect) {
    handle_->transfer.Cut();  // closes the kept connection
    // The easy handle goes too; the next call makes a fresh one.
    handle_->curl.reset();
    if (connected_) {
      connected_ = false;
      Fire(OnDisconnect);
    }
    return;
  }
  // Null means the call failed and was already reported through an event, so OnAnswer sees only
  // 200 answers.
  std::optional<std::string> answer = Transfer(job);
  if (!answer || !job.onAnswer) return;
  try {
    job.onAnswer(std::move(*answer));
  } catch (const std::exception& e) {
    Fire(OnException, std::string(e.what()));
  } catch (...) {
    Fire(OnException, std::string("Unknown error"));
  }
}

// Runs one call synchronously on the worker and maps its outcome to events. An answer body is
// returned only for HTTP 200.
std::optional<std::string> TRtcHttpClient::Transfer(const Job& job) {
  Handle& h = *handle_;
  h.target = {job.serverAddr, job.serverPort};
  // While not connected, Connection() shows where the call is going.
  if (!connected_) SetConnection(h.target);
  std::string url, proxy;
  try {
    url = BuildUrl(job.serverAddr, job.serverPort, job.path);
    if (job.useProxy) proxy = ProxyUrl(job.proxyAddr);
  } catch (const ERtcError& e) {
    Fire(OnConnectError, std::string(e.what()));
    return std::nullopt;
  }
  // With AutoConnect off, a call needs a connection kept from earlier; none is opened for it.
  if (!job.autoConnect && !connected_) {
    Fire(OnException, std::string("Not connected"));
    return std::nullopt;
  }
  if (abort_) {
    Fire(OnException, std::string(kCancelled));
    return std::nullopt;
  }
  if (!h.curl) h.curl.reset(curl_easy_init());
  // headers owns the head of the list, so the list is freed even when a later append fails and
  // sets list to null; that failure is caught below.
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  // Without this curl waits for "100 Continue" before it sends a large call.
  if (list) list = curl_slist_append(list, "Expect:");
  for (const auto& line : job.headers)
    if (list) list = curl_slist_append(list, line.c_str());
  if (!h.curl || !list) {
    Fire(OnException, std::string("Out of memory"));
    return std::nullopt;
  }
  CURL* c = h.curl.get();
  // The handle may still hold the last call's values, so the per-call state is reset here.
  h.answer.clear();
  h.tooLarge = false;
  h.serverCloses = false;
  h.opening = false;
  h.connectedNow = false;
  h.error[0] = '\0';
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the body, so job.body must stay alive through Run; Perform holds the
  // job until then.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, job.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(job.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // The server may compress its answer (gzip or deflate).
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Only the proxy the settings name: one from the environment would change where calls go.
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  // The credentials are set only with a proxy and at least one of them; otherwise they are
  // cleared, because the reused handle keeps the previous call's options.
  if (job.useProxy && (!job.proxyUserName.empty() || !job.proxyPassword.empty())) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, job.proxyUserName.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, job.proxyPassword.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, nullptr);
  }
  // Redirects are not followed, so a call never goes past the checked host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL: curl runs on a worker thread and must not use signals for its timeouts.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A value of 0 means curl's default connect timeout and no overall limit.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(job.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(job.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, h.error);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Handle::Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &h);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Handle::Header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &h);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &Handle::OpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &h);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &Handle::Ready);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &h);

  // Recorded before the call: a timeout is a failed connect only when there was neither an earlier
  // connection nor a new one.
  const bool wasConnected = connected_;
  // The one transfer wait: a cancel wakes it at once.
  TTransferBounds waits;
  waits.Stop = &h.cancel;
  // GiveUp polls abort_ during the transfer, a second path beside the stop signal.
  waits.GiveUp = [&h] { return h.owner->abort_.load(); };
  const CURLcode rc = h.transfer.Run(c, waits).Code;
  // curl's detailed text when it wrote one; otherwise the generic text for the code.
  const std::string why = h.error[0] ? std::string(h.error) : curl_easy_strerror(rc);
  // A call that fails without making a new connection still leaves Connection() pointing at its
  // target.
  if (rc != CURLE_OK && !h.connectedNow) SetConnection(h.target);
  switch (rc) {
    case CURLE_OK:
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      // Cancelled: whatever the server does with the call, its answer is not waited for.
      h.curl.reset();
      Fire(OnException, std::string(kCancelled));
      if (connected_) {
        connected_ = false;
        Fire(OnDisconnect);
      }
      return std::nullopt;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      // No connection was made, so OnConnectFail is the only event.
      connected_ = false;
      Fire(OnConnectFail);
      return std::nullopt;
    case CURLE_OPERATION_TIMEDOUT:
      connected_ = false;
      // The connection is dropped with the call: an answer that comes late must not be read as
      // the answer of the next call.
      h.curl.reset();
      // A timeout while connecting to a new host counts as a connect failure. One on a kept or
      // fresh connection is reported as an exception followed by a disconnect.
      if (!h.connectedNow && !wasConnected) {
        Fire(OnConnectFail);
      } else {
        Fire(OnException, why);
        Fire(OnDisconnect);
      }
      return std::nullopt;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      // The connection broke during the call.
      connected_ = false;
      Fire(OnConnectLost);
      return std::nullopt;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      // Address, proxy or TLS problems are reported with curl's reason.
      connected_ = false;
      Fire(OnConnectError, why);
      return std::nullopt;
    case CURLE_WRITE_ERROR:
      // A write error caused by the size limit gets its own message; any other falls through to
      // the general case.
      if (h.tooLarge) {
        connected_ = false;
        Fire(OnException, "The answer is larger than " + std::to_string(kMaxAnswer) + " bytes");
        return std::nullopt;
      }
      [[fallthrough]];
    default:
      connected_ = false;
      Fire(OnException, why);
      return std::nullopt;
  }
  // The answer arrived, but the server closes the connection after it: the answer is still used,
  // and the client counts as disconnected for the next call.
  if (h.serverCloses && connected_) {
    connected_ = false;
    Fire(OnDisconnect);
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Any status but 200, 204 and 500 included, is reported with up to 200 characters of the body.
  if (status != 200) {
    Fire(OnException, "The server answered HTTP " + std::to_string(status) + " " + Shown(h.answer));
    return std::nullopt;
  }
  // Moved out; answer is cleared at the start of the next call anyway.
  return std::move(h.answer);
}

// ---- TRtcClientModule ---------------------------------------------------------------------------

void TRtcClientModule::Call(std::string_view Function, std::string_view ParamName,
                            const TRtcDataSet& Data, TReturn OnReturn,
                            TRtcHttpClient::TEnded OnEnded) {
  // Encodes the data set as an XML-RPC call, signs the exact body with SecureKey in the signature
  // header and posts it to ModuleFileName. The answer is decoded on the worker, inside the answer
  // callback.
  std::string body = EncodeCall(Function, ParamName, Data);
  std::vector<std::string> headers = {std::string(kSignatureHeader) + ": " +
                                      Signature(SecureKey, body)};
  // The lambda captures the client by reference; it runs on that client's own worker, which the
  // client's destructor stops.
  TRtcHttpClient& client = client_;
  client_.Post(
      ModuleFileName, std::move(body), std::move(headers),
      [&client, OnReturn = std::move(OnReturn)](std::string Answer) {
        TRtcArray result;
        try {
          result = DecodeResult(Answer);
        } catch (const ERtcError& e) {
          // When the answer is unreadable or carries a fault, OnException is fired and OnReturn is
          // not called, while OnEnded still runs.
          Fire(client.OnException, std::string(e.what()));
          return;
        }
        if (OnReturn) OnReturn(std::move(result));
      },
      std::move(OnEnded));
}

}  // namespace zelk::rtc
