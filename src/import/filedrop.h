// Files that other programs drop into the service's folders: finding them by a name mask, telling
// whether a file is finished, and moving it on.
//
// "Finished" (CanOpenExclusive) on Linux. A Windows writer keeps its file locked against exclusive
// opens until it closes it; Linux has no such mandatory sharing mode, so a file counts as finished
// only when both tests pass:
//  1. no process holds it open for writing: every process's descriptors are looked up in
//     /proc/<pid>/fd (by device and inode, so hard links and other names of the file count too)
//     and the access mode in /proc/<pid>/fdinfo/<fd>; this process's own descriptors count as well;
//  2. nobody holds a lock on it: a non-blocking exclusive flock(2) must succeed and fcntl(2)
//     must report no conflicting record lock, so writers that lock the file while they write
//     (flock, lockf or fcntl) are respected even where test 1 cannot see them.
// Readers that do not lock do not hold a file back. Test 1 sees only the processes whose
// descriptors this process may inspect (all of them when the service runs as root, otherwise those
// of its own user), and never writers on other machines (a network file system's clients). Such
// writers must either lock the file while writing or, best, write under another name (one that the
// mask does not match, e.g. with ".tmp" appended) and rename it when it is complete: a rename
// within a folder is atomic, so the file then appears only when whole.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix/file.h"

namespace zelk {

// The names (without folder) of the entries of Folder whose names match Mask, directories
// included, sorted by name. The mask knows "*" (any run of characters) and "?" (one character);
// letters compare without regard to case (ASCII), as the Windows folders the centres know do. A
// folder that cannot be read gives no names.
std::vector<std::string> FindFiles(const std::string& Folder, std::string_view Mask);

// True when FileName is a regular file that nobody is writing or holds locked (see above).
bool CanOpenExclusive(const std::string& FileName);

// Moves From to To, replacing a file named To. Across file systems the file is copied under a
// temporary name beside To (a dot in front, ".part" behind, so no mask of the service matches it)
// and renamed into place (keeping the original's times), so To never shows a half-copied file; the
// original is then removed. Only a regular file is copied: a FIFO or a device dropped under the
// name is refused at once (EINVAL), never waited on.
// Returns 0 on success, otherwise the system error code (errno); nothing is moved then.
int MoveFileReplacing(const std::string& From, const std::string& To);
// The same, except that an existing To is never replaced: EEXIST then, and nothing is moved. The
// test and the move are one step, so a file that another thread puts there meanwhile is safe too.
int MoveFileNew(const std::string& From, const std::string& To);

// A folder that the service works in, which an operator may remove, rename or unmount: Check says
// whether it is there and journals once when it is first found missing and once when it is back,
// so that a service that has nothing to do for that reason says why.
class TFolderWatch {
 public:
  // What is "sharing" or "import", as in the start lines "Folder sharing = ...".
  TFolderWatch(std::string What, std::string Folder);
  // Log gets the line when the folder's presence changed since the last check (or it is missing
  // at the first check). True when the folder exists now.
  bool Check(const std::function<void(const std::string& Msg, bool Always)>& Log);

 private:
  std::string what_;
  std::string folder_;
  bool missing_ = false;
};

// Waits for files to arrive in folders: inotify reports a file created, moved in or closed after
// writing, so that a drop is taken at once instead of at the next pass of a once-a-second scan.
// The scan stays the fallback and the judge: an event only ends the wait early, and whether a
// file is finished is still decided by CanOpenExclusive. Without inotify (no more instances or
// watches allowed), or for a folder that cannot be watched (missing, unreadable), a wait simply
// lasts its whole limit. One thread at a time.
class TFolderChanges {
 public:
  TFolderChanges();

  // Watches Folder from now on. Called again at every pass, so that a folder removed and made
  // anew (which ends its watch) is watched again; cheap when the watch stands.
  void Watch(const std::string& Folder);
  // Waits until something arrived in a watched folder, Limit has passed or Stop is asked,
  // whichever comes first. True when a change ended the wait (its events are read and dropped).
  bool Wait(std::chrono::milliseconds Limit, const std::stop_token& Stop);

 private:
  posix::UniqueFd inotify_;
  posix::UniqueFd stop_;  // an eventfd made readable by a stop
};

}  // namespace zelk
