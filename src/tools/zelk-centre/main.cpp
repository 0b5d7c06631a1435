// zelk-centre: a processing centre as the export service meets it, for tests and the demo.
//
//   zelk-centre --store DIR [--port N] [--listen ADDR] [--result N] [--answers FILE]
//               [--port-file FILE]
//
// Serves on one HTTP port (default 8135 on 127.0.0.1; --port 0 takes a free one):
//   POST /RequestData  the centre's import server: stores the document, answers the result code
//                      (see requestdata.h for the store and the answers file)
//   POST /zelk_receiver the centre's remote functions for urgent requests (see zelkreceiver.h)
//   GET  /stats        "connections N", "requests N", "documents N", "document_connections N",
//                      one per line
// Further services of a centre are further routes on the same server.
//
// When it listens it prints "zelk-centre listening on ADDR:PORT" and, with --port-file, writes the
// port number to that file (complete when it appears). A test starts its own copy with --port 0,
// waits for the port file, and ends it with SIGTERM; scripts/servers/centre starts the shared one.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>

#include <cstdio>

#include "answers.h"
#include "httpserver.h"
#include "requestdata.h"
#include "zelkreceiver.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("zelk-centre");

  QCommandLineParser parser;
  parser.setApplicationDescription("Processing-centre simulator for the Zelk export service");
  parser.addHelpOption();
  const QCommandLineOption listen("listen", "Address to listen on.", "ADDR", "127.0.0.1");
  const QCommandLineOption port("port", "Port; 0 picks a free one.", "N", "8135");
  const QCommandLineOption store("store", "Folder for the received documents.", "DIR");
  const QCommandLineOption result("result", "Result code answered by default.", "N", "0");
  const QCommandLineOption answers("answers", "File scripting the answer of each document.",
                                   "FILE");
  const QCommandLineOption portFile("port-file", "Write the port number here.", "FILE");
  parser.addOptions({listen, port, store, result, answers, portFile});
  parser.process(app);

  const auto portNumber = zelk::centre::NumberOf<std::uint16_t>(parser.value(port).toUtf8());
  const auto resultCode = zelk::centre::NumberOf<int>(parser.value(result).toUtf8());
  const QHostAddress address(parser.value(listen));
  if (!parser.isSet(store) || !portNumber || !resultCode || address.isNull()) {
    std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
    return 2;
  }

  zelk::centre::HttpServer server;
  zelk::centre::RequestDataService requestData(
      {parser.value(store), *resultCode, parser.value(answers)});
  server.Route("POST", "/RequestData", [&](const zelk::centre::HttpRequest& request) {
    return requestData.Handle(request);
  });
  zelk::centre::AddZelkReceiver(server, parser.value(store));
  server.Route("GET", "/stats", [&](const zelk::centre::HttpRequest&) {
    zelk::centre::HttpResponse r;
    r.body = "connections " + QByteArray::number(qulonglong(server.Connections())) + "\n" +
             "requests " + QByteArray::number(qulonglong(server.Requests())) + "\n" + "documents " +
             QByteArray::number(qulonglong(requestData.Documents())) + "\n" +
             "document_connections " +
             QByteArray::number(qulonglong(requestData.DocumentConnections())) + "\n";
    return r;
  });

  if (!server.Listen(address, *portNumber)) {
    std::fprintf(stderr, "zelk-centre: cannot listen on %s:%u: %s\n",
                 qPrintable(address.toString()), unsigned{*portNumber}, qPrintable(server.Error()));
    return 1;
  }
  std::printf("zelk-centre listening on %s:%u\n", qPrintable(address.toString()), server.Port());
  std::fflush(stdout);
  if (parser.isSet(portFile)) {
    QSaveFile file(parser.value(portFile));
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(QByteArray::number(server.Port()) + "\n") < 0 || !file.commit()) {
      std::fprintf(stderr, "zelk-centre: cannot write %s\n", qPrintable(parser.value(portFile)));
      return 1;
    }
  }
  return app.exec();
}
