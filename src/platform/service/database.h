// The service database: one folder, $ZELK_SCM_DIR or /var/lib/zelk/services. For each service it
// holds the entry "<name>.service" written at install, owned by whoever installed it (root for an
// installed system), which records the account the service runs as and the environment it gets;
// and the service's own folder "<name>.run", owned by that account, because the service's process
// writes there: "lock", locked by the process that serves the service for its whole life, the
// control socket "sock", and "state", how its last process ended. Service names compare without
// regard to letter case, as on Windows, so the file names use the lower-case name and the entry
// keeps the name as installed.
//
// Root acts on what the entries say (the program, the unit, the account), so it trusts an entry
// only when root owns it, in a folder that only root may change; what lies in a run folder the
// account may change is read as regular files only, without waiting and within a size limit.
//
// The lock is what tells a live service from a dead one: the kernel drops it when the process
// ends, however it ends, so a socket left behind by a crash never reads as a running service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/service/fd.h"
#include "platform/service/status.h"

namespace zelk::svc {

std::string ScmDir();  // $ZELK_SCM_DIR or /var/lib/zelk/services

// 1 to 80 characters of A-Z, a-z, 0-9, '_', '-' and '.', not starting with '.': the name becomes
// part of file names and of a socket path, which is limited in length.
bool IsValidServiceName(const std::string& name);

struct ServiceEntry {
  std::string name;
  std::string display_name;
  std::string program;  // absolute path of the executable
  std::uint32_t controls_accepted = kAcceptStop;
  // The systemd unit that supervises the service where systemd runs; empty when the service layer
  // starts the process itself.
  std::string unit{};
  // The account the service runs as: recorded in an entry of root's; for an entry of another user
  // that user, whatever the entry says.
  unsigned account_uid = 0;
  // "NAME=value" lines that the service's process gets in its environment.
  std::vector<std::string> environment{};
};

struct ServicePaths {
  std::string entry;
  std::string run;  // the service's own folder
  std::string lock;
  std::string socket;
  std::string state;
};

// Raises ServiceError(InvalidName) for an invalid name.
ServicePaths PathsOf(const std::string& dir, const std::string& name);

// Creates the folder with its missing parents.
void CreateDatabase(const std::string& dir);
// Raises ServiceError(DatabaseDoesNotExist) when the folder is missing or not a folder.
void CheckDatabase(const std::string& dir);

// nullopt when the service is not installed. Raises ServiceError(AccessDenied) for a caller that
// is root when the entry or the folder does not belong to root alone: the account could steer root
// by changing it.
std::optional<ServiceEntry> ReadEntry(const std::string& dir, const std::string& name);
// Raises ServiceError(ServiceExists) when an entry of that name is there; the file appears whole
// or not at all.
void AddEntry(const std::string& dir, const ServiceEntry& entry);
// Creates the service's own folder when missing, owned by uid:gid when those are given (only root
// can give it away), mode 0755.
void CreateRunFolder(const ServicePaths& paths, int uid = -1, int gid = -1);
// False when there was no entry. Also removes the service's folder unless a process serves it.
[[nodiscard]] bool RemoveEntry(const std::string& dir, const std::string& name);

// The pid of the process that holds the instance lock, 0 when none does.
int LockHolder(const std::string& lockPath);

// The instance lock of a running service (a POSIX record lock on the whole file).
class InstanceLock {
 public:
  // Raises ServiceError(AlreadyRunning) when another process holds it.
  explicit InstanceLock(const std::string& lockPath);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  void Release();
  // Leaves the lock to the process's end: the kernel drops it when the process has ended, however
  // it ends. Closing any other descriptor of the lock file in this process would drop it earlier,
  // so the process opens that file no more.
  void KeepUntilExit();

 private:
  UniqueFd fd_;
};

}  // namespace zelk::svc
