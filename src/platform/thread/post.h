// The one way a thread hands a call to a thread with a Qt event loop (the main thread of a service
// or of the applet): a PostBox lives in the thread that made it and runs the
// calls posted to it there, one per event, in the order they were posted.
//
// The call itself goes through a mutex of ours; through Qt's queue goes only a queued call of the
// box's own slot by name, an event that Qt makes and frees itself. Qt's queue lock is invisible to
// a race detector (Qt is not built with one), so a call handed over inside Qt's event, or an event
// made by the posting thread's own code, would look like a race with the thread that reads it;
// through the mutex it is seen for what it is. Calls still queued when the box goes are dropped
// with it.
#pragma once

#include <QObject>
#include <deque>
#include <functional>

#include "platform/thread/mutex.h"
#include "platform/thread/postptr.h"

namespace zelk {

class PostBox : public QObject {
  Q_OBJECT

 public:
  // The box belongs to the calling thread, whose event loop will run the calls.
  PostBox();
  // Destroy it in its own thread, once nothing posts to it any more (or hold it in a PostBoxPtr).
  ~PostBox() override;
  PostBox(const PostBox&) = delete;
  PostBox& operator=(const PostBox&) = delete;

  // Any thread: call runs later in the box's thread, from its event loop, even when posted from
  // that thread itself.
  void Post(std::function<void()> call) EXCLUDES(mutex_);

 private:
  // Runs the oldest call queued.
  Q_INVOKABLE void RunOne() EXCLUDES(mutex_);

  Mutex mutex_;
  std::deque<std::function<void()>> calls_ GUARDED_BY(mutex_);
};

}  // namespace zelk
