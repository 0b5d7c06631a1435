// Saves of the settings in a child process, each one update of the hive holding one version in
// two keys, as the applet saves: for a check that a start reading the settings meanwhile sees one
// version, never a mix.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/uZelkExport_Constants.h"
#include "platform/registry/registry.h"

namespace zelk::test {

// The schema name and the mailbox port of version n.
inline std::string StormSchema(int n) {
  return "V" + std::to_string(n);
}
inline std::int32_t StormPort(int n) {
  return 1000 + n;
}
// The version of a schema name that StormSchema made; -1 for another name.
inline int StormVersion(const std::string& schema) {
  if (schema.size() < 2 || schema[0] != 'V') return -1;
  return std::stoi(schema.substr(1));
}

class SaveStorm {
 public:
  // Starts saving versions 1 to count of ShemaWeb (settings key) and POP3Port (the web mailbox
  // key) into hive.
  SaveStorm(const std::string& hive, int count) {
    pid_ = ::fork();
    if (pid_ != 0) return;
    int rc = 0;
    try {
      for (int n = 1; n <= count; ++n) {
        reg::Registry registry(reg::Access::ReadWrite, hive);
        reg::RegistryUpdate update(registry);
        if (!registry.OpenKey(std::string(DBServerKey), true)) ::_exit(2);
        registry.WriteString("ShemaWeb", StormSchema(n));
        if (!registry.OpenKey(std::string(POP3WebKey), true)) ::_exit(2);
        registry.WriteInteger("POP3Port", StormPort(n));
        update.Commit();
      }
    } catch (...) {
      rc = 3;
    }
    ::_exit(rc);
  }
  ~SaveStorm() {
    if (!finished_) Wait();
  }
  SaveStorm(const SaveStorm&) = delete;
  SaveStorm& operator=(const SaveStorm&) = delete;

  // Whether the saves are over (not waiting for it).
  bool Running() {
    if (finished_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    finished_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return false;
  }
  // Waits for the end: 0 when every save was written.
  int Wait() {
    while (Running()) ::usleep(1000);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  bool finished_ = false;
  int status_ = -1;
};

// Runs start (which reads the settings and returns the schema and port it saw) over and over
// while storm saves; the number of starts, each of which saw one version (or the one before the
// first save, with its own schema and port); a start that saw a mix fails the test.
inline int StartsDuringStorm(SaveStorm& storm,
                             const std::function<std::pair<std::string, std::int32_t>()>& start,
                             const std::string& old_schema, std::int32_t old_port) {
  int starts = 0;
  while (storm.Running()) {
    const auto [schema, port] = start();
    ++starts;
    if (schema == old_schema && port == old_port) continue;
    const int n = StormVersion(schema);
    if (n < 0 || port != StormPort(n)) {
      ADD_FAILURE() << "a start saw schema " << schema << " with port " << port;
      break;
    }
  }
  return starts;
}

}  // namespace zelk::test
