// One program per data folder: two programs on one database would both answer the page, both
// synchronise in the background and both replay the same queued mail actions.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace lunaro {

// The file in the data folder whose lock marks the folder as in use.
inline constexpr char kDataFolderLockName[] = "lunaro.lock";

// Takes the lock of `data_dir` for the rest of this process's life: an flock on the file
// lunaro.lock in it, which the kernel lets go when the process ends in any way, a kill included,
// so no stale lock is ever left. A missing data folder is made (0700) first; in a folder that
// exists nothing is changed, the file is only opened (made 0600 when missing). true: taken;
// false: another program holds it. An error: the lock could not be tried at all (the folder
// cannot be made, a file system without locks).
Result<bool> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace lunaro
