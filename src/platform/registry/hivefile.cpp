#include "platform/registry/hivefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/posix/file.h"
#include "base/posix/folder.h"

namespace zelk::reg::detail {
namespace fs = std::filesystem;
namespace {

using posix::Step;
using Fd = posix::UniqueFd;

std::string ErrnoText(int err) {
  return std::strerror(err);
}

[[noreturn]] void FailWrite(const std::string& path, const std::string& what, int err) {
  throw WriteFailure("cannot write the registry file " + path + ": " + what +
                         (err ? ": " + ErrnoText(err) : std::string()),
                     err);
}

// The file a write replaces: the target of a symbolic link, so that the link stays a link.
std::string WriteTarget(const std::string& path) {
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    fs::path target = fs::read_symlink(path, ec);
    if (!ec) {
      if (target.is_relative()) target = fs::path(path).parent_path() / target;
      return WriteTarget(target.lexically_normal().string());
    }
  }
  return path;
}

fs::path FolderOf(const std::string& path) {
  fs::path folder = fs::path(path).parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

bool MayWrite(const fs::path& p, int mode) {
  return ::faccessat(AT_FDCWD, p.c_str(), mode, AT_EACCESS) == 0;
}

// The file's text; empty when the file or a folder on its path is missing.
std::string ReadAll(const std::string& path) {
  try {
    return posix::ReadWholeFile(path);
  } catch (const posix::FileError& e) {
    const int err = e.code().value();
    if (e.step() == Step::Open && (err == ENOENT || err == ENOTDIR)) return {};
    if (e.step() == Step::Open && (err == EISDIR || err == EINVAL))
      throw RegistryError("the registry file " + path + " is not a regular file");
    throw RegistryError("cannot read the registry file " + path + ": " + ErrnoText(err));
  }
}

// The hive holds the stored passwords, which are only scrambled with a fixed key: its mode is what
// keeps them from other users. A new hive is the owner's alone (0600); an existing one keeps no
// more than the owner's read and write and, when the file has been given a group other than root's
// (the group the services run as), that group's read (0640). Anything looser is tightened at the
// next write; nothing is loosened. The umask plays no part.
struct HiveAccess {
  mode_t mode = 0600;
  gid_t group = static_cast<gid_t>(-1);  // -1: the group a new file gets anyway
};

HiveAccess AccessOf(const struct stat* existing) {
  if (!existing) return {};
  const mode_t allowed = existing->st_gid != 0 ? 0640 : 0600;
  return {static_cast<mode_t>(existing->st_mode & allowed), existing->st_gid};
}

// The lock file holds nothing: its owner may always open it for writing, its group as the hive's.
mode_t LockMode(const HiveAccess& access) {
  return static_cast<mode_t>(0600 | (access.mode & 0040));
}

// Holds the exclusive lock of a hive while it lives. The lock file is held to the hive's mode and
// group, so that whoever may write the hive may also take its lock. Another process that keeps the
// lock is waited for (wait, or kLockWait when none is given) and no longer: a writer holds it for
// a moment, so a lock held longer belongs to a program that hangs, and waiting on would hang this
// one (and its stop) as well.
class HiveLock {
 public:
  static constexpr std::chrono::seconds kLockWait{10};

  HiveLock(const std::string& hive, const HiveAccess& access,
           std::optional<std::chrono::milliseconds> wait)
      : fd_(OpenLockFile(hive, LockMode(access))) {
    const std::string path = hive + ".lock";
    HoldTo(access);
    const std::chrono::milliseconds limit = wait.value_or(kLockWait);
    // flock has no time limit of its own: the lock is tried at short intervals until the wait
    // runs out.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(2);
    while (::flock(fd_.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) FailWrite(hive, "cannot lock " + path, errno);
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        throw RegistryBusy("the registry file " + hive + " is locked by another program for " +
                           std::to_string(limit.count()) + " ms (its lock file " + path +
                           "): nothing was written");
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  // Closing the descriptor releases the lock.

 private:
  static Fd OpenLockFile(const std::string& hive, mode_t mode) {
    const std::string path = hive + ".lock";
    try {
      return posix::OpenRegular(path, O_RDWR | O_CREAT, mode);
    } catch (const posix::FileError& e) {
      const int err = e.code().value();
      if (err == EINVAL || err == EISDIR)
        FailWrite(hive, "the lock file " + path + " is not a regular file", 0);
    }
    try {
      return posix::OpenRegular(path, O_RDONLY);  // a lock file made by another user
    } catch (const posix::FileError& e) {
      FailWrite(hive, "cannot open the lock file " + path, e.code().value());
    }
  }

  // Only the lock file's owner (or root) may change it; for others it stays as it is.
  void HoldTo(const HiveAccess& access) {
    struct stat st {};
    if (::fstat(fd_.Get(), &st) != 0) return;
    if (st.st_uid != ::geteuid() && ::geteuid() != 0) return;
    if (access.group != static_cast<gid_t>(-1) && st.st_gid != access.group) {
      [[maybe_unused]] const int ignored =
          ::fchown(fd_.Get(), static_cast<uid_t>(-1), access.group);
    }
    if ((st.st_mode & 07777) != LockMode(access)) {
      [[maybe_unused]] const int ignored = ::fchmod(fd_.Get(), LockMode(access));
    }
  }

  Fd fd_;
};

// The words of each failed step in the registry's error texts.
std::string StepText(Step step, const fs::path& folder) {
  switch (step) {
    case Step::CreateTemp:
      return "cannot create a temporary file in " + folder.string();
    case Step::Write:
      return "write";
    case Step::Mode:
      return "chmod";
    case Step::Sync:
      return "fsync";
    case Step::Close:
      return "close";
    case Step::Rename:
      return "rename";
    case Step::SyncFolder:
      return "fsync of " + folder.string();
    case Step::MakeFolder:
      return "mkdir";
    case Step::Remove:
      return "remove";
    case Step::Read:
      return "read";
    case Step::Open:
      break;
  }
  return "open";
}

void ReplaceFile(const std::string& target, const std::string& text) {
  const fs::path folder = FolderOf(target);
  struct stat old {};
  const bool hadFile = ::stat(target.c_str(), &old) == 0;
  try {
    // The temporary file is made 0600 and is given its final mode only once it is whole.
    posix::TempFile temp(target + ".");
    temp.Write(text);
    mode_t mode = AccessOf(nullptr).mode;
    if (hadFile) {
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        // Only a privileged writer can hand the file back to its owner; others keep their own.
        [[maybe_unused]] const int ignored = ::fchown(temp.Fd(), old.st_uid, old.st_gid);
      }
      // The group's read is kept only for the group the new file really has.
      struct stat now = old;
      if (::fstat(temp.Fd(), &now) == 0) now.st_mode = old.st_mode;
      mode = AccessOf(&now).mode;
    }
    temp.Commit(target, mode);
  } catch (const posix::FileError& e) {
    FailWrite(target, StepText(e.step(), folder), e.code().value());
  }
}

}  // namespace

Hive LoadHive(const std::string& path) {
  return ParseHive(ReadAll(path), path);
}

bool HiveWritable(const std::string& path) {
  const std::string target = WriteTarget(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    return S_ISREG(st.st_mode) && MayWrite(target, W_OK) && MayWrite(FolderOf(target), W_OK | X_OK);
  }
  if (errno != ENOENT) return false;  // ENOTDIR: a regular file stands where a folder should be
  // The folders that are missing will be created in the nearest one that exists.
  fs::path folder = fs::absolute(FolderOf(target));
  while (true) {
    if (::stat(folder.c_str(), &st) == 0)
      return S_ISDIR(st.st_mode) && MayWrite(folder, W_OK | X_OK);
    if (errno != ENOENT || !folder.has_relative_path()) return false;
    folder = folder.parent_path();
  }
}

Hive UpdateHive(const std::string& path, const std::function<bool(Hive&)>& change,
                std::optional<std::chrono::milliseconds> lockWait) {
  const std::string target = WriteTarget(path);
  try {
    posix::MakeFolders(FolderOf(target));
  } catch (const posix::FileError& e) {
    FailWrite(target, "cannot create its folder " + FolderOf(target).string(), e.code().value());
  }
  if (!HiveWritable(target)) FailWrite(target, "no write permission", 0);

  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  HiveLock lock(target, AccessOf(exists ? &st : nullptr), lockWait);
  Hive hive = LoadHive(target);
  if (change(hive)) ReplaceFile(target, FormatHive(hive));
  return hive;
}

}  // namespace zelk::reg::detail
