#include "import/filedrop.h"

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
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

namespace {

// Whether anybody holds a lock (flock, lockf, fcntl) on the open file Fd.
bool HeldLocked(int Fd) {
  if (flock(Fd, LOCK_EX | LOCK_NB) != 0) return true;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(Fd, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
}

// Whether the kernel's table of locks names the file (dev, ino): the same test as HeldLocked,
// without opening the file, so that the watch of its folder sees no open of this process's. A
// table that cannot be read counts as a lock: the file waits.
bool ListedLocked(dev_t dev, ino_t ino) {
  std::string table;
  try {
    table = posix::ReadRegularFile("/proc/locks", {.Limit = 16 << 20, .FollowLink = false});
  } catch (const posix::FileError&) {
    return true;
  }
  // "1: FLOCK  ADVISORY  WRITE 321 fe:00:10953201 0 EOF", a waiter with "->" after the number;
  // the device's major and minor numbers are hexadecimal, the inode decimal.
  std::string_view rest(table);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    for (int field = 0; field < 6 && !line.empty(); ++field) {
      const std::size_t start = line.find_first_not_of(' ');
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      std::string_view word = line.substr(0, line.find(' '));
      line.remove_prefix(word.size());
      if (word == "->") {
        --field;
        continue;
      }
      if (field != 5) continue;
      const std::size_t colon1 = word.find(':');
      const std::size_t colon2 = word.find(':', colon1 + 1);
      if (colon1 == std::string_view::npos || colon2 == std::string_view::npos) break;
      const IntegerSyntax hex{.blanks = Blanks::None, .signs = Signs::None, .base = 16};
      const auto major = TryParseInteger<unsigned>(word.substr(0, colon1), hex);
      const auto minor =
          TryParseInteger<unsigned>(word.substr(colon1 + 1, colon2 - colon1 - 1), hex);
      const auto inode = TryParseInteger<unsigned long long>(
          word.substr(colon2 + 1), {.blanks = Blanks::None, .signs = Signs::None});
      if (major && minor && inode && makedev(*major, *minor) == dev && *inode == ino) return true;
    }
  }
  return false;
}

}  // namespace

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
  return !HeldLocked(fd.Get());  // closing the descriptor releases the flock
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

// What tells a file that changed from one that did not: the same inode, size and times.
bool SameState(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Up to Size bytes of Fd from offset At, fewer only at the end of the file; -1 on an error.
ssize_t ReadAt(int Fd, char* Buffer, std::size_t Size, off_t At) {
  std::size_t done = 0;
  while (done < Size) {
    const ssize_t got = ::pread(Fd, Buffer + done, Size - done, At + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Whether the files In and Out hold the same Size bytes, and nothing more.
bool SameBytes(int In, int Out, off_t Size) {
  constexpr std::size_t kChunk = 1 << 16;
  const auto a = std::make_unique<char[]>(kChunk);
  const auto b = std::make_unique<char[]>(kChunk);
  for (off_t at = 0;; at += static_cast<off_t>(kChunk)) {
    const ssize_t got = ReadAt(In, a.get(), kChunk, at);
    const ssize_t copied = ReadAt(Out, b.get(), kChunk, at);
    if (got < 0 || got != copied) return false;
    if (std::memcmp(a.get(), b.get(), static_cast<std::size_t>(got)) != 0) return false;
    if (static_cast<std::size_t>(got) < kChunk) return at + got == Size;
  }
}

// The copy of a move across file systems: From's bytes under a temporary name beside To, made
// durable and put in place only when they equal From and From did not change meanwhile.
int CopyAcross(const std::string& From, const std::string& To, bool Replace) {
  const std::filesystem::path to(To);
  struct stat before {};
  try {
    // Through the file layer: a FIFO or a device dropped under the name is refused (EINVAL), not
    // waited on.
    const UniqueFd in = posix::OpenForReading(From);
    if (fstat(in.Get(), &before) != 0) return errno;
    if (!Replace && ::access(To.c_str(), F_OK) == 0) return EEXIST;  // spare the copy
    // A leading dot keeps every mask of the service off the half-copied file.
    posix::TempFile out((to.parent_path() / ("." + to.filename().string() + ".part")).string());
    // Only the bytes the file held when the copy began: a writer that is still appending must not
    // keep the copy going; it shows as a change below.
    constexpr std::size_t kChunk = 1 << 16;
    const auto buffer = std::make_unique<char[]>(kChunk);
    for (off_t left = before.st_size; left > 0;) {
      const std::size_t want = static_cast<std::size_t>(std::min<off_t>(left, kChunk));
      const std::size_t got = posix::ReadSome(in.Get(), buffer.get(), want, From);
      if (got == 0) return EAGAIN;  // cut short meanwhile
      out.Write(std::string_view(buffer.get(), got));
      left -= static_cast<off_t>(got);
    }
    // The copy keeps the original's time, so that the zip stays recognisably the same file
    // (the queue tells a zip dropped anew from one that only moved by its size and time).
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (futimens(out.Fd(), times) != 0) return errno;
    if (!SameBytes(in.Get(), out.Fd(), before.st_size)) return EAGAIN;
    // The original as it is now, through the descriptor and through its name: written to, cut,
    // touched or replaced while it was copied, it is left for a later try with the copy removed.
    struct stat after {
    }, named{};
    if (fstat(in.Get(), &after) != 0) return errno;
    if (::lstat(From.c_str(), &named) != 0) return errno == ENOENT ? EAGAIN : errno;
    if (!SameState(before, after) || !SameState(before, named)) return EAGAIN;
    if (Replace) {
      out.Commit(To, before.st_mode & 07777);
    } else {
      out.CommitNew(To, before.st_mode & 07777);
    }
  } catch (const posix::FileError& e) {
    return e.code().value();
  }
  // The name must still lead to the file copied: a newer one renamed over it meanwhile is a drop
  // of its own, taken at a later pass, and must not go. A write that came after the check above
  // leaves the original too; the newer content follows as a namesake.
  struct stat named {};
  if (::lstat(From.c_str(), &named) != 0 || !SameState(before, named)) return 0;
  if (unlink(From.c_str()) != 0) {
    // Keep exactly one copy: the package must not be taken twice.
    const int error = errno;
    unlink(To.c_str());
    return error;
  }
  return 0;
}

int MoveFile(const std::string& From, const std::string& To, bool Replace) {
  if (const int error = Rename(From, To, Replace); error != EXDEV) return error;
  return CopyAcross(From, To, Replace);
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

// ---- TDropWatch

namespace {

// What the watch of a folder of drops follows: every open and close (a reader's too: the counts
// pair them), and every change of a file's bytes, attributes or name. IN_EXCL_UNLINK: a file that
// is removed while still open says nothing more.
constexpr std::uint32_t kDropEvents = IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_MODIFY |
                                      IN_ATTRIB | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO |
                                      IN_DELETE | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kChanged = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO;

}  // namespace

struct TDropWatch::File {
  // Opens seen and not yet closed. inotify folds an event into the one before it when both are
  // alike and unread, so two opens in a row may count as one; a close that finds none counts as
  // nothing.
  int open = 0;
  bool long_open_told = false;  // kLongOpen journaled since the last change
  std::chrono::steady_clock::time_point changed{};
  struct stat state {};  // as Finished last found it; st_ino 0 before
};

struct TDropWatch::State {
  posix::UniqueFd inotify;
  int init_error = 0;   // why there is no inotify instance
  int watch = -1;       // the folder's watch; -1 while it has none
  int watch_error = 0;  // why the folder has no watch (journaled once)
  std::map<std::string, File> files;
};

TDropWatch::TDropWatch(std::string What, std::string Folder, std::chrono::milliseconds QuietPeriod,
                       Clock Now)
    : what_(std::move(What)),
      folder_(std::move(Folder)),
      quiet_(QuietPeriod),
      now_(std::move(Now)),
      state_(std::make_unique<State>()) {
  state_->inotify.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state_->inotify) state_->init_error = errno;
}

TDropWatch::~TDropWatch() = default;

void TDropWatch::ForgetAll() {
  // What happened meanwhile is unknown: every file counts as new when it is next looked at.
  state_->files.clear();
}

TDropWatch::File& TDropWatch::Seen(const std::string& Name) {
  const auto [it, added] = state_->files.try_emplace(Name);
  if (added) it->second.changed = now_();
  return it->second;
}

void TDropWatch::Update(const std::function<void(const std::string& Msg, bool Always)>& Log) {
  log_ = Log;
  State& st = *state_;
  const int before = st.watch_error;
  if (!st.inotify) {
    st.watch_error = st.init_error;
  } else {
    // The same folder gives the same watch back; another one (removed and made anew, mounted
    // over) a new one, and what was known of the old one's files no longer holds.
    const int watch = ::inotify_add_watch(st.inotify.Get(), folder_.c_str(), kDropEvents);
    st.watch_error = watch < 0 ? errno : 0;
    if (watch != st.watch) {
      if (st.watch >= 0) ::inotify_rm_watch(st.inotify.Get(), st.watch);
      st.watch = watch < 0 ? -1 : watch;
      ForgetAll();
    }
    Read();
  }
  if (!Log || (before != 0) == (st.watch_error != 0)) return;
  const std::string folder = "Folder " + what_ + " " + folder_;
  if (st.watch_error != 0) {
    Log("Error: " + folder + " cannot be watched (" + std::strerror(st.watch_error) +
            "): a file in it is taken once it has not changed for " +
            std::to_string(std::chrono::ceil<std::chrono::seconds>(quiet_).count()) +
            " s and nobody locks it, whether its writer is done or not",
        true);
  } else {
    Log(folder + " is watched again", true);
  }
}

void TDropWatch::Read() {
  State& st = *state_;
  std::map<std::uint32_t, File> moving;  // by cookie: a rename within the folder keeps the count
  alignas(inotify_event) char events[16384];
  for (;;) {
    const ssize_t got = ::read(st.inotify.Get(), events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto now = now_();
    for (const char* p = events; p < events + got;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + e->len;
      if (e->mask & IN_Q_OVERFLOW) {
        // Events were lost: no count can be trusted, and anything may have changed.
        for (auto& [name, file] : st.files) {
          file.open = 0;
          file.changed = now;
        }
        continue;
      }
      if (e->wd != st.watch) continue;  // a watch given up before
      if (e->mask & IN_IGNORED) {       // the folder went, or its file system
        st.watch = -1;
        ForgetAll();
        continue;
      }
      if (e->len == 0) continue;  // the folder itself
      const std::string name(e->name);
      if (e->mask & IN_MOVED_FROM) {
        if (const auto it = st.files.find(name); it != st.files.end()) {
          moving[e->cookie] = it->second;
          st.files.erase(it);
        }
        continue;
      }
      if (e->mask & IN_DELETE) {
        st.files.erase(name);
        continue;
      }
      File& file = Seen(name);
      if (e->mask & IN_MOVED_TO) {
        // Another file under the name: what was known of the one it replaced no longer holds.
        const auto it = moving.find(e->cookie);
        file = it != moving.end() ? it->second : File{};
      }
      if (e->mask & IN_OPEN) ++file.open;
      if ((e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) && file.open > 0) --file.open;
      if (e->mask & kChanged) {
        file.changed = now;
        file.long_open_told = false;
      }
    }
  }
}

bool TDropWatch::Finished(const std::string& Name) {
  const std::string path = folder_ + Name;
  struct stat now_state {};
  if (::lstat(path.c_str(), &now_state) != 0 || !S_ISREG(now_state.st_mode)) return false;
  File& file = Seen(Name);
  // A change that the events did not show (a writer on another machine, events lost, a file found
  // when the watch began): the file's own state tells it.
  const struct stat& was = file.state;
  if (was.st_ino == 0 || !SameState(was, now_state)) {
    if (was.st_ino != 0) {
      file.changed = now_();
      file.long_open_told = false;
    }
    file.state = now_state;
  }
  const auto quiet_for = now_() - file.changed;
  if (file.open > 0) {
    if (quiet_for >= kLongOpen && !file.long_open_told && log_) {
      file.long_open_told = true;
      log_(path + " has been open for " +
               std::to_string(std::chrono::duration_cast<std::chrono::minutes>(quiet_for).count()) +
               " minutes without a change; it is taken once every process has closed it (a "
               "restart of the service forgets the opens it has seen)",
           true);
    }
    return false;
  }
  if (quiet_for < quiet_) return false;
  return !ListedLocked(now_state.st_dev, now_state.st_ino);
}

TFolderChanges::TFolderChanges() : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  try {
    stop_ = std::make_unique<posix::StopSignal>();
  } catch (const std::system_error&) {
    // Out of descriptors: a stop is then seen once the wait's limit has passed.
  }
}

void TFolderChanges::Watch(const std::string& Folder) {
  if (!inotify_ || Folder.empty()) return;
  // A file written in place shows when it is closed; one renamed into the folder when it moves.
  // Adding the watch of a folder already watched changes nothing.
  ::inotify_add_watch(inotify_.Get(), Folder.c_str(),
                      IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
}

bool TFolderChanges::Wait(std::chrono::milliseconds Limit, const std::stop_token& Stop) {
  const posix::Deadline deadline = posix::DeadlineIn(Limit);
  if (stop_) stop_->Follow(Stop);
  if (Stop.stop_requested()) return false;
  // Without inotify only the stop, or the limit, ends the wait.
  const int fd = inotify_ ? inotify_.Get() : stop_ ? stop_->Fd() : -1;
  if (fd < 0) {
    ::poll(nullptr, 0, static_cast<int>(std::min<long long>(Limit.count(), 60'000)));
    return false;
  }
  if (posix::WaitFor(fd, POLLIN, deadline, stop_.get()) != posix::Waited::Ready || !inotify_) {
    return false;
  }
  alignas(inotify_event) char events[4096];
  while (::read(inotify_.Get(), events, sizeof events) > 0) {
  }
  return true;
}

}  // namespace zelk
