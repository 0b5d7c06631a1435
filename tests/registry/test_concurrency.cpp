// Several processes writing one hive at once, and a writer killed in the middle of its work.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "platform/registry/registry.h"

namespace zelk::reg {
namespace {

using test::TempDir;
using Clock = std::chrono::steady_clock;

// The one key path that every process in these tests writes and reads.
const std::string kKey = "SOFTWARE\\Zelk\\DBServer";

// Runs body in a child process; its exit status is body's result (an exception gives 99).
pid_t Spawn(const std::function<int()>& body) {
  // fork gives the child a copy of the parent's memory, so a body that captures by reference still
  // sees the hive path there.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The 99 remains when body throws, since the catch swallows the exception; _exit then ends the
    // child without running the exit handlers it inherited.
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
    }
    ::_exit(rc);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal maps to 128 plus the signal number, so SIGKILL (9) gives 137; -1
  // means waitpid itself failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RegistryConcurrency, ForkedWritersLoseNothingAndReadersNeverSeeAHalfFile) {
  TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  constexpr int kWriters = 8;
  constexpr int kWrites = 30;

  // The reader opens the hive over and over until the parent marks the end; every open must
  // find a whole file.
  const pid_t reader = Spawn([&] {
    // The reader starts before the writers, so its opens overlap their rewrites; the 120 s
    // deadline turns a hang into exit status 2.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < deadline) {
      Registry r(Access::Read, hive);
      // Returns 0 only once the Done value, written after every writer has exited, is visible; an
      // open that hit a half-written file would throw and end the child with 99.
      if (r.OpenKey(kKey, false) && r.ValueExists("Done")) return 0;
    }
    return 2;
  });
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value so each child keeps its own index; each write opens a new Registry,
    // so 240 separate rewrites race.
    writers.push_back(Spawn([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        Registry reg(Access::ReadWrite, hive);
        if (!reg.OpenKey(kKey, true)) return 1;
        // Writer 3's fifth write (i = 4) stores W3_4 = 3004, so every name and value is distinct.
        reg.WriteInteger("W" + std::to_string(w) + "_" + std::to_string(i), w * 1000 + i);
      }
      return 0;
    }));
  }
  for (pid_t pid : writers) EXPECT_EQ(Wait(pid), 0);
  {
    Registry done(Access::ReadWrite, hive);
    ASSERT_TRUE(done.OpenKey(kKey, true));
    done.WriteString("Done", "yes");
  }
  EXPECT_EQ(Wait(reader), 0) << "2: timed out, 99: a read failed";

  Registry r(Access::Read, hive);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  // 8 writers times 30 writes plus Done gives 241 names; any rewrite that dropped another's value
  // would lower this.
  EXPECT_EQ(r.GetValueNames().size(), static_cast<std::size_t>(kWriters * kWrites + 1));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kWrites; ++i)
      EXPECT_EQ(r.ReadInteger("w" + std::to_string(w) + "_" + std::to_string(i)), w * 1000 + i);
}

// A writer killed at an arbitrary moment leaves the last whole file behind, and its lock goes
// with it.
TEST(RegistryConcurrency, KilledWriterLeavesTheLastWholeFile) {
  TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  const pid_t writer = Spawn([&] {
    Registry reg(Access::ReadWrite, hive);
    if (!reg.OpenKey(kKey, true)) return 1;
    // The loop never ends by itself; only the SIGKILL stops it. Value Ni holds i % 50 x
    // characters, so N53 holds three.
    for (int i = 0;; ++i) reg.WriteString("N" + std::to_string(i), std::string(i % 50, 'x'));
  });

  std::size_t seen = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  // Polls until 40 values are visible, so the writer is known to be mid-stream before the kill;
  // sched_yield gives it time between opens.
  while (seen < 40 && Clock::now() < deadline) {
    Registry r(Access::Read, hive);
    if (r.OpenKey(kKey, false)) seen = r.GetValueNames().size();
    ::sched_yield();
  }
  ::kill(writer, SIGKILL);
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);
  ASSERT_GE(seen, 40u) << "the writer made no progress";

  Registry r(Access::ReadWrite, hive);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  const std::vector<std::string> names = r.GetValueNames();
  ASSERT_GE(names.size(), seen);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The names must form an unbroken N0, N1, ... prefix: the file the kill leaves behind is one
    // whole earlier version, never a mix.
    ASSERT_EQ(names[i], "N" + std::to_string(i));
    EXPECT_EQ(r.ReadString(names[i]), std::string(i % 50, 'x'));
  }
  // This write throws RegistryBusy, failing the test, if the dead writer's lock still blocks it.
  r.WriteString("After", "the lock was released");
}

// 24 zelk-reg add runs start at once, each adding REG_DWORD Vi = i; each must exit 0 and all 24
// values must survive.
TEST(RegistryConcurrency, ParallelZelkRegRunsKeepEveryValue) {
  TempDir dir;
  const std::string hive = dir / "HKLM.reg";
  constexpr int kRuns = 24;
  std::vector<std::pair<pid_t, std::string>> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string stem = dir / ("run" + std::to_string(i));
    runs.emplace_back(test::StartTool({"add", "HKLM\\" + kKey, "/v", "V" + std::to_string(i), "/t",
                                       "REG_DWORD", "/d", std::to_string(i), "/f"},
                                      hive, stem),
                      stem);
  }
  for (const auto& [pid, stem] : runs) {
    const test::RunResult result = test::WaitTool(pid, stem);
    EXPECT_EQ(result.status, 0) << result.err;
  }
  Registry r(Access::Read, hive);
  ASSERT_TRUE(r.OpenKey(kKey, false));
  EXPECT_EQ(r.GetValueNames().size(), static_cast<std::size_t>(kRuns));
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(r.ReadInteger("V" + std::to_string(i)), i);
}

}  // namespace
}  // namespace zelk::reg
