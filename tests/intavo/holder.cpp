/*
 * Starts a child process that opens the file in the chosen way and keeps it until the test lets
 * go. Two pipes order the steps. The child sends one byte on the ready pipe once it holds the
 * file, and the constructor returns only after that byte. The child then blocks until the parent
 * closes the release pipe. Release closes that pipe and reaps the child, and the destructor calls
 * it.
 */
#include "holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace zelk::test {

namespace {

// Runs in the child: only async-signal-safe calls.
[[noreturn]] void Child(const char* path, Hold how, int ready_fd, int release_fd) {
  int fd = -1;
  switch (how) {
    case Hold::Write:
      fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0 && write(fd, "PK\3\4 first half", 15) != 15) _exit(3);
      break;
    case Hold::ReadWrite:
      fd = open(path, O_RDWR);
      break;
    case Hold::Read:
      fd = open(path, O_RDONLY);
      break;
    case Hold::FlockRead:
      fd = open(path, O_RDONLY);
      if (fd >= 0 && flock(fd, LOCK_EX) != 0) _exit(3);
      break;
    case Hold::FcntlReadLock: {
      fd = open(path, O_RDONLY);
      struct flock lock {};
      lock.l_type = F_RDLCK;
      lock.l_whence = SEEK_SET;
      if (fd >= 0 && fcntl(fd, F_SETLK, &lock) != 0) _exit(3);
      break;
    }
  }
  if (fd < 0) _exit(2);
  if (write(ready_fd, "r", 1) != 1) _exit(4);
  char c;
  while (read(release_fd, &c, 1) < 0 && errno == EINTR) {
  }
  if (how == Hold::Write && write(fd, " second half", 12) != 12) _exit(3);
  close(fd);
  _exit(0);
}

}  // namespace

FileHolder::FileHolder(const std::string& path, Hold how) {
  int ready[2], release[2];
  if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (pipe2(release, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    // The child drops its copy of the release write end; otherwise its read would never see end of
    // file when the parent closes its own copy.
    close(release[1]);
    Child(path.c_str(), how, ready[1], release[0]);
  }
  close(ready[1]);
  close(release[0]);
  release_fd_ = release[1];
  char c;
  ssize_t got;
  while ((got = read(ready[0], &c, 1)) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  // A failed fork, or a child that exited before signalling, leaves the ready pipe closed with no
  // byte in it. The read then returns 0, and the constructor throws.
  if (pid_ < 0 || got != 1) {
    Release();
    throw std::runtime_error("the holder process could not take the file " + path);
  }
}

FileHolder::~FileHolder() {
  Release();
}

void FileHolder::Release() {
  if (release_fd_ >= 0) {
    close(release_fd_);
    release_fd_ = -1;
  }
  if (pid_ > 0) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

}  // namespace zelk::test
