// The package zips of the export folder: the names they are made under, and the moves and
// clean-ups of the files there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelk {

inline constexpr char kPackageZipPrefix[] = "ZelkWebExport_";

// The 7-character code of an emitent and branch in package names: Emitent padded on the left to
// 5 characters and Branch to 2, every blank (padding or inside a value) turned into "0"; longer
// values are kept whole (12345, 7 -> "1234507"; 1234567, 7 -> "123456707").
std::string MakeEmitentCode(const std::string& Emitent, const std::string& Branch);

// The emitent code that a package zip's name was made from: the whole code between
// kPackageZipPrefix and "0001_" + time stamp; empty when the name is not one of a package.
std::string EmitentCodeOfZip(const std::string& FileName);

// Deletes every regular file of the mask's folder whose name matches the mask's last part ("*" and
// "?" as wildcards; hidden files, whose names begin with ".", are not matched by a wildcard).
// A file that cannot be deleted is skipped without a message; nothing happens when none matches.
void DeleteFiles(const std::string& Mask);

// The last part of a path.
std::string FileNameOf(const std::string& Path);

// Moves a sent zip into the folder Back (made when missing), never over a file there: a name that
// is taken gets "_2", "_3"... before its ".zip". 0, or the system's error code; Placed := the
// path it got.
int MoveToBack(const std::string& Path, const std::string& Back, std::string& Placed);

// Size of a regular file; none when it is not there.
std::optional<std::uintmax_t> SizeOf(const std::string& Path);

}  // namespace zelk
