#include "base/posix/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace zelk::posix {

namespace {

[[noreturn]] void Fail(Step step, const std::string& path, const std::string& message,
                       int code = errno) {
  throw FileError(step, code, path, message);
}

[[noreturn]] void FailRemove(const std::string& path, int code = errno) {
  Fail(Step::Remove, path, "Cannot remove \"" + path + "\"", code);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// The names in the open folder Folder (Shown in messages), without "." and "..".
std::vector<std::string> NamesIn(int Folder, const std::string& Shown) {
  // A descriptor of the listing's own: closedir closes it, and Folder stays open.
  UniqueFd copy(::fcntl(Folder, F_DUPFD_CLOEXEC, 0));
  if (!copy) FailRemove(Shown);
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.Get()));
  if (!dir) FailRemove(Shown);
  copy.Release();
  ::rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) FailRemove(Shown);
      return names;
    }
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
}

// Removes everything in the open folder Folder (Shown in messages). The names are read first and
// removed after, so that the folder is not changed while it is read.
void EmptyFolder(int Folder, const std::string& Shown) {
  for (const std::string& name : NamesIn(Folder, Shown)) {
    const std::string shown = Shown + "/" + name;
    if (::unlinkat(Folder, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) FailRemove(shown);
    // A folder: emptied through a descriptor of its own, so that a link put in its place is
    // refused, not followed.
    const UniqueFd below(TryOpenAt(Folder, name.c_str(), O_RDONLY | O_DIRECTORY));
    if (!below) {
      if (errno == ENOENT) continue;
      FailRemove(shown);
    }
    EmptyFolder(below.Get(), shown);
    if (::unlinkat(Folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) FailRemove(shown);
  }
}

}  // namespace

UniqueFd OpenFolder(const std::string& Path) {
  UniqueFd fd(::open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) Fail(Step::Open, Path, "Cannot open folder \"" + Path + "\"");
  return fd;
}

UniqueFd TryOpenAt(int Folder, const char* Name, int Flags, mode_t Mode) noexcept {
  // The open of a folder refuses anything else before it could wait. For a file, as OpenRegular:
  // O_NONBLOCK keeps the open of a FIFO or a device from waiting, and whatever is no regular file
  // is refused before a byte moves.
  const bool folder = (Flags & O_DIRECTORY) != 0;
  UniqueFd fd(::openat(
      Folder, Name, Flags | O_NOFOLLOW | O_CLOEXEC | (folder ? 0 : O_NONBLOCK | O_NOCTTY), Mode));
  if (!fd) {
    if (errno == ENXIO) errno = EINVAL;  // a FIFO without a reader opened for writing
    return fd;
  }
  if (folder) return fd;
  struct stat st {};
  int refused = 0;
  if (::fstat(fd.Get(), &st) != 0) {
    refused = errno;
  } else if (!S_ISREG(st.st_mode)) {
    refused = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  } else {
    const int flags = ::fcntl(fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) refused = errno;
  }
  if (refused != 0) {
    fd.Reset();
    errno = refused;
  }
  return fd;
}

bool MakeFolder(const std::string& Path, mode_t Mode) {
  if (::mkdir(Path.c_str(), Mode) == 0) return true;
  const int code = errno;
  if (code == EEXIST && IsFolder(Path)) return false;
  Fail(Step::MakeFolder, Path, "Cannot create folder \"" + Path + "\"", code);
}

bool MakeFolders(const std::string& Path, mode_t Mode) {
  const std::string path = WithoutTrailingSlashes(Path);
  if (::mkdir(path.c_str(), Mode) == 0) return true;
  int code = errno;
  const std::size_t slash = path.find_last_of('/');
  // The folder above is missing too (and is no root): made first, then this one again.
  if (code == ENOENT && slash != std::string::npos && path.find_first_not_of('/') < slash) {
    MakeFolders(path.substr(0, slash), Mode);
    if (::mkdir(path.c_str(), Mode) == 0) return true;
    code = errno;
  }
  if (code == EEXIST && IsFolder(path)) return false;
  Fail(Step::MakeFolder, path, "Cannot create folder \"" + path + "\"", code);
}

bool RemoveTree(const std::string& Path) {
  // A slash at the end would make the system follow a link there.
  const std::string path = WithoutTrailingSlashes(Path);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno != EISDIR) FailRemove(path);
  {
    const UniqueFd folder(TryOpenAt(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY));
    if (!folder) {
      if (errno == ENOENT) return false;
      FailRemove(path);
    }
    EmptyFolder(folder.Get(), path);
  }
  if (::rmdir(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  FailRemove(path);
}

void DiscardFile(const std::string& Path) noexcept {
  ::unlink(Path.c_str());
}

}  // namespace zelk::posix
