// Files that other programs drop into the service's folders: finding them by a name mask, telling
// whether a file is finished, and moving it on.
//
// When a dropped file is finished (TDropWatch). Linux has no sharing mode that keeps a file locked
// against an exclusive open while its writer works, and the writer may be any local account (a
// file share, an SFTP login), whose processes a service running as its own account cannot look
// into. So the folder itself is watched: inotify reports every open and close of a file in it, by
// any process, and every write. A file of the sharing folder is taken only when
//  1. every open of it seen since the watch began has been closed again (a writer that keeps the
//     file open is waited for however long it pauses), and
//  2. it has not changed for a quiet period (kDropQuietPeriod): no write, close after writing,
//     rename into the folder or change of its size, times or inode, so that a writer that writes in
//     several goes, closing the file in between, is not cut short after its first one; a file found
//     when the watch begins, or when the watch was lost meanwhile, counts as changed then, and
//  3. nobody holds a lock on it (flock, lockf or fcntl).
// Writers on other machines (a network file system's clients) are seen through point 2 only, by
// the file's size and times. Every writer is safest when it writes under another name (one that the
// mask does not match, e.g. with ".tmp" appended) and renames the file when it is complete: a
// rename within a folder is atomic, so the file then appears only when whole.
//
// CanOpenExclusive serves the import folder, whose writers are this process's own threads: it looks
// for descriptors open for writing in the processes that this one may inspect, and for locks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix/file.h"
#include "base/posix/wait.h"

namespace zelk {

// The names (without folder) of the entries of Folder whose names match Mask, directories
// included, sorted by name. The mask knows "*" (any run of characters) and "?" (one character);
// letters compare without regard to case (ASCII), as the Windows folders the centres know do. A
// folder that cannot be read gives no names.
std::vector<std::string> FindFiles(const std::string& Folder, std::string_view Mask);

// True when FileName is a regular file that no process this one may inspect is writing, and that
// nobody holds locked.
bool CanOpenExclusive(const std::string& FileName);

// Moves From to To, replacing a file named To. Across file systems the file is copied under a
// temporary name beside To (a dot in front, ".part" behind, so no mask of the service matches it),
// made durable and renamed into place (keeping the original's times), so To never shows a
// half-copied file. The original is removed only when the copy holds the same bytes and the
// original did not change while it was copied (its inode, size, modification and change times, and
// the name still leading to it); otherwise the copy is removed, the original stays and the result
// is EAGAIN, for a later try. Only a regular file is copied: a FIFO or a device dropped under the
// name is refused at once (EINVAL), never waited on.
// Returns 0 on success, otherwise the system error code (errno); nothing is moved then.
int MoveFileReplacing(const std::string& From, const std::string& To);
// The same, except that an existing To is never replaced: EEXIST then, and nothing is moved. The
// test and the move are one step, so a file that another thread puts there meanwhile is safe too.
int MoveFileNew(const std::string& From, const std::string& To);

// How long a dropped file must have stayed unchanged before it is taken (see the top of this
// file). Writers that deliver a file in several goes pause between them with the file closed; such
// pauses of several seconds are seen in practice (6 s between the halves of one package), and
// nothing but time tells such a pause from the end. Half a minute is five times that, and delays a
// package by a tenth of the five minutes that its other way in, the mailbox, is checked at.
// A writer that keeps its file open is waited for however long it pauses, quiet period or not.
inline constexpr std::chrono::seconds kDropQuietPeriod{30};

// Follows the files of one folder, to tell when a dropped file is finished (see the top of this
// file). Update reads what happened in the folder since the last call; Finished judges one file.
// Without inotify (no more instances or watches allowed) or for a folder that cannot be watched,
// only the quiet period and the locks decide; Update journals that once, and once when the folder
// is watched again. One thread at a time.
class TDropWatch {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // What is "sharing", as in the start line "Folder sharing = ...". Folder ends in "/".
  TDropWatch(
      std::string What, std::string Folder, std::chrono::milliseconds QuietPeriod,
      Clock Now = [] { return std::chrono::steady_clock::now(); });
  ~TDropWatch();
  TDropWatch(const TDropWatch&) = delete;
  TDropWatch& operator=(const TDropWatch&) = delete;

  // A zip that stays open this long without any change is journaled once (it is still not
  // taken): its writer may hang, or inotify, which folds alike events that follow each other,
  // may have shown two closes as one.
  static constexpr std::chrono::minutes kLongOpen{10};

  // Watches the folder (anew when it was removed, replaced or unmounted meanwhile) and reads the
  // events that came since the last call. At the head of every pass, before Finished. Log gets
  // the lines of this pass, of Finished's as well.
  void Update(const std::function<void(const std::string& Msg, bool Always)>& Log);
  // True when the file Name of the folder is a regular file that may be taken now.
  bool Finished(const std::string& Name);

 private:
  struct File;
  struct State;
  void Read();
  void ForgetAll();
  File& Seen(const std::string& Name);

  std::string what_;
  std::string folder_;
  std::chrono::milliseconds quiet_;
  Clock now_;
  std::function<void(const std::string& Msg, bool Always)> log_;
  std::unique_ptr<State> state_;
};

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
// file is finished is still decided by the pass (TDropWatch, CanOpenExclusive). Without inotify (no
// more instances or watches allowed), or for a folder that cannot be watched (missing, unreadable),
// a wait simply lasts its whole limit. One thread at a time.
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
  std::unique_ptr<posix::StopSignal> stop_;  // none when no eventfd could be had
};

}  // namespace zelk
