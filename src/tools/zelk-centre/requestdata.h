// The centre's import server: takes the RequestData documents that the export service sends, keeps
// each one as received, and answers a result code.
#pragma once

#include <QString>

#include <cstdint>
#include <set>

#include "httpserver.h"

namespace zelk::centre {

struct RequestDataSettings {
  QString storeDir;  // every document lands here, with an index of what came and what was answered
  int result = 0;    // the answer when the answers file says nothing for a request
  QString answersFile;  // optional; see RequestDataService
};

// Documents are stored as NNNNNN[_E<emitent>][_<section>].xml (sequence number from 1, the emitent
// number when an attribute of the document names one, the first section's name), written whole
// before the answer goes out, and listed in index.tsv: sequence, connection, bytes, HTTP status,
// result, file name.
//
// The answers file, read again for every request, scripts the answers: its line N answers the N-th
// document; a missing or empty line gives the default result. A line is an optional "delay MS"
// followed by one of: a result code ("5"), "status CODE" (an HTTP error), "close" (drop the
// connection without answering).
class RequestDataService {
 public:
  explicit RequestDataService(RequestDataSettings settings);

  HttpResponse Handle(const HttpRequest& request);

  std::uint64_t Documents() const { return sequence_; }
  // How many connections carried at least one document.
  std::uint64_t DocumentConnections() const { return connections_.size(); }

 private:
  RequestDataSettings settings_;
  std::uint64_t sequence_ = 0;
  std::set<std::uint64_t> connections_;
};

}  // namespace zelk::centre
