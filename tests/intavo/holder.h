// Another process that holds a file in some way (open for writing, locked, ...) until the test
// lets it go.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelk::test {

enum class Hold {
  Write,          // open for writing, part of the file written
  ReadWrite,      // open for reading and writing
  Read,           // open for reading only, no lock
  FlockRead,      // open for reading, exclusive flock
  FcntlReadLock,  // open for reading, a record read lock on the whole file
};

class FileHolder {
 public:
  // Returns once the other process holds the file. Raises std::runtime_error when it cannot.
  FileHolder(const std::string& path, Hold how);
  ~FileHolder();  // lets go (the writer writes its last bytes first) and waits for the process
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Lets go now: the writer writes its last bytes and closes; returns when the process has ended.
  void Release();

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

}  // namespace zelk::test
