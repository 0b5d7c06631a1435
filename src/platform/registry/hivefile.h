// The hive file on disk: reading it, testing whether it may be written, and the locked
// read-modify-write that every change goes through.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/registry/errors.h"
#include "platform/registry/hive.h"

namespace zelk::reg::detail {

// A change that could not be written (no rights, a full disk, a path that cannot be created). A
// hive that does not parse is a plain RegistryError.
using WriteFailure = RegistryWriteError;

// The hive as it is now; a missing file (or a missing folder on its path) is an empty registry.
Hive LoadHive(const std::string& path);

// Whether this process may replace the hive: the file, when present, is a regular file it may
// write; the folder holding it, or the nearest existing folder above a missing one, is a folder it
// may write and search. The test uses the effective ids (faccessat with AT_EACCESS), which also
// answers for a read-only mount; a process with root rights passes it wherever the file system
// lets root write, so for root a path below a regular file is the case that fails.
bool HiveWritable(const std::string& path);

// Applies change to the current hive under the exclusive lock "<hive>.lock" and replaces the file
// atomically when change returns true. Returns the hive as it is afterwards. A hive that does not
// parse is never overwritten: its RegistryError leaves before change runs. A lock that another
// process holds for longer than lockWait (10 s when none is given) raises RegistryBusy, naming
// the lock file, before anything is read or written. A FIFO or anything else but a regular file in
// place of the hive or its lock file is refused at once.
Hive UpdateHive(const std::string& path, const std::function<bool(Hive&)>& change,
                std::optional<std::chrono::milliseconds> lockWait = std::nullopt);

}  // namespace zelk::reg::detail
