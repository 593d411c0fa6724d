// The folder a run writes attachment files to and serves them from, held open for the run.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "base/unique_fd.h"

namespace lunaro {

// Every file step goes through `fd` (opened without following a link), so nothing a link put at
// the folder's name leads to is ever written, read or deleted. Its files are written, replaced
// and deleted only under AppState::db, which also guards a reopening of `fd`.
struct AttachmentFolder {
    std::filesystem::path path;
    UniqueFd fd;
    // False where the cache folder could not be used (a link or no folder at its name): this is
    // then a private folder of this run alone, in which nothing is kept from one fetch to the next.
    bool caches = true;
    // Why nothing is cached this run (Danish), told to the user once, with the first attachment
    // delivered.
    std::string notice;
    std::atomic<bool> told{false};
};

}  // namespace lunaro
