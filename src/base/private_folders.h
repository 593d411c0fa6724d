// Folders that hold the user's mail, the web view's data or its cache are the user's alone.
#pragma once

#include <filesystem>

namespace lunaro {

// Makes `dir` (and any missing parent) a folder of mode 0700, and takes every permission of
// group and others off it and each folder below it, never following a symbolic link. Folders
// an earlier version made with the usual umask are tightened this way; a failure is a warning
// on standard error, not an error: the program stays usable.
void make_folders_private(const std::filesystem::path& dir);

}  // namespace lunaro
