// Read-only connections to the mail database, so that a read never waits behind a writer's lock:
// in WAL mode a reader sees the last commit while a synchronisation stores its next chunk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

inline constexpr size_t kReadConnections = 5;  // a search's four parts and one list beside it
// Lists read whole rows with their bodies' overflow pages: the pages of a first page of
// conversations (some 2,000) stay cached between calls; SQLite's default keeps about 500.
inline constexpr const char* kReadCachePragma = "PRAGMA cache_size = -16384";

// Statistics written by ANALYZE are loaded by the connection that ran it only; other connections
// keep theirs until they open anew. Bumped after every refresh of the statistics.
void statistics_refreshed();

class ReadPool {
public:
    // Opens `count` read-only connections to the database file; fails when one cannot be opened
    // or the database is not in WAL mode (a read-only connection cannot set it).
    static Result<std::shared_ptr<ReadPool>> open(const std::filesystem::path& path, size_t count);

    class Lease {
    public:
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(o.slot_) { o.pool_ = nullptr; }
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Db& operator*() const;
        Db* operator->() const { return &**this; }

    private:
        friend class ReadPool;
        Lease(ReadPool* pool, size_t slot) : pool_(pool), slot_(slot) {}
        ReadPool* pool_;
        size_t slot_;
    };

    // Waits for a free connection.
    Result<Lease> acquire();
    // A free connection, or none at once.
    Result<std::optional<Lease>> try_acquire();
    size_t size() const { return slots_.size(); }

private:
    struct Slot {
        Db db;
        uint64_t statistics = 0;
        bool busy = false;
    };
    explicit ReadPool(std::filesystem::path path) : path_(std::move(path)) {}
    Result<Lease> hand_out(std::unique_lock<std::mutex>& lock, size_t slot);
    void give_back(size_t slot);

    std::filesystem::path path_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<Slot> slots_;
};

// Opens a read-only connection as the pool's are: busy timeout set, WAL mode checked.
Result<Db> open_read_connection(const std::filesystem::path& path);

}  // namespace lunaro
