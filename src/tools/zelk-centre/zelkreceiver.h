// The centre's remote-function server: POST /zelk_receiver with the functions
// ReceiveLostCardRequest and ReceiveChangeHolderRequest, each taking one named parameter "data" (a
// data set, an array of structs, one per request) and answering the identifiers the centre
// accepted. The wire form is XML-RPC; the export service's src/export/remotefn.h describes it.
//
// Every call must carry the header X-Zelk-Signature: the lower-case hex HMAC-SHA256 of the body
// under the secure key (the environment variable ZELK_CENTRE_SECURE_KEY, default "GLIDORAFUMEK");
// a call without a valid one is answered HTTP 403 and not processed.
//
// Everything lands in STORE/zelk_receiver/:
//   calls.tsv                 one line per call: sequence, connection, function, rows, signature
//                             ("ok", "bad", "missing"), what was answered
//   NNNNNN_<function>.xml     the body as received
//   NNNNNN_<function>.tsv     one line per row of the data set: Name=Value fields separated by tabs
//                             (backslash, tab, CR and LF in values written \\ \t \r \n)
//
// The answers file STORE/zelk_receiver/answers, read again for every call, scripts the answers: its
// line N answers the N-th call (of either function); a missing or empty line answers "all". A line
// is an optional "delay MS" followed by one of:
//   all             every RequestID of the data set
//   none            an empty array
//   ids N N ...     those numbers, in that order (-1 first plays a failed server)
//   fail            the array [-1]
//   fault           an XML-RPC fault
//   garbage         a 200 answer that is not XML
//   status CODE     an HTTP error
//   close           drop the connection without answering
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

#include "httpserver.h"

namespace zelk::centre {

class ZelkReceiverService {
 public:
  ZelkReceiverService(const QString& storeDir, QByteArray secureKey);

  HttpResponse Handle(const HttpRequest& request);
  std::uint64_t Calls() const { return sequence_; }

 private:
  QString dir_;
  QByteArray key_;
  std::uint64_t sequence_ = 0;
};

// Serves the module on server, storing under storeDir/zelk_receiver.
void AddZelkReceiver(HttpServer& server, const QString& storeDir);

}  // namespace zelk::centre
