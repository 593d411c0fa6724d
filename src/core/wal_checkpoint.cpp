#include "core/wal_checkpoint.h"

#include <atomic>

namespace lunaro {

namespace {

std::atomic<int> g_deferrals{0};
std::atomic<bool> g_due{false};

int on_commit(void*, sqlite3* db, const char* name, int pages) {
    if (pages < kWalCheckpointPages) return SQLITE_OK;
    if (g_deferrals.load() > 0) {
        g_due.store(true);
        return SQLITE_OK;
    }
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    g_due.store(rc != SQLITE_OK || copied < log);
    return SQLITE_OK;  // as SQLite's own: a checkpoint that could not finish fails no commit
}

}  // namespace

void install_wal_checkpoint_hook(Db& db) { sqlite3_wal_hook(db.handle(), on_commit, nullptr); }

bool wal_checkpoint_due() { return g_due.load(); }

WalCheckpointDeferral::WalCheckpointDeferral() { g_deferrals.fetch_add(1); }
WalCheckpointDeferral::~WalCheckpointDeferral() { g_deferrals.fetch_sub(1); }

WalCheckpointer::WalCheckpointer(const std::string& path) {
    if (path.empty()) return;
    auto db = Db::open(path);
    // A connection finds the log only once it has read the database: before, a checkpoint does
    // nothing.
    if (db.ok() && db->exec("SELECT COUNT(*) FROM sqlite_master").ok()) db_ = std::move(*db);
}

Status WalCheckpointer::checkpoint_if_due() {
    if (!db_ || !g_due.load()) return {};
    std::unique_lock<std::mutex> lock(mu_, std::try_to_lock);
    if (!lock) return {};
    int log = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return sqlite_error(db_.handle(), rc);
    if (rc == SQLITE_OK && log >= 0 && copied >= log) g_due.store(false);
    return {};
}

}  // namespace lunaro
