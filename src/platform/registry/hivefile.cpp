#include "platform/registry/hivefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/posix/file.h"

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
                     (err ? ": " + ErrnoText(err) : std::string()));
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
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw RegistryError("cannot read the registry file " + path + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw RegistryError("the registry file " + path + " is not a regular file");
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw RegistryError("cannot read the registry file " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// Holds the exclusive lock of a hive while it lives.
class HiveLock {
 public:
  explicit HiveLock(const std::string& hive) : fd_(OpenLockFile(hive + ".lock")) {
    const std::string path = hive + ".lock";
    if (!fd_) FailWrite(hive, "cannot open the lock file " + path, errno);
    while (::flock(fd_.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) FailWrite(hive, "cannot lock " + path, errno);
    }
  }
  // Closing the descriptor releases the lock.

 private:
  static int OpenLockFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, posix::kFileMode);
    if (fd >= 0) return fd;
    return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);  // a lock file made by another user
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
    case Step::Open:
      break;
  }
  return "open";
}

void ReplaceFile(const std::string& target, const std::string& text) {
  const fs::path folder = FolderOf(target);
  struct stat old {};
  const bool had_file = ::stat(target.c_str(), &old) == 0;
  try {
    posix::TempFile temp(target + ".");
    temp.Write(text);
    if (had_file && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
      // Only a privileged writer can hand the file back to its owner; others keep their own.
      [[maybe_unused]] const int ignored = ::fchown(temp.Fd(), old.st_uid, old.st_gid);
    }
    // The file keeps its mode; a new one gets the mode of every file the programs make.
    temp.Commit(target, had_file ? (old.st_mode & 07777) : posix::kFileMode);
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

Hive UpdateHive(const std::string& path, const std::function<bool(Hive&)>& change) {
  const std::string target = WriteTarget(path);
  std::error_code ec;
  fs::create_directories(FolderOf(target), ec);
  if (ec) FailWrite(target, "cannot create its folder " + FolderOf(target).string(), ec.value());
  if (!HiveWritable(target)) FailWrite(target, "no write permission", 0);

  HiveLock lock(target);
  Hive hive = LoadHive(target);
  if (change(hive)) ReplaceFile(target, FormatHive(hive));
  return hive;
}

}  // namespace zelk::reg::detail
