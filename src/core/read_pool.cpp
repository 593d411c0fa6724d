/*
 * Lends out read connections that are already open, one borrower to a slot. A slot is marked busy
 * under the mutex, used through its Lease without the lock, and freed when the Lease is destroyed.
 * A process-wide counter shows which connections opened before the latest refresh of the
 * statistics; such a slot is opened anew when it is next handed out, not while in use.
 */
#include "core/read_pool.h"

#include <atomic>

#include "core/store/schema.h"

namespace lunaro {

namespace {

std::atomic<uint64_t> g_statistics{0};

}  // namespace

void statistics_refreshed() { g_statistics.fetch_add(1); }

Result<Db> open_read_connection(const std::filesystem::path& path) {
    Db db = LUNARO_TRY(Db::open_read_only(path.string()));
    sqlite3* h = db.handle();
    if (const int busy = sqlite3_busy_timeout(h, kBusyTimeoutMs); busy != SQLITE_OK) return sqlite_error(h, busy);
    // Without WAL a reader would hold the file's shared lock against every commit.
    {
        auto mode = LUNARO_TRY(Stmt::prepare(db, "PRAGMA journal_mode"));
        if (!LUNARO_TRY(mode.step()) || LUNARO_TRY(mode.get_text(0)) != "wal")
            return Error::message("databasen er ikke i WAL-tilstand");
    }
    LUNARO_TRY(db.exec(kReadCachePragma));
    return db;
}

Result<std::shared_ptr<ReadPool>> ReadPool::open(const std::filesystem::path& path, size_t count) {
    std::shared_ptr<ReadPool> pool(new ReadPool(path));
    // Read before the connections open: a refresh in the meantime leaves them an old number, which
    // costs one reopening too many rather than stale statistics.
    const uint64_t statistics = g_statistics.load();
    pool->slots_.resize(count);
    for (auto& slot : pool->slots_) {
        slot.db = LUNARO_TRY(open_read_connection(path));
        slot.statistics = statistics;
    }
    return pool;
}

Result<ReadPool::Lease> ReadPool::hand_out(std::unique_lock<std::mutex>& lock, size_t slot) {
    slots_[slot].busy = true;
    const uint64_t statistics = g_statistics.load();
    if (slots_[slot].statistics == statistics) return Lease(this, slot);
    // Reopened outside the pool's lock: no other thread touches a busy slot.
    lock.unlock();
    auto fresh = open_read_connection(path_);
    lock.lock();
    if (!fresh) {
        // No Lease exists yet to free the slot. It keeps its old connection and number, so the
        // next borrower tries the reopening again.
        slots_[slot].busy = false;
        freed_.notify_one();
        return std::move(fresh).error();
    }
    slots_[slot].db = std::move(*fresh);
    slots_[slot].statistics = statistics;
    return Lease(this, slot);
}

Result<ReadPool::Lease> ReadPool::acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        for (size_t i = 0; i < slots_.size(); ++i)
            if (!slots_[i].busy) return hand_out(lock, i);
        freed_.wait(lock);
    }
}

Result<std::optional<ReadPool::Lease>> ReadPool::try_acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    for (size_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].busy) return std::optional<Lease>(LUNARO_TRY(hand_out(lock, i)));
    return std::optional<Lease>();
}

void ReadPool::give_back(size_t slot) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        slots_[slot].busy = false;
    }
    freed_.notify_one();
}

ReadPool::Lease::~Lease() {
    // Null once moved from, so a slot is given back once. The pointer does not own the pool, which
    // must outlive its leases.
    if (pool_) pool_->give_back(slot_);
}

Db& ReadPool::Lease::operator*() const { return pool_->slots_[slot_].db; }

}  // namespace lunaro
