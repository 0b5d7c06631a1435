#include "platform/thread/post.h"

#include <QMetaObject>
#include <QThread>
#include <utility>

namespace zelk {

PostBox::PostBox() = default;

PostBox::~PostBox() = default;

void PostBox::Post(std::function<void()> call) {
  {
    const MutexLock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Every queued RunOne stands for one call: the oldest when it runs.
  QMetaObject::invokeMethod(this, "RunOne", Qt::QueuedConnection);
}

void PostBox::RunOne() {
  std::function<void()> call;
  {
    const MutexLock lock(mutex_);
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
