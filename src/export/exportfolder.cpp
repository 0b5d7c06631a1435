/*
 * Names, checks and moves the package zips of the export folder using POSIX calls. MakeEmitentCode
 * builds the emitent part of a package name, and EmitentCodeOfZip reads it back out of a zip's
 * name. DeleteFiles clears files by a shell-style mask. MoveToBack places a mailed zip in Back
 * under a free name and returns an errno value rather than raising.
 */
#include "export/exportfolder.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace zelk {

namespace {

// Pads on the left with blanks, then turns every blank into "0", including blanks inside the
// value: "7" at width 2 gives " 7", then "07".
std::string PadWithZeros(const std::string& value, std::size_t width) {
  std::string s = value.size() < width ? std::string(width - value.size(), ' ') + value : value;
  for (auto& c : s)
    if (c == ' ') c = '0';
  return s;
}

}  // namespace

std::string MakeEmitentCode(const std::string& Emitent, const std::string& Branch) {
  return PadWithZeros(Emitent, 5) + PadWithZeros(Branch, 2);
}

std::string EmitentCodeOfZip(const std::string& FileName) {
  // "ZelkWebExport_" + code + "0001_" + time stamp (17 digits, a number after it when the name
  // was taken) + ".zip". The code has no "_": the first one ends it.
  const std::string prefix = kPackageZipPrefix;
  if (FileName.rfind(prefix, 0) != 0) return {};
  const std::string rest = FileName.substr(prefix.size());
  const std::size_t underscore = rest.find('_');
  // The underscore must leave room for "0001" before it. With a 7-character code the underscore
  // sits at index 11 and the code is rest.substr(0, 7).
  if (underscore == std::string::npos || underscore <= 4 ||
      rest.compare(underscore - 4, 4, "0001") != 0) {
    return {};
  }
  const std::size_t stamp = underscore + 1;
  // The 17 stamp digits and the four characters of ".zip" must fit after the underscore; the
  // suffix itself is not compared.
  if (rest.size() < stamp + 17 + 4) return {};
  for (std::size_t i = stamp; i < stamp + 17; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return {};
  }
  return rest.substr(0, underscore - 4);
}

void DeleteFiles(const std::string& Mask) {
  namespace fs = std::filesystem;
  const auto slash = Mask.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "./" : Mask.substr(0, slash + 1);
  const std::string pattern = slash == std::string::npos ? Mask : Mask.substr(slash + 1);
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be opened, or an error while iterating, ends the loop without a message.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
    const std::string path = folder + name;
    struct stat st;
    // lstat is used, not stat: a symbolic link is not a regular file here, so a link that matches
    // the mask is left alone, and so is its target.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(path.c_str());  // one that cannot go stays, without a message
  }
}

std::string FileNameOf(const std::string& Path) {
  const auto slash = Path.find_last_of('/');
  return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

int MoveToBack(const std::string& Path, const std::string& Back, std::string& Placed) {
  (void)::mkdir(Back.c_str(), 0755);
  const std::string name = FileNameOf(Path);
  // The last four characters are split off as the type only for names longer than four: "a.zip"
  // gives "a" and ".zip", while "x.gz" stays whole with an empty type.
  const std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
  const std::string type = name.size() > 4 ? name.substr(name.size() - 4) : "";
  // Tries the name itself, then stem_2 up to stem_999 before the type; with all of them taken the
  // move returns EEXIST.
  for (int n = 1; n < 1000; ++n) {
    const std::string target = Back + "/" + (n == 1 ? name : stem + "_" + std::to_string(n) + type);
    // RENAME_NOREPLACE checks and moves in one step, so a file already at the target is never
    // overwritten; its EEXIST moves on to the next number.
    if (::renameat2(AT_FDCWD, Path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      Placed = target;
      return 0;
    }
    if (errno == EEXIST) continue;
    // EINVAL or ENOSYS means the flag is not supported there; any other error ends the move with
    // that code.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the no-replace rename: the name is looked at first.
    struct stat st {};
    // A name that lstat finds taken is skipped, as EEXIST is above.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(Path.c_str(), target.c_str()) != 0) return errno;
    Placed = target;
    return 0;
  }
  return EEXIST;
}

std::optional<std::uintmax_t> SizeOf(const std::string& Path) {
  struct stat st {};
  // stat follows links; a directory or other non-regular entry counts as absent.
  if (::stat(Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(st.st_size);
}

}  // namespace zelk
