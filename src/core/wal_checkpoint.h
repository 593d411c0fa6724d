// Checkpoints of the write-ahead log kept out of the application's database lock while a
// synchronisation stores mail. A commit that brings the log to kWalCheckpointPages checkpoints
// it, as SQLite's own automatic checkpoint does, except while a WalCheckpointDeferral lives:
// the commit then leaves the log alone, and the deferral's holder checkpoints it on a
// connection of its own, which needs no lock of ours.
#pragma once

#include <mutex>
#include <string>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

inline constexpr int kWalCheckpointPages = 1000;  // SQLite's default for its own

// Replaces the connection's automatic checkpoint by the one described above.
void install_wal_checkpoint_hook(Db& db);

// Whether the log held kWalCheckpointPages or more at the last commit of a connection with the
// hook, and no checkpoint copied it all since.
bool wal_checkpoint_due();

// While one lives, commits leave the checkpoint to the holder.
class WalCheckpointDeferral {
public:
    WalCheckpointDeferral();
    ~WalCheckpointDeferral();
    WalCheckpointDeferral(const WalCheckpointDeferral&) = delete;
    WalCheckpointDeferral& operator=(const WalCheckpointDeferral&) = delete;
};

// A connection of its own to the database file at `path`, used for checkpoints by one thread
// at a time; checkpoint() does nothing when another thread is at it already.
class WalCheckpointer {
public:
    explicit WalCheckpointer(const std::string& path);
    bool ready() const { return static_cast<bool>(db_); }
    // A passive checkpoint when one is due: copies what no reader still needs, never waits.
    Status checkpoint_if_due();

private:
    std::mutex mu_;
    Db db_;
};

}  // namespace lunaro
