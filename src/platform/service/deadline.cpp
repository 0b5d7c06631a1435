#include "platform/service/deadline.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <vector>

#include "platform/eventlog/eventlog.h"
#include "platform/service/record.h"
#include "platform/service/threadwaits.h"
#include "platform/thread/mutex.h"
#include "platform/thread/worker.h"

namespace zelk::svc {
namespace {

using Clock = std::chrono::steady_clock;

// How long the program's report may take before the process ends without it.
constexpr std::chrono::seconds kReportLimit{3};

// The program's report, set and cleared by the program; the deadline runs it under the lock, so
// that a program clearing it (its journal about to go) waits for a report under way.
struct Report {
  Mutex mutex;
  StopDeadlineReport report GUARDED_BY(mutex);
};

// Standard error without a lock or a buffer: the one thing that never waits on another thread.
void SayOnStandardError(const std::string& line) {
  const std::string text = line + "\n";
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(2, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Runs the program's report in a thread of its own and waits for it at most kReportLimit: a
// report that hangs (a journal whose lock a stuck thread holds) must not keep the process. The
// thread is left to the process's end, which follows at once.
void RunReport(Report& report, const std::vector<std::string>& waits) {
  struct Run {
    Mutex mutex;  // the lock of the wait for the end; the flag is atomic
    std::condition_variable_any ended;
    std::atomic<bool> done{false};
    Worker worker;
  };
  auto* run = new Run;  // never released: the process ends right after, and may leave it running
  run->worker.Start([run, &report, waits](std::stop_token) {
    try {
      const MutexLock lock(report.mutex);
      if (report.report) report.report(waits);
    } catch (...) {
      // The lines went to standard error and the event log already.
    }
    const MutexLock lock(run->mutex);
    run->done = true;
    run->ended.notify_all();
  });
  {
    MutexLock lock(run->mutex);
    run->ended.wait_for(lock, kReportLimit, [run] { return run->done.load(); });
  }
  // A report that ended is joined; one that hangs is left to the process's end.
  if (run->done) run->worker.Join();
}

[[noreturn]] void Expire(Report& report, const std::string& name, const std::string& statePath,
                         std::chrono::milliseconds limit) {
  const std::vector<std::string> waits = DescribeThreadWaits(CurrentThreadId());
  const std::string seconds = std::to_string((limit.count() + 999) / 1000);
  const std::string head = "The service " + name + " did not end within " + seconds +
                           " s of its stop and ends itself; its threads wait:";
  SayOnStandardError(head);
  std::string all;
  for (const std::string& wait : waits) {
    SayOnStandardError("  " + wait);
    all += (all.empty() ? "" : "; ") + wait;
  }
  // What its manager reports from now on, once the process is gone.
  try {
    EndRecord end;
    end.code = static_cast<std::uint32_t>(ErrorCode::RequestTimeout);
    end.reason = "The process did not end within " + seconds + " s of its stop: " + all;
    WriteEndRecord(statePath, end);
  } catch (...) {
    SayOnStandardError("The end of " + name + " cannot be recorded in " + statePath);
  }
  try {
    evlog::EventLogger log(name);
    log.LogMessage(head + " " + all, evlog::EntryType::Error, 0, 0);
  } catch (...) {
    // Said on standard error above.
  }
  RunReport(report, waits);
  ::_exit(kStopDeadlineStatus);
}

class Deadline {
 public:
  ~Deadline() { worker_.Stop(); }

  void SetLimit(std::chrono::milliseconds limit) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    limit_ = limit;
  }

  void Arm(const std::string& name, const std::string& statePath) EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    if (armed_) return;
    name_ = name;
    state_path_ = statePath;
    due_ = Clock::now() + limit_;
    armed_ = true;
    if (!worker_.Started()) worker_.Start([this](std::stop_token stop) { Watch(stop); });
    changed_.notify_all();
  }

  void Disarm() EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    armed_ = false;
    changed_.notify_all();
  }

 private:
  void Watch(const std::stop_token& stop) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    for (;;) {
      if (!worker_.Wait(changed_, lock, [this] { return armed_.load(); })) return;
      const Clock::time_point due = due_;
      worker_.WaitFor(changed_, lock, due - Clock::now(), [this] { return !armed_.load(); });
      if (stop.stop_requested()) return;
      if (armed_ && Clock::now() >= due) break;
    }
    const std::string name = name_;
    const std::string statePath = state_path_;
    const std::chrono::milliseconds limit = limit_;
    lock.unlock();
    Expire(report_, name, statePath, limit);
  }

 public:
  Report report_;

 private:
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::atomic<bool> armed_{false};
  std::string name_ GUARDED_BY(mutex_);
  std::string state_path_ GUARDED_BY(mutex_);
  Clock::time_point due_ GUARDED_BY(mutex_){};
  std::chrono::milliseconds limit_ GUARDED_BY(mutex_){kStopDeadline};
  Worker worker_;
};

// One per process, made at the first use (a program that sets its report makes it as it starts):
// its destruction at the process's end stops the count, after the objects made later than it
// have gone.
Deadline& TheDeadline() {
  static Deadline deadline;
  return deadline;
}

}  // namespace

void SetStopDeadlineReport(StopDeadlineReport Report) {
  auto& report = TheDeadline().report_;
  const MutexLock lock(report.mutex);
  report.report = std::move(Report);
}

void SetStopDeadline(std::chrono::milliseconds Limit) {
  TheDeadline().SetLimit(Limit);
}

namespace deadline {

void Arm(const std::string& Name, const std::string& StatePath) {
  TheDeadline().Arm(Name, StatePath);
}

void Disarm() {
  TheDeadline().Disarm();
}

}  // namespace deadline
}  // namespace zelk::svc
