#include "aside.h"

#include <QEventLoop>
#include <exception>

#include "platform/thread/post.h"
#include "platform/thread/worker.h"

namespace zelk {

void RunAside(const std::function<void()>& job) {
  QEventLoop loop;
  PostBox box;
  std::exception_ptr failure;
  Worker worker;
  worker.Start([&](std::stop_token) {
    try {
      job();
    } catch (...) {
      failure = std::current_exception();
    }
    // Queued: the loop sees it once it runs, also when the job ends before the loop starts.
    box.Post([&loop] { loop.quit(); });
  });
  loop.exec();
  worker.Join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zelk
