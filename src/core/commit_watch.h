// Whether any commit on the application's writing connections could have changed what a new read
// transaction sees between two moments. SQLite here has no shared snapshots, so a read spread over
// several connections starts one read transaction on each and checks that no commit fell between
// the first start and the last.
#pragma once

#include <cstdint>
#include <optional>

#include "core/sqlite.h"

namespace lunaro {

// Counts the commits of a connection that writes: one begun when SQLite is about to commit, one
// ended when the statement that committed (or failed to) is done. Installed by apply_pragmas.
void install_commit_watch(Db& db);

// A moment at which no watched commit was under way.
struct CommitMark {
    uint64_t begun = 0;
};
// None while a watched commit is under way.
std::optional<CommitMark> commit_mark();
// True when no watched commit began since `mark`: every read transaction started since then
// sees the same state of the database.
bool no_commit_since(const CommitMark& mark);

}  // namespace lunaro
