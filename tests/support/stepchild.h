// A piece of a test run in a fresh process of the test program itself (fork, then exec), that
// stops after each journal line until the test lets it go on, so that the test can kill it
// (SIGKILL) right after the line it chooses. A fork alone would carry into the child a lock that
// another thread of the test held at that moment (the allocator's, under a sanitizer, while a
// POP3 peer of the test serves): the exec leaves all of that behind.
//
//   // At namespace scope of the test file: in the child, runs the piece and ends the process.
//   const bool kChild = zelk::test::ServeStepChild(
//       "cut-save", [](const std::vector<std::string>& Args, const zelk::test::StepLine& Line) {
//         ... build what Args name, give it Line as its journal, run it ...
//       });
//   // In the test:
//   bool killed = false;
//   zelk::test::RunStepChild("cut-save", {folder, port},
//                            [&](const std::string& line) { return line == "..."; }, &killed);
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace zelk::test {

// Hands a journal line to the test and waits until the test lets the child go on.
using StepLine = std::function<void(const std::string&)>;

namespace stepchild {
inline constexpr char kName[] = "ZELK_STEP_CHILD";
inline constexpr char kArgs[] = "ZELK_STEP_ARGS";
inline constexpr char kFds[] = "ZELK_STEP_FDS";
inline constexpr char kSeparator = '\x1f';
}  // namespace stepchild

// The child's piece, run once the program is under way (before any test): static data of every
// unit is set up by then, which it is not yet while namespace-scope objects are made.
class StepChildRun : public ::testing::Environment {
 public:
  using Piece = std::function<void(const std::vector<std::string>&, const StepLine&)>;
  explicit StepChildRun(Piece Body) : body_(std::move(Body)) {}
  void SetUp() override {
    std::vector<std::string> args;
    const char* given = std::getenv(stepchild::kArgs);
    const std::string joined = given != nullptr ? given : "";
    std::size_t start = 0;
    while (!joined.empty()) {
      const std::size_t end = joined.find(stepchild::kSeparator, start);
      args.push_back(joined.substr(start, end == std::string::npos ? end : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    int toParent = -1, fromParent = -1;
    if (const char* fds = std::getenv(stepchild::kFds)) {
      toParent = std::atoi(fds);
      if (const char* comma = std::strchr(fds, ',')) fromParent = std::atoi(comma + 1);
    }
    const StepLine line = [&](const std::string& text) {
      const std::string out = text + "\n";
      if (::write(toParent, out.data(), out.size()) < 0) ::_exit(3);
      char go = 0;
      if (::read(fromParent, &go, 1) != 1) ::_exit(4);
    };
    try {
      body_(args, line);
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(0);
  }

 private:
  Piece body_;
};

// In a child started by RunStepChild for Name: has Body run with the child's arguments before any
// test, and the process end then (status 0, or 5 when Body raised). Anywhere else: nothing.
// Returns whether this process is that child.
inline bool ServeStepChild(const char* Name, StepChildRun::Piece Body) {
  const char* name = std::getenv(stepchild::kName);
  if (name == nullptr || std::string(name) != Name) return false;
  ::testing::AddGlobalTestEnvironment(new StepChildRun(std::move(Body)));
  return true;
}

// Runs the child Name of this test program with Args; each journal line it writes goes to
// KillAfter, and the child is killed (SIGKILL) right after the first line for which it returns
// true (Killed says whether that happened). Returns the lines, in order, when the child has ended.
inline std::vector<std::string> RunStepChild(
    const char* Name, const std::vector<std::string>& Args,
    const std::function<bool(const std::string&)>& KillAfter, bool* Killed = nullptr) {
  int up[2], down[2];
  if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: between the fork and the exec it only
  // closes and execs.
  std::string joined;
  for (std::size_t i = 0; i < Args.size(); ++i) {
    if (i > 0) joined += stepchild::kSeparator;
    joined += Args[i];
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back(std::string(stepchild::kName) + "=" + Name);
  env.push_back(std::string(stepchild::kArgs) + "=" + joined);
  env.push_back(std::string(stepchild::kFds) + "=" + std::to_string(up[1]) + "," +
                std::to_string(down[0]));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::execve("/proc/self/exe", argv, envp.data());
    ::_exit(127);
  }
  ::close(up[1]);
  ::close(down[0]);
  std::vector<std::string> lines;
  bool killed = false;
  std::string line;
  char c = 0;
  for (;;) {
    const ssize_t got = ::read(up[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the child has ended
    if (c != '\n') {
      line += c;
      continue;
    }
    lines.push_back(line);
    line.clear();
    if (KillAfter(lines.back())) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    if (::write(down[1], "g", 1) != 1) break;
  }
  ::close(up[0]);
  ::close(down[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (Killed != nullptr) *Killed = killed;
  return lines;
}

}  // namespace zelk::test
