#include "servicewatch.h"

#include <QMetaObject>
#include <utility>

namespace zelk {

TServiceWatch::TServiceWatch(QObject* receiver, Calls calls, Deliver deliver)
    : receiver_(receiver),
      calls_(std::move(calls)),
      deliver_(std::move(deliver)),
      thread_([this] { Run(); }) {}

TServiceWatch::~TServiceWatch() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_one();
  thread_.join();
}

void TServiceWatch::Post(std::function<void()> call) {
  {
    const std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
  }
  wake_.notify_one();
}

void TServiceWatch::Run() {
  while (true) {
    std::function<void()> call;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      call = std::move(queue_.front());
      queue_.pop_front();
    }
    call();
  }
}

bool TServiceWatch::Poll(std::vector<std::string> names) {
  if (polling_.exchange(true)) return false;
  Post([this, names = std::move(names)] {
    std::vector<TServiceReading> readings;
    for (const std::string& name : names) {
      int state = 3;
      const bool opened = calls_.state(name, state);
      readings.push_back({name, !opened, state});
    }
    QMetaObject::invokeMethod(
        receiver_,
        [this, readings = std::move(readings)] {
          polling_ = false;
          deliver_(readings);
        },
        Qt::QueuedConnection);
  });
  return true;
}

void TServiceWatch::Control(std::string name, int action) {
  Post([this, name = std::move(name), action] {
    calls_.control(name, action);
    int state = 0;
    (void)calls_.state(name, state);
    std::vector<TServiceReading> readings{{name, false, state}};
    QMetaObject::invokeMethod(
        receiver_, [this, readings = std::move(readings)] { deliver_(readings); },
        Qt::QueuedConnection);
  });
}

}  // namespace zelk
