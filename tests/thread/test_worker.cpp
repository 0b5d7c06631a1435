// The owned thread: a stop reaches its body whenever it is asked for, ends the body's waits, and
// the owner never goes before its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/thread/worker.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;

// What a body saw, written by the worker's thread and read after it was joined or under lock.
struct Seen {
  std::mutex lock;
  std::condition_variable_any changed;
  bool waiting = false;  // the body is in its wait
  bool ready = false;    // what the body waits for
  bool waitResult = true;
  bool stopAtStart = false;
  bool returned = false;
};

TEST(WorkerTest, AStopAskedBeforeTheStartReachesTheBody) {
  Seen seen;
  Worker worker;
  worker.RequestStop();
  EXPECT_FALSE(worker.Started());
  ASSERT_TRUE(
      worker.Start([&](std::stop_token token) { seen.stopAtStart = token.stop_requested(); }));
  EXPECT_FALSE(worker.Start([&](std::stop_token) { seen.returned = true; }));  // once only
  worker.Join();
  EXPECT_TRUE(seen.stopAtStart);
  EXPECT_FALSE(seen.returned);
  EXPECT_TRUE(worker.Finished());
  EXPECT_FALSE(worker.Running());
}

// Both waits end at a stop asked for while the body is in them: an unbounded one and one whose
// limit is far away. Destroying the worker asks for the stop and joins the thread.
TEST(WorkerTest, DestroyingTheWorkerEndsTheBodysWaitAndJoinsIt) {
  for (const bool bounded : {false, true}) {
    SCOPED_TRACE(bounded ? "WaitFor" : "Wait");
    Seen seen;
    auto worker = std::make_unique<Worker>();
    const Worker* self = worker.get();
    worker->Start([&seen, self, bounded](std::stop_token) {
      std::unique_lock lock(seen.lock);
      seen.waiting = true;
      seen.changed.notify_all();
      const auto ready = [&] { return seen.ready; };
      seen.waitResult = bounded ? self->WaitFor(seen.changed, lock, 24h, ready)
                                : self->Wait(seen.changed, lock, ready);
      seen.returned = true;
    });
    {
      std::unique_lock lock(seen.lock);
      ASSERT_TRUE(seen.changed.wait_for(lock, 10s, [&] { return seen.waiting; }));
    }
    EXPECT_TRUE(worker->Running());
    worker.reset();
    EXPECT_TRUE(seen.returned);
    EXPECT_FALSE(seen.waitResult);
  }
}

TEST(WorkerTest, AWaitEndsWhenReadyAndABoundedOneWhenItsLimitPasses) {
  Seen seen;
  Worker worker;
  bool timedOut = true;
  worker.Start([&](std::stop_token) {
    std::unique_lock lock(seen.lock);
    // Nobody makes it ready: the limit ends the wait, without a stop.
    timedOut = !worker.WaitFor(seen.changed, lock, 1ms, [&] { return seen.ready; });
    seen.waiting = true;
    seen.changed.notify_all();
    seen.waitResult = worker.Wait(seen.changed, lock, [&] { return seen.ready; });
  });
  {
    std::unique_lock lock(seen.lock);
    ASSERT_TRUE(seen.changed.wait_for(lock, 10s, [&] { return seen.waiting; }));
    seen.ready = true;
  }
  seen.changed.notify_all();
  worker.Join();
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(seen.waitResult);
  EXPECT_FALSE(worker.StopRequested());
  EXPECT_TRUE(worker.Finished());
}

TEST(WorkerTest, AWorkerNeverStartedGoesAtOnce) {
  Worker worker;
  worker.Join();
  worker.Stop();
  EXPECT_FALSE(worker.Running());
  EXPECT_FALSE(worker.Finished());
  EXPECT_TRUE(worker.StopRequested());
}

}  // namespace
}  // namespace zelk
