// Folders, the second unit of the POSIX file layer: opening a folder to work below it, opening what
// lies below an open folder without following a link and without waiting, making folders, and
// removing files and whole trees. Failures raise FileError (file.h) with the step that failed.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/posix/file.h"

namespace zelk::posix {

// Folders are made with this mode less the umask, as mkdir(1) makes them.
inline constexpr mode_t kFolderMode = 0777;

// Opens the folder Path, to work below it or to hold it open. Raises FileError (Step::Open,
// "Cannot open folder \"<Path>\""; ENOTDIR for anything but a folder).
UniqueFd OpenFolder(const std::string& Path);

// Opens Name below the open folder Folder with the open(2) Flags (and Mode for a file it creates),
// never following a link at the end of Name (ELOOP) and never waiting: with O_DIRECTORY in Flags
// only a folder is opened, otherwise only a regular file, as OpenRegular (a FIFO, a device or a
// socket: EINVAL; a folder: EISDIR). For walks in which a name that went meanwhile or may not be
// looked at is no error but the normal case (the folders of /proc, the entries of an archive as
// they are written): nothing is raised, an invalid descriptor is returned with errno saying why.
UniqueFd TryOpenAt(int Folder, const char* Name, int Flags, mode_t Mode = kFileMode) noexcept;

// Makes the folder Path, one level (the folder above it must be there), with Mode less the umask.
// False when a folder is there already. Raises FileError (Step::MakeFolder, "Cannot create folder
// \"<Path>\""; EEXIST when something other than a folder has the name).
bool MakeFolder(const std::string& Path, mode_t Mode = kFolderMode);

// Makes the folder Path and every folder missing above it, as MakeFolder. True when Path itself
// was made. Raises FileError as MakeFolder, for the folder that could not be made.
bool MakeFolders(const std::string& Path, mode_t Mode = kFolderMode);

// Removes Path, and when it is a folder everything in it first. A link is removed, never followed,
// also one that takes the place of a folder while the tree is removed: each folder is walked
// through a descriptor of its own. False when nothing was there. Raises FileError (Step::Remove,
// "Cannot remove \"<path>\"", with the entry that could not go); what went before it stays gone.
bool RemoveTree(const std::string& Path);

// Removes the file Path where it can: for undoing a file after a failure, when a file that stays
// could be reported no better than the failure itself.
void DiscardFile(const std::string& Path) noexcept;

}  // namespace zelk::posix
