/*
 * Reads bytes from each accepted socket into a per-connection buffer and, in Process, cuts
 * complete requests off its front one at a time: the start line and headers up to the blank line,
 * then a Content-Length body. Each request goes to the handler routed by its method and path.
 * Answer writes the reply before the next buffered request is looked at, so pipelined requests are
 * answered in order. A held-back answer marks the connection busy until its timer fires, and a
 * dropped or closing connection reads no further requests. Connections are kept in a map by
 * number, and every callback looks its connection up again, since it may be gone.
 */
#include "httpserver.h"

#include <QTcpSocket>
#include <QTimer>

#include <string_view>
#include <utility>

#include "base/number/integer.h"

namespace zelk::centre {

namespace {

// Bytes buffered without the blank line that ends the headers; past this the request gets 431 and
// the connection closes.
constexpr qsizetype kMaxHeader = 64 * 1024;
// Largest Content-Length accepted (512 MiB); a larger one gets 413 before any body is awaited.
constexpr qint64 kMaxBody = qint64{512} * 1024 * 1024;

// The phrase of the status line; any code not listed, such as 403, gets the generic word Status.
QByteArray Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// An error answer whose body is its reason phrase, e.g. 404 gives the body Not Found.
HttpResponse Failure(int status) {
  HttpResponse r;
  r.status = status;
  r.body = Reason(status);
  return r;
}

}  // namespace

struct HttpServer::Connection {
  QTcpSocket* socket = nullptr;
  // Bytes received and not yet cut into requests; may hold the start of further pipelined
  // requests.
  QByteArray buffer;
  bool busy = false;  // an answer is being held back; later requests wait behind it
  // Set once 100 Continue is written for the request still waiting on its body, so it goes out at
  // most once per request.
  bool continueSent = false;
  // Once set, Process reads no further requests from this connection.
  bool closing = false;
};

HttpServer::HttpServer() {
  QObject::connect(&server_, &QTcpServer::newConnection, [this] { Accept(); });
}

HttpServer::~HttpServer() {
  for (auto& [id, c] : connections_) {
    // Signals are cut first so that abort, which may report the disconnection at once, cannot run
    // the disconnected callback and erase from connections_ during this loop.
    QObject::disconnect(c->socket, nullptr, nullptr, nullptr);
    c->socket->abort();
  }
}

void HttpServer::Route(const QByteArray& method, const QByteArray& path, HttpHandler handler) {
  routes_[{method, path}] = std::move(handler);
}

bool HttpServer::Listen(const QHostAddress& address, quint16 port) {
  return server_.listen(address, port);
}

void HttpServer::Accept() {
  while (QTcpSocket* socket = server_.nextPendingConnection()) {
    // Numbers start at 1 and are never reused, so a late callback for a closed connection finds
    // nothing.
    const std::uint64_t id = ++connectionCount_;
    auto c = std::make_unique<Connection>();
    c->socket = socket;
    connections_[id] = std::move(c);
    QObject::connect(socket, &QTcpSocket::readyRead, [this, id] {
      auto it = connections_.find(id);
      if (it == connections_.end()) return;
      it->second->buffer += it->second->socket->readAll();
      Process(id);
    });
    QObject::connect(socket, &QTcpSocket::disconnected, [this, id] {
      auto it = connections_.find(id);
      if (it == connections_.end()) return;
      // deleteLater, since the socket is still emitting this signal; erasing the entry is what
      // makes every later lookup by this number fail.
      it->second->socket->deleteLater();
      connections_.erase(it);
    });
  }
}

void HttpServer::Process(std::uint64_t id) {
  // Each pass handles one complete request; the loop ends when the buffer holds no whole request,
  // or the connection waits or closes.
  for (;;) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    Connection& c = *it->second;
    if (c.busy || c.closing) return;

    const qsizetype headerEnd = c.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
      if (c.buffer.size() > kMaxHeader) Answer(id, Failure(431), false);
      return;
    }
    // Lines are split on LF only; the trims below drop the CR that ends each line.
    const QList<QByteArray> lines = c.buffer.left(headerEnd).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    // E.g. GET /stats HTTP/1.1 passes; a start line without exactly three words, or with another
    // protocol, closes with 400.
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) {
      Answer(id, Failure(400), false);
      return;
    }
    HttpRequest request;
    request.method = start[0];
    // The query is cut off: /stats?x=1 is routed as /stats.
    request.path =
        start[1].left(start[1].indexOf('?') < 0 ? start[1].size() : start[1].indexOf('?'));
    request.connection = id;
    for (qsizetype i = 1; i < lines.size(); ++i) {
      const qsizetype colon = lines[i].indexOf(':');
      // A header line with no colon, or with nothing before it, is a 400; a repeated header keeps
      // its last value.
      if (colon <= 0) {
        Answer(id, Failure(400), false);
        return;
      }
      request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
    }
    auto header = [&](const QByteArray& name) {
      const auto h = request.headers.find(name);
      return h == request.headers.end() ? QByteArray() : h->second;
    };
    // Only Content-Length bodies are read, so any Transfer-Encoding is answered 501 and closed.
    if (!header("transfer-encoding").isEmpty()) {
      Answer(id, Failure(501), false);
      return;
    }
    qint64 length = 0;
    if (const QByteArray text = header("content-length"); !text.isEmpty()) {
      const auto number = TryParseInteger<qint64>(
          std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
          {Blanks::Around});
      // A value that is no number becomes -1, so it and a negative length both give 400.
      length = number.value_or(-1);
      if (length < 0) {
        Answer(id, Failure(400), false);
        return;
      }
      if (length > kMaxBody) {
        Answer(id, Failure(413), false);
        return;
      }
    }
    // E.g. headers ending at offset 100 and Content-Length 10: plus 4 bytes of blank line, 114
    // bytes must be buffered.
    const qint64 total = headerEnd + 4 + length;
    if (c.buffer.size() < total) {
      // The interim answer goes out only while the body is incomplete, and is not repeated as more
      // of the body arrives.
      if (!c.continueSent && header("expect").toLower() == "100-continue") {
        c.socket->write("HTTP/1.1 100 Continue\r\n\r\n");
        c.continueSent = true;
      }
      return;
    }
    request.body = c.buffer.mid(headerEnd + 4, length);
    // The request is cut off the front, leaving any pipelined bytes behind it for the next pass.
    c.buffer.remove(0, total);
    c.continueSent = false;

    const QByteArray connectionHeader = header("connection").toLower();
    // HTTP/1.1 stays open unless the whole Connection value is close; HTTP/1.0 closes unless it is
    // keep-alive.
    const bool keepAlive =
        start[2] == "HTTP/1.1" ? connectionHeader != "close" : connectionHeader == "keep-alive";
    // Counts every complete request, including those answered 404 or 405.
    ++requestCount_;
    HttpResponse response;
    if (auto route = routes_.find({request.method, request.path}); route != routes_.end()) {
      response = route->second(request);
    } else {
      // 405 when another method is routed on this path, 404 when no route has it.
      bool pathKnown = false;
      for (const auto& [key, handler] : routes_)
        pathKnown = pathKnown || key.second == request.path;
      response = Failure(pathKnown ? 405 : 404);
    }
    // A dropped request writes nothing; closing also stops the pipelined requests behind it.
    if (response.drop) {
      c.closing = true;
      c.socket->disconnectFromHost();
      return;
    }
    // The held answer is copied into the timer, and busy makes Process stop until it fires; the
    // timer then answers and resumes Process for the buffered requests, so order is kept. The
    // socket is the timer's context, so it does not fire once the socket is destroyed.
    if (response.delay.count() > 0) {
      c.busy = true;
      QTimer::singleShot(response.delay, c.socket, [this, id, response, keepAlive] {
        auto held = connections_.find(id);
        if (held == connections_.end()) return;
        held->second->busy = false;
        Answer(id, response, keepAlive);
        Process(id);
      });
      return;
    }
    Answer(id, response, keepAlive);
  }
}

// Writes one whole answer; Content-Length always comes from the body, so handlers set only the
// body.
void HttpServer::Answer(std::uint64_t id, const HttpResponse& response, bool keepAlive) {
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  QByteArray out =
      "HTTP/1.1 " + QByteArray::number(response.status) + " " + Reason(response.status) + "\r\n";
  out += "Content-Type: " + response.contentType + "\r\n";
  out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  out += response.body;
  c.socket->write(out);
  // Without keep-alive the socket closes once the written bytes go out, and closing keeps Process
  // from reading more.
  if (!keepAlive) {
    c.closing = true;
    c.socket->disconnectFromHost();
  }
}

}  // namespace zelk::centre
