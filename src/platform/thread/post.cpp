#include "platform/thread/post.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <utility>

namespace zelk {

namespace {
// The box's own events: every one stands for the oldest call queued.
constexpr QEvent::Type kCallEvent = QEvent::User;
}  // namespace

PostBox::PostBox() = default;

PostBox::~PostBox() = default;

void PostBox::Post(std::function<void()> call) {
  {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  QCoreApplication::postEvent(this, new QEvent(kCallEvent));
}

void PostBox::customEvent(QEvent* event) {
  if (event->type() != kCallEvent) return;
  std::function<void()> call;
  {
    const std::lock_guard lock(mutex_);
    if (calls_.empty()) return;
    call = std::move(calls_.front());
    calls_.pop_front();
  }
  // The call may end the box's owner, and the box with it: nothing of the box is touched after.
  call();
}

void PostBoxRelease::operator()(PostBox* box) const {
  if (box->thread() == QThread::currentThread()) {
    delete box;
  } else {
    box->deleteLater();
  }
}

}  // namespace zelk
