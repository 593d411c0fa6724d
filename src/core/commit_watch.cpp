#include "core/commit_watch.h"

#include <atomic>

namespace lunaro {

namespace {

std::atomic<uint64_t> g_begun{0};
std::atomic<uint64_t> g_ended{0};
// A connection is used by one thread at a time, and a statement commits and ends on that thread.
thread_local bool t_committing = false;

int on_commit(void*) {
    t_committing = true;
    g_begun.fetch_add(1);
    return 0;
}

// The commit becomes visible to other connections inside the statement that commits, so its end
// is the statement's end, whatever its outcome (a commit that wrote nothing calls no WAL hook).
int on_statement_end(unsigned, void*, void*, void*) {
    if (t_committing) {
        t_committing = false;
        g_ended.fetch_add(1);
    }
    return 0;
}

}  // namespace

void install_commit_watch(Db& db) {
    sqlite3_commit_hook(db.handle(), on_commit, nullptr);
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, on_statement_end, nullptr);
}

std::optional<CommitMark> commit_mark() {
    // Ended before begun: equal counts then mean that no commit was under way when begun was read.
    const uint64_t ended = g_ended.load();
    const uint64_t begun = g_begun.load();
    if (begun != ended) return std::nullopt;
    return CommitMark{begun};
}

bool no_commit_since(const CommitMark& mark) { return g_begun.load() == mark.begun; }

}  // namespace lunaro
