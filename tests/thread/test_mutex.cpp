// The annotated lock: a MutexLock handed to a wait lets its mutex go while the wait lasts and
// holds it again when the wait ends, and a lock let go early does not let go at its end of what it
// no longer holds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <optional>

#include "platform/thread/mutex.h"
#include "platform/thread/worker.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take the mutex now.
bool FreeForOthers(Mutex& mutex) {
  bool taken = false;
  Worker probe;
  probe.Start([&](std::stop_token) {
    const bool got = mutex.try_lock();
    if (got) mutex.unlock();
    taken = got;
  });
  probe.Join();
  return taken;
}

struct Shared {
  Mutex mutex;
  std::condition_variable_any changed;
  bool waiting GUARDED_BY(mutex) = false;  // the body is in its wait
  bool ready GUARDED_BY(mutex) = false;    // what the body waits for
  int result GUARDED_BY(mutex) = 0;        // 1: the wait saw ready, -1: it did not
};

// Both waits of the worker: the owner can take the lock while the body waits on it, and the
// body's write after the wait is made under the lock again (ThreadSanitizer orders it against the
// owner's read). The body's lock lets the mutex go once, at its end.
TEST(MutexTest, AWaitLetsTheLockGoAndTakesItAgain) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "WaitFor" : "Wait");
    Shared s;
    Worker worker;
    worker.Start([&](std::stop_token) {
      MutexLock lock(s.mutex);
      s.waiting = true;
      s.changed.notify_all();
      const auto ready = [&s]() REQUIRES(s.mutex) { return s.ready; };
      const bool woke = bounded ? worker.WaitFor(s.changed, lock, 24h, ready)
                                : worker.Wait(s.changed, lock, ready);
      s.result = woke ? 1 : -1;
    });
    {
      MutexLock lock(s.mutex);
      ASSERT_TRUE(s.changed.wait_for(lock, 10s, [&s]() REQUIRES(s.mutex) { return s.waiting; }));
      s.ready = true;
    }
    s.changed.notify_all();
    worker.Join();
    EXPECT_TRUE(FreeForOthers(s.mutex));
    const MutexLock lock(s.mutex);
    EXPECT_EQ(s.result, 1);
  }
}

TEST(MutexTest, ALockLetGoEarlyLeavesTheMutexToItsNextHolder) {
  Mutex mutex;
  std::optional<MutexLock> next;
  {
    MutexLock lock(mutex);
    lock.unlock();
    EXPECT_TRUE(FreeForOthers(mutex));
    next.emplace(mutex);  // the next holder
  }
  EXPECT_FALSE(FreeForOthers(mutex));  // still the next holder's
  next.reset();
  EXPECT_TRUE(FreeForOthers(mutex));
}

}  // namespace
}  // namespace zelk
