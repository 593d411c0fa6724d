// A thin RAII layer over SQLite: one connection, prepared statements, transactions.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lunaro {

// An SQLite error with the connection's message.
Error sqlite_error(sqlite3* db, int rc);

class Db {
public:
    Db() = default;
    explicit Db(sqlite3* handle) : db_(handle) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Db& operator=(Db&& o) noexcept;
    ~Db();

    // Opens read-write/create with URI names, no SQLite mutex, extended result codes.
    static Result<Db> open(const std::string& path);
    // The same, read-only: never creates the file, and every write fails.
    static Result<Db> open_read_only(const std::string& path);

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }

    // Runs one or more statements without results.
    Status exec(std::string_view sql);
    int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    int64_t changes() const { return sqlite3_changes64(db_); }

private:
    sqlite3* db_ = nullptr;
};

// A prepared statement. Bind indexes are 1-based (?1, ?2, ...), column indexes 0-based.
class Stmt {
public:
    Stmt() = default;
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    Stmt(Stmt&& o) noexcept : st_(o.st_), db_(o.db_) { o.st_ = nullptr; }
    Stmt& operator=(Stmt&& o) noexcept;
    ~Stmt();

    static Result<Stmt> prepare(Db& db, std::string_view sql);

    Status bind(int idx, int64_t v);
    Status bind(int idx, int v) { return bind(idx, static_cast<int64_t>(v)); }
    Status bind(int idx, uint32_t v) { return bind(idx, static_cast<int64_t>(v)); }
    Status bind(int idx, double v);
    Status bind(int idx, bool v) { return bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
    Status bind(int idx, std::string_view v);
    Status bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Status bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    Status bind_blob(int idx, const void* data, size_t n);
    Status bind_null(int idx);
    template <typename T>
    Status bind(int idx, const std::optional<T>& v) {
        if (!v) return bind_null(idx);
        return bind(idx, *v);
    }

    // Binds each argument to ?1, ?2, ... in order.
    template <typename... Args>
    Status bind_all(const Args&... args) {
        int i = 0;
        Status st;
        ((st.ok() ? (void)(st = bind(++i, args)) : (void)0), ...);
        return st;
    }

    // true: a row is ready; false: done.
    Result<bool> step();
    // Steps to completion, for statements without rows.
    Status run();
    Status reset();

    int column_count() const { return sqlite3_column_count(st_); }
    std::string column_name(int col) const;
    bool is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

    // Typed getters: a value of the wrong storage class (or NULL) is an error naming the column.
    Result<int64_t> get_i64(int col) const;
    Result<double> get_f64(int col) const;
    Result<std::string> get_text(int col) const;
    Result<std::vector<uint8_t>> get_blob(int col) const;
    Result<std::optional<int64_t>> get_opt_i64(int col) const;
    Result<std::optional<std::string>> get_opt_text(int col) const;

    sqlite3_stmt* handle() const { return st_; }

private:
    Error column_type_error(int col, const char* wanted) const;
    sqlite3_stmt* st_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A transaction that rolls back unless committed: there is one connection, and a transaction
// left open would break every later write.
class Transaction {
public:
    // BEGIN (deferred) or BEGIN IMMEDIATE.
    static Result<Transaction> begin(Db& db, bool immediate = false);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();

    Status commit();

private:
    explicit Transaction(Db* db) : db_(db) {}
    Db* db_ = nullptr;
};

// "?,?,?" for an IN list of n (at least 1) values.
std::string sql_placeholders(size_t n);

}  // namespace lunaro
