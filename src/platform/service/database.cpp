#include "platform/service/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "base/number/integer.h"
#include "base/posix/file.h"
#include "base/posix/folder.h"
#include "platform/service/fd.h"

namespace zelk::svc {
namespace {

// An entry is a few short lines; anything longer is not one.
constexpr std::size_t kMaxEntry = 16384;

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool HasLineBreak(const std::string& s) {
  return s.find('\n') != std::string::npos || s.find('\r') != std::string::npos;
}

// The words of each failed step of writing an entry in the error texts.
std::string StepText(posix::Step step) {
  switch (step) {
    case posix::Step::Write:
      return "write";
    case posix::Step::Sync:
      return "fsync";
    case posix::Step::SyncFolder:
      return "fsync";
    default:
      return "create";
  }
}

}  // namespace

std::string ScmDir() {
  const char* dir = std::getenv("ZELK_SCM_DIR");
  return dir && *dir ? dir : "/var/lib/zelk/services";
}

bool IsValidServiceName(const std::string& name) {
  if (name.empty() || name.size() > 80 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ServicePaths PathsOf(const std::string& dir, const std::string& name) {
  if (!IsValidServiceName(name)) throw ServiceError(ErrorCode::InvalidName);
  const std::string base = (std::filesystem::path(dir) / Lower(name)).string();
  const std::string run = base + ".run";
  return {base + ".service", run, run + "/lock", run + "/sock", run + "/state"};
}

void CreateDatabase(const std::string& dir) {
  int error = 0;
  try {
    // Only its owner writes the folder, whatever the umask: root acts on no other.
    if (posix::MakeFolders(dir) && ::chmod(dir.c_str(), 0755) != 0) error = errno;
  } catch (const posix::FileError& e) {
    error = e.code().value();
  }
  if (error != 0) {
    throw ServiceError(ErrorCode::SystemError, "cannot create the service database " + dir + ": " +
                                                   std::generic_category().message(error));
  }
}

void CheckDatabase(const std::string& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    throw ServiceError(ErrorCode::DatabaseDoesNotExist,
                       std::string(ErrorText(ErrorCode::DatabaseDoesNotExist)) + " (" + dir + ")");
  }
}

std::optional<ServiceEntry> ReadEntry(const std::string& dir, const std::string& name) {
  const ServicePaths paths = PathsOf(dir, name);
  const bool root = ::geteuid() == 0;
  if (root) {
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) == 0 && (folder.st_uid != 0 || (folder.st_mode & 022) != 0)) {
      throw ServiceError(ErrorCode::AccessDenied,
                         "The service database " + dir +
                             " may be changed by others than root; root does not act on it.");
    }
  }
  std::string text;
  uid_t owner = 0;
  try {
    text = posix::ReadRegularFile(paths.entry, {kMaxEntry, false}, &owner);
  } catch (const posix::FileError& e) {
    if (e.step() == posix::Step::Open && e.code().value() == ENOENT) return std::nullopt;
    throw ServiceError(ErrorCode::SystemError, "cannot read " + paths.entry + ": " + e.what());
  }
  if (root && owner != 0) {
    throw ServiceError(
        ErrorCode::AccessDenied,
        "The entry " + paths.entry + " belongs to user " + std::to_string(owner) +
            ", not root; root does not act on it: install the service again as root.");
  }
  ServiceEntry entry;
  std::optional<unsigned> account;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (key == "Name") {
      entry.name = value;
    } else if (key == "DisplayName") {
      entry.display_name = value;
    } else if (key == "Program") {
      entry.program = value;
    } else if (key == "Unit") {
      entry.unit = value;
    } else if (key == "Account") {
      account = TryParseInteger<unsigned>(value, {Blanks::None, Signs::None});
    } else if (key == "Environment" && value.find('=') != std::string::npos) {
      entry.environment.push_back(value);
    } else if (key == "ControlsAccepted") {
      entry.controls_accepted =
          TryParseInteger<std::uint32_t>(value, {Blanks::None, Signs::None}).value_or(0);
    }
  }
  // An entry that lost its name or program cannot be served; treat it like a missing one rather
  // than spawning something undefined.
  if (Lower(entry.name) != Lower(name) || entry.program.empty()) return std::nullopt;
  // Only root can make another account's service; an entry of an older installation, owned by
  // the account itself, names no account.
  entry.account_uid = owner != 0 ? owner : account.value_or(0);
  return entry;
}

void AddEntry(const std::string& dir, const ServiceEntry& entry) {
  const ServicePaths paths = PathsOf(dir, entry.name);
  if (HasLineBreak(entry.display_name) || HasLineBreak(entry.program) || HasLineBreak(entry.unit) ||
      entry.program.empty()) {
    throw ServiceError(ErrorCode::SystemError, "invalid service entry for " + entry.name);
  }
  for (const auto& variable : entry.environment) {
    if (HasLineBreak(variable) || variable.find('=') == std::string::npos) {
      throw ServiceError(ErrorCode::SystemError, "invalid service entry for " + entry.name);
    }
  }
  std::ostringstream text;
  text << "Name=" << entry.name << '\n'
       << "DisplayName=" << entry.display_name << '\n'
       << "Program=" << entry.program << '\n'
       << "ControlsAccepted=" << entry.controls_accepted << '\n'
       << "Account=" << entry.account_uid << '\n';
  if (!entry.unit.empty()) text << "Unit=" << entry.unit << '\n';
  for (const auto& variable : entry.environment) text << "Environment=" << variable << '\n';

  // Written beside the entry and linked into place only when whole and durable: link() refuses an
  // existing target, so two installers of the same name cannot both succeed.
  try {
    posix::TempFile temp(paths.entry + ".");
    temp.Write(text.str());
    temp.CommitNew(paths.entry);
  } catch (const posix::FileError& e) {
    if (e.step() == posix::Step::Rename && e.code().value() == EEXIST)
      throw ServiceError(ErrorCode::ServiceExists);
    const std::string path =
        e.step() == posix::Step::CreateTemp ? paths.entry + ".XXXXXX" : e.path();
    ThrowSystemError(StepText(e.step()) + " " + path, e.code().value());
  }
}

bool RemoveEntry(const std::string& dir, const std::string& name) {
  const ServicePaths paths = PathsOf(dir, name);
  if (::unlink(paths.entry.c_str()) != 0) {
    if (errno == ENOENT) return false;
    ThrowSystemError("remove " + paths.entry, errno);
  }
  if (LockHolder(paths.lock) == 0) {
    for (const auto& file : {paths.socket, paths.state, paths.lock}) ::unlink(file.c_str());
    ::rmdir(paths.run.c_str());
  }
  return true;
}

void CreateRunFolder(const ServicePaths& paths, int uid, int gid) {
  if (::mkdir(paths.run.c_str(), 0755) != 0 && errno != EEXIST) {
    ThrowSystemError("create " + paths.run, errno);
  }
  if ((uid >= 0 || gid >= 0) &&
      ::chown(paths.run.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    ThrowSystemError("chown " + paths.run, errno);
  }
}

int LockHolder(const std::string& lockPath) {
  // Never waits and never follows a link: the account may have put anything in place of the file.
  UniqueFd fd;
  try {
    fd = posix::OpenRegular(lockPath, O_RDONLY | O_NOFOLLOW);
  } catch (const posix::FileError&) {
    return 0;
  }
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK only asks; it never takes the lock, so a probing client cannot make a starting
  // service believe that another instance runs.
  if (::fcntl(fd.Get(), F_GETLK, &probe) != 0) return 0;
  return probe.l_type == F_UNLCK ? 0 : static_cast<int>(probe.l_pid);
}

InstanceLock::InstanceLock(const std::string& lockPath) {
  // Never waits and never follows a link, as LockHolder.
  try {
    fd_ = posix::OpenRegular(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
  } catch (const posix::FileError& e) {
    ThrowSystemError("open " + lockPath, e.code().value());
  }
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd_.Get(), F_SETLK, &lock) != 0) {
    const int err = errno;
    Release();
    if (err == EACCES || err == EAGAIN) throw ServiceError(ErrorCode::AlreadyRunning);
    ThrowSystemError("lock " + lockPath, err);
  }
}

InstanceLock::~InstanceLock() {
  Release();
}

void InstanceLock::Release() {
  fd_.Reset();
}

void InstanceLock::KeepUntilExit() {
  (void)fd_.Release();
}

}  // namespace zelk::svc
