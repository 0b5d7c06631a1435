// Side-by-side timing for the benchmarks: a subject and its reference run alternately in the same
// process, so that both see the same machine, caches and load, and the figure printed is their
// ratio per pair of runs (min / median / max over the repeats), not two absolute figures taken at
// different times. Which side runs first alternates from pair to pair (InTurn), since the side
// that runs second finds warmer caches and, on a database, fuller tables. Each figure is printed
// with the load average seen while it was measured.
//
//   bench::Pair pair("zip archives", "zlib deflate 6 to disk");
//   for (int i = 0; i < repeats; ++i) {
//     bench::InTurn(i, {[&] { pair.Subject(bench::Seconds([&] { Zip(); })); },
//                       [&] { pair.Reference(bench::Seconds([&] { Deflate(); })); }});
//   }
//   pair.Print(bytes / 1e6, "MB");   // rates per second, and subject speed / reference speed
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// The processor time the calling thread has used so far, in seconds.
inline double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

template <class F>
double Seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<F>(f)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The machine's 1-minute load average (/proc/loadavg); -1 when it cannot be read.
inline double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = -1;
  in >> load;
  return in ? load : -1;
}

// Runs the steps one after the other, starting with step round % size: over the rounds every step
// runs first in turn.
inline void InTurn(int round, const std::vector<std::function<void()>>& steps) {
  const std::size_t n = steps.size();
  for (std::size_t i = 0; i < n; ++i) steps[(static_cast<std::size_t>(round) + i) % n]();
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {v.front(), median, v.back()};
}

class Pair {
 public:
  Pair(std::string subject, std::string reference)
      : subject_(std::move(subject)), reference_(std::move(reference)) {}

  void Subject(double seconds) {
    subjectTimes_.push_back(seconds);
    loads_.push_back(LoadAverage());
  }
  void Reference(double seconds) {
    referenceTimes_.push_back(seconds);
    loads_.push_back(LoadAverage());
  }

  // Speed of the subject relative to the reference, one per pair of runs.
  std::vector<double> Ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < std::min(subjectTimes_.size(), referenceTimes_.size()); ++i)
      r.push_back(referenceTimes_[i] / subjectTimes_[i]);
    return r;
  }

  // units: the work of one run (records, MB, ...), named by unit; the rates are units a second.
  void Print(double units, const char* unit) const {
    const auto rate = [&](const std::vector<double>& times) {
      std::vector<double> rates;
      for (double t : times) rates.push_back(units / t);
      return SpreadOf(rates);
    };
    const Spread s = rate(subjectTimes_), r = rate(referenceTimes_), q = SpreadOf(Ratios());
    std::printf("%-44s %10.4g %10.4g %10.4g  %s/s\n", subject_.c_str(), s.min, s.median, s.max,
                unit);
    std::printf("  reference: %-31s %10.4g %10.4g %10.4g  %s/s\n", reference_.c_str(), r.min,
                r.median, r.max, unit);
    std::printf("  ratio subject/reference (min median max)   %10.3f %10.3f %10.3f  (%zu pairs)\n",
                q.min, q.median, q.max, Ratios().size());
    const Spread l = SpreadOf(loads_);
    std::printf("  load average (1 min) at the runs           %10.2f %10.2f %10.2f  (%u CPUs)\n",
                l.min, l.median, l.max, std::thread::hardware_concurrency());
    std::fflush(stdout);
  }

 private:
  std::string subject_, reference_;
  std::vector<double> subjectTimes_, referenceTimes_;
  std::vector<double> loads_;  // at the end of each run
};

// Repeats from the command line ("--repeats=N"), else the default.
inline int RepeatsFrom(int argc, char** argv, int fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--repeats=", 0) == 0) return std::max(1, std::stoi(a.substr(10)));
  }
  return fallback;
}

inline bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == flag) return true;
  return false;
}

}  // namespace bench
