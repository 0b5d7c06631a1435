// The hand-over of calls to a thread's event loop: every call posted runs once, in the box's
// thread, in the order of its poster; what the posting thread wrote is seen there through a lock
// that the race detector sees (the ThreadSanitizer run of this test checks that part); a box that
// goes drops what was still queued.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread/post.h"
#include "platform/thread/worker.h"

namespace zelk {
namespace {

// Looks at every event the application delivers, as a window's application-wide filter does: an
// event made by the posting thread would be read here without a hand-over the detector sees.
class EveryEvent : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MetaCall) ++metaCalls;  // counted, so that the read stays
    return false;
  }
  int metaCalls = 0;
};

class PostBoxTest : public ::testing::Test {
 protected:
  // Delivers what was posted so far, deferred deletions included.
  static void Deliver() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  int argc_ = 1;
  char name_[5] = "test";
  char* argv_[2] = {name_, nullptr};
  QCoreApplication app_{argc_, argv_};
};

// Twice: with the box's thread taking the calls while they are posted, and with it taking them
// only after all are posted, having learnt that through nothing the race detector sees as an
// order (a relaxed count), so that all it knows of the calls and of their events comes through
// the box.
TEST_F(PostBoxTest, CallsFromManyThreadsRunOnceEachInTheBoxsThreadInTheirPostersOrder) {
  constexpr int kPosters = 4;
  constexpr int kCalls = 2000;
  EveryEvent filter;
  app_.installEventFilter(&filter);
  for (const bool meanwhile : {true, false}) {
    SCOPED_TRACE(meanwhile ? "taken while posted" : "taken after");
    PostBox box;
    // Each call carries a text made by its poster; the box's thread checks what it reads.
    std::vector<std::vector<int>> seen(kPosters);
    bool elsewhere = false;
    std::atomic<int> posted{0};
    std::vector<std::unique_ptr<Worker>> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.push_back(std::make_unique<Worker>());
      posters.back()->Start([&, p](std::stop_token) {
        for (int i = 0; i < kCalls; ++i) {
          auto text = std::make_unique<std::string>(std::to_string(p) + ":" + std::to_string(i));
          box.Post([&, p, i, text = std::shared_ptr<std::string>(std::move(text))] {
            if (QThread::currentThread() != app_.thread()) elsewhere = true;
            EXPECT_EQ(*text, std::to_string(p) + ":" + std::to_string(i));
            seen[p].push_back(i);
          });
        }
        posted.fetch_add(1, std::memory_order_relaxed);
      });
    }
    while (posted.load(std::memory_order_relaxed) < kPosters) {
      if (meanwhile) QCoreApplication::processEvents();
    }
    Deliver();
    EXPECT_FALSE(elsewhere);
    for (int p = 0; p < kPosters; ++p) {
      ASSERT_EQ(seen[p].size(), static_cast<size_t>(kCalls)) << "poster " << p;
      for (int i = 0; i < kCalls; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
    }
    posters.clear();  // joined only now: the join would order everything before it
  }
}

TEST_F(PostBoxTest, ACallPostedInTheBoxsOwnThreadWaitsForTheEventLoop) {
  PostBox box;
  int ran = 0;
  box.Post([&] { ++ran; });
  EXPECT_EQ(ran, 0);
  Deliver();
  EXPECT_EQ(ran, 1);
  Deliver();
  EXPECT_EQ(ran, 1);
}

TEST_F(PostBoxTest, ABoxThatGoesDropsTheCallsStillQueued) {
  auto held = std::make_shared<int>(0);
  int ran = 0;
  {
    PostBox box;
    Worker poster;
    poster.Start([&](std::stop_token) {
      for (int i = 0; i < 3; ++i) box.Post([&ran, held] { ++ran; });
    });
    poster.Join();
  }
  Deliver();
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(held.use_count(), 1) << "the dropped calls were freed";
}

// An owner that goes in another thread hands the box back to its own thread: the calls posted
// before run first, then the box goes, there.
TEST_F(PostBoxTest, ABoxLetGoInAnotherThreadGoesInItsOwnAfterItsCalls) {
  PostBoxPtr box(new PostBox);
  std::vector<std::string> order;
  QThread* goneIn = nullptr;
  QObject::connect(box.get(), &QObject::destroyed, [&] {
    order.push_back("gone");
    goneIn = QThread::currentThread();
  });
  Worker owner;
  owner.Start([&](std::stop_token) {
    box->Post([&] { order.push_back("call"); });
    box.reset();
  });
  owner.Join();
  EXPECT_TRUE(order.empty());
  Deliver();
  EXPECT_EQ(order, (std::vector<std::string>{"call", "gone"}));
  EXPECT_EQ(goneIn, app_.thread());
}

}  // namespace
}  // namespace zelk
