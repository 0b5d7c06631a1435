#include "servicewatch.h"

#include <QMetaObject>

namespace zelk {

TServiceWatch::TServiceWatch(QObject* receiver, Calls calls, Deliver deliver)
    : receiver_(receiver),
      calls_(std::move(calls)),
      deliver_(std::move(deliver)),
      worker_(new QObject) {
  thread_.setObjectName("service watch");
  worker_->moveToThread(&thread_);
  QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
  thread_.start();
}

TServiceWatch::~TServiceWatch() {
  thread_.quit();
  thread_.wait();
}

void TServiceWatch::Post(std::function<void()> call) {
  QMetaObject::invokeMethod(worker_, std::move(call), Qt::QueuedConnection);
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
