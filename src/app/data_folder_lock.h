// One program per data folder: two programs on one database would both answer the page, both
// synchronise in the background and both replay the same queued mail actions.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lunaro {

// The file in the data folder whose lock marks the folder as in use.
inline constexpr char kDataFolderLockName[] = "lunaro.lock";

struct DataFolderLock {
    enum class State {
        Taken,          // held until the process ends
        HeldElsewhere,  // another program holds it
        NoLocks,        // the file system keeps no locks: the program can only run unguarded
        NoFolder,       // the data folder could not be made: start-up fails on it by itself
    };
    State state = State::Taken;
    std::string reason;  // NoLocks: what the file system answered
};

// Takes the lock of `data_dir` for the rest of this process's life: an flock on the file
// lunaro.lock in it, which the kernel lets go when the process ends in any way, a kill included,
// so no stale lock is ever left. A missing data folder is made (0700) first; in a folder that
// exists nothing is changed, the file is only opened, read-only (made 0600 when missing).
// An error: the lock file cannot be opened or is no regular file (it belongs to another user, a
// folder stands at its name), so the start must not go on unguarded; its text says what is wrong
// and its action what the user can do, both in Danish and naming the file.
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace lunaro
