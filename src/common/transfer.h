// The one way the services run a libcurl transfer (the mails' SMTP, the mailbox's POP3, the
// centres' HTTP): the easy handle is driven through a multi handle of ours, whose wait
// (curl_multi_poll) watches the stop's eventfd beside libcurl's own sockets and ends at the
// transfer's deadline. After the stop a transfer may go on for a grace counted from the stop (a
// QUIT that removes what a session deleted, a reply already on its way), never longer, whatever the
// peer sends meanwhile; a transfer given up is taken off its connection without a goodbye, so that
// nothing waits for a peer that may never answer.
//
// libcurl waits in one place outside any poll of ours: a connection that it closes inside a
// transfer (CURLOPT_FORBID_REUSE) says goodbye first (SMTP's and POP3's QUIT) and waits for the
// reply in the call that closes it. That wait calls the progress callback about once a second, so
// the transfer owns the callback and ends that wait, too, at the stop's grace or the deadline:
// within a second of them. A connection that a transfer leaves open in the multi handle (for the
// next transfer of a session) is its owner's to end: a goodbye as a transfer of its own, then Cut.
// libcurl would otherwise close it when the TTransfer goes, with a goodbye whose reply it waits
// for with no stop and none of our bounds.
//
//   TTransfer transfer;
//   posix::StopSignal stop(worker.Token());
//   TTransferBounds bounds;
//   bounds.Deadline = posix::DeadlineIn(limit);
//   bounds.Stop = &stop;
//   bounds.Grace = std::chrono::seconds(2);
//   const TTransferResult r = transfer.Run(easy, bounds);
//   if (r.End == TTransferEnd::Stopped) ...
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include "base/posix/wait.h"

namespace zelk {

// What a transfer may wait for.
struct TTransferBounds {
  // The whole transfer ends here (kNoDeadline: libcurl's own limits and the stop only).
  posix::Deadline Deadline = posix::kNoDeadline;
  // The owner's stop (null: none), and how long after it the transfer may still go on.
  const posix::StopSignal* Stop = nullptr;
  std::chrono::milliseconds Grace{0};
  // The owner's own checks, made about once a second and as data moves (libcurl's progress): true
  // gives the transfer up. For bounds libcurl lacks (a reply overdue, a slow exchange) and for a
  // stop the owner learns of only by asking. What it raises gives the transfer up and is kept.
  std::function<bool()> GiveUp;
};

enum class TTransferEnd {
  Done,      // libcurl ended it; the result's Code says how
  Stopped,   // the stop came and its grace passed
  TimedOut,  // the deadline passed
  GivenUp,   // GiveUp said so (or raised)
};

struct TTransferResult {
  // libcurl's result when Done; CURLE_ABORTED_BY_CALLBACK otherwise.
  CURLcode Code = CURLE_OK;
  TTransferEnd End = TTransferEnd::Done;
  // What GiveUp raised, if it did.
  std::exception_ptr Failure;
};

class TTransfer {
 public:
  // Raises std::bad_alloc when libcurl cannot make its multi handle.
  TTransfer();
  ~TTransfer();
  TTransfer(const TTransfer&) = delete;
  TTransfer& operator=(const TTransfer&) = delete;

  // Runs Easy to its end within Bounds. Easy's progress callback (CURLOPT_NOPROGRESS,
  // CURLOPT_XFERINFOFUNCTION, CURLOPT_XFERINFODATA) is the transfer's while it runs and off
  // afterwards: owners put their checks into Bounds.GiveUp. Connections stay in this object between
  // runs, so that successive transfers of one session share one.
  TTransferResult Run(CURL* Easy, const TTransferBounds& Bounds);

  // Says goodbye on the connection the last transfer left open, as a plain-text protocol's last
  // command (SMTP's "QUIT\r\n"), and waits for the first line of the reply within Limit and Bounds
  // (the stop and its grace, the deadline, GiveUp asked about once a second); then cuts the
  // connection. True when the reply came.
  // For connections without TLS: libcurl says goodbye itself only where nothing bounds its wait
  // (when the connection is closed for good, at the end of the multi handle), and not at all on
  // some ways out of a transfer.
  bool Goodbye(std::string_view Command, std::chrono::milliseconds Limit,
               const TTransferBounds& Bounds);

  // Cuts the connection the last transfer left open: its socket is shut down, so that nothing more
  // is read from it and the goodbye libcurl says when it closes the connection fails at once
  // instead of waiting for the reply. Nothing happens when none is open.
  void Cut() noexcept;

 private:
  CURLM* multi_;
  // The socket of the connection the last transfer left open, which libcurl keeps (and keeps open)
  // until the next transfer or the end of the multi handle.
  curl_socket_t open_ = CURL_SOCKET_BAD;
};

}  // namespace zelk
