// The package queue as the package thread sees it: four operations, called in the thread's pass.
// The thread makes its queue through MakePackageQueue (queuefactory.h), so the queue that the
// service runs is chosen in one place and the thread's code stays as it is.
#pragma once

namespace zelk {

class IPackageQueue {
 public:
  virtual ~IPackageQueue() = default;
  // Once, when the package thread starts: removes the extraction folders left by an earlier run.
  virtual void DeleteTempDirs() = 0;
  // At the start of every pass: brings back the zips that a failed run left in "Temp".
  virtual void RestoreFromTemp() = 0;
  // Queues the finished package zips of the import folder.
  virtual void Scan() = 0;
  // Processes the next package; false when none was waiting. Errors leave it (the pass ends).
  [[nodiscard]] virtual bool ProcessNext() = 0;
  // Keeps what must outlast a restart (the newest package loaded per emitent and filial) in the
  // folder Folder (ending in "/"); until then it is kept in memory only.
  virtual void KeepStateIn(const std::string& Folder) { (void)Folder; }
};

}  // namespace zelk
