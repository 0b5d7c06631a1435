// A small HTTP/1.1 server on Qt's TCP server: requests with a Content-Length body, persistent
// connections, pipelined requests answered in order, and answers that may be held back for a while
// (to play a slow centre). Each path is served by a handler; the centre's services add theirs.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

class QTcpSocket;

namespace zelk::centre {

struct HttpRequest {
  QByteArray method;
  QByteArray path;                           // without the query
  std::map<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
  std::uint64_t connection = 0;  // numbered from 1 in the order of acceptance
};

struct HttpResponse {
  int status = 200;
  QByteArray contentType = "text/plain";
  QByteArray body;
  std::chrono::milliseconds delay{0};  // hold the answer back this long
  bool drop = false;                   // close the connection instead of answering
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Route(const QByteArray& method, const QByteArray& path, HttpHandler handler);
  [[nodiscard]] bool Listen(const QHostAddress& address, quint16 port);
  quint16 Port() const { return server_.serverPort(); }
  QString Error() const { return server_.errorString(); }

  std::uint64_t Connections() const { return connectionCount_; }
  std::uint64_t Requests() const { return requestCount_; }

 private:
  struct Connection;
  void Accept();
  void Process(std::uint64_t id);
  void Answer(std::uint64_t id, const HttpResponse& response, bool keepAlive);

  QTcpServer server_;
  std::map<std::pair<QByteArray, QByteArray>, HttpHandler> routes_;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;
  std::uint64_t connectionCount_ = 0;
  std::uint64_t requestCount_ = 0;
};

}  // namespace zelk::centre
