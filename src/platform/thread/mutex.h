// The one mutex of the programs, and the names by which a lock says what it guards.
//
// A Mutex is a std::mutex that clang's thread-safety analysis knows as a capability: the data it
// guards carry GUARDED_BY (PT_GUARDED_BY for what a pointer points to), a function that must be
// called with the lock held says REQUIRES, one that takes the lock itself says EXCLUDES, and
// scripts/threadsafety has clang check every access against them. Other compilers see none of
// the attributes.
//
// A lock is held through a MutexLock, the one lock the analysis follows (a std::lock_guard on a
// Mutex locks it unseen, and every access under it is reported). A MutexLock can be let go and
// taken again, and is itself a lock that std::condition_variable_any waits with, so it is what a
// wait of Worker::Wait or Worker::WaitFor is handed. The predicate of such a wait runs with the
// lock held, where the analysis cannot see it: a lambda that reads guarded data says so,
// [this]() REQUIRES(mutex_) { return ready_; }.
#pragma once

#include <mutex>

#if defined(__clang__)
#define ZELK_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define ZELK_THREAD_ATTRIBUTE(x)
#endif

// A type that is a lock (a Mutex).
#define CAPABILITY(name) ZELK_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from their making to their end (a MutexLock).
#define SCOPED_CAPABILITY ZELK_THREAD_ATTRIBUTE(scoped_lockable)
// Data read or written only with the lock held.
#define GUARDED_BY(lock) ZELK_THREAD_ATTRIBUTE(guarded_by(lock))
// A pointer whose target is read or written only with the lock held (the pointer itself is not).
#define PT_GUARDED_BY(lock) ZELK_THREAD_ATTRIBUTE(pt_guarded_by(lock))
// The caller holds the locks.
#define REQUIRES(...) ZELK_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes the locks (no argument: the object it is called on) and returns holding them.
#define ACQUIRE(...) ZELK_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function lets the locks go (no argument: the object it is called on).
#define RELEASE(...) ZELK_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the lock when it returns the value given first.
#define TRY_ACQUIRE(...) ZELK_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The caller does not hold the locks: the function takes them itself.
#define EXCLUDES(...) ZELK_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(lock) ZELK_THREAD_ATTRIBUTE(lock_returned(lock))
// The function is not checked. Only with a comment that says why the analysis cannot follow it.
#define NO_THREAD_SAFETY_ANALYSIS ZELK_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace zelk {

class CAPABILITY("mutex") Mutex {
 public:
  // Constant: a Mutex at namespace scope is ready before any code of the program runs.
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The names of the standard's Lockable, so that the standard's waits and locks take it.
  // NOLINTBEGIN(readability-identifier-naming)
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  // NOLINTEND(readability-identifier-naming)

 private:
  std::mutex mutex_;
};

// Holds a Mutex from its making to its end, unless let go with unlock (and then taken again with
// lock, as std::condition_variable_any does around its wait).
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The names of the standard's BasicLockable, as with Mutex.
  // NOLINTBEGIN(readability-identifier-naming)
  // Takes the mutex again after unlock.
  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  // Lets the mutex go before the lock's end.
  void unlock() RELEASE() {
    mutex_.unlock();
    held_ = false;
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace zelk
