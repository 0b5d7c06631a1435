/*
 * Runs zelk-reg as a child process and collects what it printed. StartTool copies the test's own
 * environment, replaces any ZELK_REGISTRY entry with the given hive and sends standard output and
 * error to "<stem>.out" and "<stem>.err". WaitTool then reaps that pid and reads both files back,
 * so the two must be given the same stem. ZelkReg pairs them and picks a fresh stem for each run.
 */
#include "fixtures.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The parent's environment, walked by StartTool to build the child's copy.
extern char** environ;

namespace zelk::reg::test {
namespace {

std::string OutPath(const std::string& stem) {
  return stem + ".out";
}
std::string ErrPath(const std::string& stem) {
  return stem + ".err";
}

}  // namespace

// A file that cannot be opened gives an empty string rather than an error, since the stream
// inserts nothing from an unopened buffer.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncates any earlier content; a failed flush is reported as an exception so a test cannot go on
// against a half-written file.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

int StartTool(const std::vector<std::string>& args, const std::string& hive,
              const std::string& output_stem) {
  const std::string program = std::string(ZELK_BIN_DIR) + "/zelk-reg";
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("ZELK_REGISTRY=", 0) != 0) env_text.emplace_back(*e);
  env_text.push_back("ZELK_REGISTRY=" + hive);

  // posix_spawn takes non-const char pointers; they point into program, args and env_text, which
  // all outlive the spawn call.
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptors 1 and 2 are opened in the child only, truncated on each run so a reused stem never
  // shows older output.
  posix_spawn_file_actions_addopen(&actions, 1, OutPath(output_stem).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, ErrPath(output_stem).c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno; on failure no child exists and
  // nothing is left to wait for.
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  return pid;
}

RunResult WaitTool(int pid, const std::string& output_stem) {
  int wstatus = 0;
  // A signal arriving during the wait is not a failure; the wait is simply retried.
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  RunResult r;
  // A child ended by a signal has no exit code, so status becomes -1.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.out = ReadFile(OutPath(output_stem));
  r.err = ReadFile(ErrPath(output_stem));
  return r;
}

RunResult ZelkReg(const std::vector<std::string>& args, const std::string& hive,
                  const std::string& out_dir) {
  // Gives each run its own stem, so runs sharing a folder keep their output apart: the first
  // writes zelk-reg.run0.out, the next zelk-reg.run1.out. Atomic so tests calling from several
  // threads still get distinct numbers.
  static std::atomic<int> counter{0};
  // For a hive "/tmp/t/HKLM.reg" with no out_dir, the output lands in "/tmp/t".
  const std::string dir =
      out_dir.empty() ? std::filesystem::path(hive).parent_path().string() : out_dir;
  const std::string stem = dir + "/zelk-reg.run" + std::to_string(counter++);
  return WaitTool(StartTool(args, hive, stem), stem);
}

}  // namespace zelk::reg::test
