// One program per data folder: two programs on one database would both answer the page, both
// synchronise in the background and both replay the same queued mail actions.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lunaro {

// The file in the data folder that earlier versions lock to mark the folder as in use.
inline constexpr char kDataFolderLockName[] = "lunaro.lock";

struct DataFolderLock {
    enum class State {
        Taken,          // held until the process ends
        HeldElsewhere,  // another program holds it
        NoLocks,        // the file system keeps no locks: the program can only run unguarded
        NoFolder,       // the data folder could not be made: start-up fails on it by itself
        ReadOnly,       // the folder cannot be written: the program could not keep its mail there
    };
    State state = State::Taken;
    std::string reason;   // NoLocks: what the file system answered; ReadOnly: what is wrong, in Danish
    std::string advice;   // ReadOnly: what the user can do, in Danish
    std::string warning;  // Taken: a diagnostic line for standard error, or empty
};

// Takes the lock of `data_dir` for the rest of this process's life: an flock on the folder itself
// (its real path opened without following a link), which the kernel lets go when the process
// ends in any way, so no stale lock is ever left, and which no deleted, replaced or unreadable
// file in the folder can give away. The file lunaro.lock is locked beside it where it can be
// (made 0600 where missing), for an earlier version that locks only that file; that the file
// cannot be used does not stop the start. Only where the file system cannot lock the folder
// does the file decide alone, as it did before.
// A missing data folder is made (0700) first; in a folder that exists nothing else is changed.
// An error: with the file deciding, the lock file cannot be opened or is no regular file, so the
// start must not go on unguarded; its text says what is wrong and its action what the user can
// do, both in Danish and naming the file.
Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir);

}  // namespace lunaro
