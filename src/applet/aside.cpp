#include "aside.h"

#include <QEventLoop>
#include <QMetaObject>
#include <exception>

#include "platform/thread/worker.h"

namespace zelk {

void RunAside(const std::function<void()>& job) {
  QEventLoop loop;
  std::exception_ptr failure;
  Worker worker;
  worker.Start([&](std::stop_token) {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued: the loop sees it once it runs, also when the job ends before the loop starts.
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  worker.Join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk
