#include "import/filedrop.h"

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

namespace zelk {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

using posix::UniqueFd;

bool IsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

char Lower(char c) {
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

bool Match(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with one backtracking point for the last "*".
  std::size_t n = 0, m = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || Lower(mask[m]) == Lower(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (star != std::string_view::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

// The access mode of descriptor `fd` of the process whose /proc folder `pid_dir` is open, from
// its fdinfo; -1 when it cannot be read.
int AccessMode(int pid_dir, const char* fd) {
  const std::string path = std::string("fdinfo/") + fd;
  const UniqueFd info(posix::TryOpenAt(pid_dir, path.c_str(), O_RDONLY));
  if (!info.Valid()) return -1;
  char buffer[512];
  const ssize_t got = read(info.Get(), buffer, sizeof buffer - 1);
  if (got <= 0) return -1;
  buffer[got] = '\0';
  const std::string_view text(buffer, static_cast<std::size_t>(got));
  const std::size_t at = text.find("flags:");
  if (at == std::string_view::npos) return -1;
  // The kernel writes the open flags in octal ("flags:\t0100002").
  std::string_view field = text.substr(at + 6);
  field = field.substr(0, field.find('\n'));
  const auto flags =
      TryParseInteger<int>(field, {.blanks = Blanks::Around, .signs = Signs::None, .base = 8});
  if (!flags) return -1;
  return *flags & O_ACCMODE;
}

// Whether any process, this one included, has the file (device, inode) open for writing. A
// descriptor whose mode cannot be read counts as writing: better a file waits a second longer.
bool OpenForWriting(dev_t dev, ino_t ino) {
  Dir proc(opendir("/proc"));
  if (!proc) return false;
  while (const dirent* p = readdir(proc.get())) {
    if (!IsNumber(p->d_name)) continue;
    const UniqueFd pid_dir(posix::TryOpenAt(dirfd(proc.get()), p->d_name, O_RDONLY | O_DIRECTORY));
    if (!pid_dir.Valid()) continue;  // ended meanwhile
    UniqueFd fd_dir_fd(posix::TryOpenAt(pid_dir.Get(), "fd", O_RDONLY | O_DIRECTORY));
    if (!fd_dir_fd.Valid()) continue;  // not ours to see, or ended
    Dir fds(fdopendir(fd_dir_fd.Get()));
    if (!fds) continue;
    fd_dir_fd.Release();  // the DIR owns it from here
    const int fd_dir = dirfd(fds.get());
    while (const dirent* f = readdir(fds.get())) {
      if (!IsNumber(f->d_name)) continue;
      struct stat st {};
      if (fstatat(fd_dir, f->d_name, &st, 0) != 0) continue;
      if (st.st_dev != dev || st.st_ino != ino) continue;
      const int mode = AccessMode(pid_dir.Get(), f->d_name);
      if (mode != O_RDONLY) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> FindFiles(const std::string& Folder, std::string_view Mask) {
  std::vector<std::string> names;
  Dir dir(opendir(Folder.empty() ? "." : Folder.c_str()));
  if (!dir) return names;
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (Match(name, Mask)) names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool CanOpenExclusive(const std::string& FileName) {
  struct stat st {};
  if (stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Before opening it ourselves: our own descriptor is read-only, but the scan must not depend on
  // that.
  if (OpenForWriting(st.st_dev, st.st_ino)) return false;
  // Through the file layer: a FIFO put in its place meanwhile is refused, not waited on.
  UniqueFd fd;
  try {
    fd = posix::OpenForReading(FileName);
  } catch (const posix::FileError&) {
    return false;
  }
  struct stat opened {};
  if (fstat(fd.Get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return false;  // replaced meanwhile: look again next time
  }
  if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd.Get(), F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK) return false;
  return true;  // closing the descriptor releases the flock
}

namespace {

// Puts the file From under the name To: a rename, or with Replace false a rename that never
// replaces anything. 0, EXDEV across file systems, or another errno.
int Rename(const std::string& From, const std::string& To, bool Replace) {
  if (Replace) return std::rename(From.c_str(), To.c_str()) == 0 ? 0 : errno;
  if (::renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name just the same.
  if (::link(From.c_str(), To.c_str()) != 0) return errno;
  if (::unlink(From.c_str()) != 0) {
    const int error = errno;
    ::unlink(To.c_str());
    return error;
  }
  return 0;
}

int MoveFile(const std::string& From, const std::string& To, bool Replace) {
  if (const int error = Rename(From, To, Replace); error != EXDEV) return error;

  const std::filesystem::path to(To);
  try {
    // Through the file layer: a FIFO or a device dropped under the name is refused (EINVAL), not
    // waited on.
    const UniqueFd in = posix::OpenForReading(From);
    struct stat st {};
    if (fstat(in.Get(), &st) != 0) return errno;
    if (!Replace && ::access(To.c_str(), F_OK) == 0) return EEXIST;  // spare the copy
    // A leading dot keeps every mask of the service off the half-copied file.
    posix::TempFile out((to.parent_path() / ("." + to.filename().string() + ".part")).string());
    char buffer[1 << 16];
    for (;;) {
      const ssize_t got = read(in.Get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      if (got == 0) break;
      out.Write(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    // The copy keeps the original's time, so that the zip stays recognisably the same file
    // (the queue tells a zip dropped anew from one that only moved by its size and time).
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out.Fd(), times) != 0) return errno;
    if (Replace) {
      out.Commit(To, st.st_mode & 07777);
    } else {
      out.CommitNew(To, st.st_mode & 07777);
    }
  } catch (const posix::FileError& e) {
    return e.code().value();
  }
  if (unlink(From.c_str()) != 0) {
    // Keep exactly one copy: the package must not be taken twice.
    const int error = errno;
    unlink(To.c_str());
    return error;
  }
  return 0;
}

}  // namespace

int MoveFileReplacing(const std::string& From, const std::string& To) {
  return MoveFile(From, To, true);
}

int MoveFileNew(const std::string& From, const std::string& To) {
  return MoveFile(From, To, false);
}

TFolderWatch::TFolderWatch(std::string What, std::string Folder)
    : what_(std::move(What)), folder_(std::move(Folder)) {}

bool TFolderWatch::Check(const std::function<void(const std::string& Msg, bool Always)>& Log) {
  struct stat st {};
  const bool there = !folder_.empty() && ::stat(folder_.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (there == !missing_) return there;
  missing_ = !there;
  if (Log) {
    Log(there ? "Folder " + what_ + " " + folder_ + " is there again"
              : "Error: Folder " + what_ + " " + folder_ + " does not exist",
        true);
  }
  return there;
}

TFolderChanges::TFolderChanges()
    : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

void TFolderChanges::Watch(const std::string& Folder) {
  if (!inotify_ || Folder.empty()) return;
  // A file written in place shows when it is closed; one renamed into the folder when it moves.
  // Adding the watch of a folder already watched changes nothing.
  ::inotify_add_watch(inotify_.Get(), Folder.c_str(),
                      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
}

bool TFolderChanges::Wait(std::chrono::milliseconds Limit, const std::stop_token& Stop) {
  const auto end = std::chrono::steady_clock::now() + Limit;
  const std::stop_callback onStop(Stop, [this] {
    const std::uint64_t one = 1;
    if (stop_) {
      [[maybe_unused]] const auto n = ::write(stop_.Get(), &one, sizeof one);
    }
  });
  for (;;) {
    if (Stop.stop_requested()) return false;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{inotify_.Get(), POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (n < 0 && errno != EINTR) return false;
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto r = ::read(stop_.Get(), &count, sizeof count);
    }
    if (fds[0].revents & POLLIN) {
      alignas(inotify_event) char events[4096];
      while (::read(inotify_.Get(), events, sizeof events) > 0) {
      }
      return true;
    }
  }
}

}  // namespace zelk
