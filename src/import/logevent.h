// How the worker objects of the import service write their log lines: each holds an OnLog target,
// which the service binds to its daily log.
#pragma once

#include <functional>
#include <string>

namespace zelk {

// Always true: the line is written also when extended logging is off; false marks a detail line.
using TLogEvent = std::function<void(const std::string& Msg, bool Always)>;

// The logging part of every worker class: a log target that may fail must not take the worker
// down, so its errors are swallowed here.
class TLogClient {
 public:
  TLogEvent OnLog;

  void Log(const std::string& Msg, bool Always) const noexcept {
    try {
      if (OnLog) OnLog(Msg, Always);
    } catch (...) {
    }
  }
  void LogError(const std::string& Msg) const noexcept {
    try {
      Log("Error: " + Msg, true);
    } catch (...) {
    }
  }
};

}  // namespace zelk
