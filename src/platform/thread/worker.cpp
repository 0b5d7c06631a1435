/*
 * Ties a thread to its Worker: Start launches the body once, the flags record its progress, and
 * Stop, which the destructor also runs, signals the body and then joins.
 */
#include "platform/thread/worker.h"

#include <utility>

namespace zelk {

Worker::~Worker() {
  Stop();
}

bool Worker::Start(Body run) {
  // Because exchange is atomic, only one of two racing Start calls launches a thread.
  if (started_.exchange(true)) return false;
  thread_ = std::thread([this, body = std::move(run)] {
    body(stop_.get_token());
    finished_ = true;
  });
  return true;
}

void Worker::RequestStop() noexcept {
  stop_.request_stop();
}

bool Worker::StopRequested() const noexcept {
  return stop_.stop_requested();
}

std::stop_token Worker::Token() const noexcept {
  return stop_.get_token();
}

bool Worker::Started() const noexcept {
  return started_;
}

bool Worker::Running() const noexcept {
  return started_ && !finished_;
}

bool Worker::Finished() const noexcept {
  return started_ && finished_;
}

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
}

void Worker::Stop() {
  RequestStop();
  Join();
}

}  // namespace zelk
