/*
 * Wraps SQLite's C handles in owners that release them, and turns failure codes into Error values.
 * A statement is prepared on a Db, bound, then stepped; while step answers true, the getters read
 * the current row and refuse an unexpected column type instead of letting SQLite convert it. A
 * Transaction spans the statements run on its Db and is rolled back on destruction unless commit
 * succeeded.
 */
#include "core/sqlite.h"

namespace lunaro {

Error sqlite_error(sqlite3* db, int rc) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Falls back to the general text for the code, so that an Error is not left without words.
    if (msg.empty()) msg = sqlite3_errstr(rc);
    return Error::sqlite(rc, std::move(msg));
}

Db& Db::operator=(Db&& o) noexcept {
    if (this != &o) {
        if (db_) sqlite3_close_v2(db_);
        db_ = o.db_;
        o.db_ = nullptr;
    }
    return *this;
}

Db::~Db() {
    // sqlite3_close_v2 puts off the real closing while statements remain, so a Stmt that outlives
    // its Db can still be finalized.
    if (db_) sqlite3_close_v2(db_);
}

namespace {

// Before SQLite's first use in the process: its memory statistics take one global mutex for
// every allocation (and this build has no lookaside, so every small one), which serialises
// connections read on threads of their own. Nothing here reads those statistics. Refused,
// harmlessly, when another library of the process started SQLite first.
void configure_sqlite() {
    // A local static is initialised once, even when several threads open their first connection
    // together.
    static const bool configured = [] {
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

Result<Db> open_with(const std::string& path, int flags) {
    configure_sqlite();
    sqlite3* h = nullptr;
    // NOMUTEX leaves out the connection's own lock: it and its statements may be used by one
    // thread at a time. With URI, a path that begins with "file:" is read as a URI.
    int rc = sqlite3_open_v2(path.c_str(), &h, flags | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle. Its message is copied out before the handle
        // is closed.
        Error e = sqlite_error(h, rc);
        sqlite3_close_v2(h);
        return e;
    }
    sqlite3_extended_result_codes(h, 1);
    return Db(h);
}

}  // namespace

Result<Db> Db::open(const std::string& path) { return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

Result<Db> Db::open_read_only(const std::string& path) { return open_with(path, SQLITE_OPEN_READONLY); }

Status Db::exec(std::string_view sql) {
    // sqlite3_exec needs a terminated string, which a view does not promise. The text may hold
    // several statements; the first failure stops the rest, but does not by itself undo those
    // already done.
    std::string s(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return Error::sqlite(sqlite3_extended_errcode(db_), std::move(msg));
    }
    return {};
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
    if (this != &o) {
        if (st_) sqlite3_finalize(st_);
        st_ = o.st_;
        db_ = o.db_;
        o.st_ = nullptr;
    }
    return *this;
}

Stmt::~Stmt() {
    if (st_) sqlite3_finalize(st_);
}

Result<Stmt> Stmt::prepare(Db& db, std::string_view sql) {
    Stmt s;
    // The raw handle is kept, not the Db's address, so the Db may be moved while the statement
    // lives.
    s.db_ = db.handle();
    // Only the first statement in the text is compiled.
    int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &s.st_, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db.handle(), rc);
    return s;
}

static Status check(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    return {};
}

Status Stmt::bind(int idx, int64_t v) { return check(db_, sqlite3_bind_int64(st_, idx, v)); }
Status Stmt::bind(int idx, double v) { return check(db_, sqlite3_bind_double(st_, idx, v)); }
Status Stmt::bind(int idx, std::string_view v) {
    // Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes SQLite copy the bytes, so
    // the caller's buffer may go once this returns.
    return check(db_, sqlite3_bind_text64(st_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Status Stmt::bind_blob(int idx, const void* data, size_t n) {
    // SQLite binds a null pointer as NULL. With n zero, a non-null address gives an empty blob
    // instead, whatever data is.
    return check(db_, sqlite3_bind_blob64(st_, idx, n ? data : "", n, SQLITE_TRANSIENT));
}
Status Stmt::bind_null(int idx) { return check(db_, sqlite3_bind_null(st_, idx)); }

Result<bool> Stmt::step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return sqlite_error(db_, rc);
}

Status Stmt::run() {
    for (;;) {
        // Rows are stepped past and dropped, so a statement that returns some still runs to its
        // end.
        auto r = step();
        if (!r) return std::move(r).error();
        if (!*r) return {};
    }
}

Status Stmt::reset() {
    // The result repeats the failure of the last step, already reported there, and is dropped.
    // Resetting keeps the bindings; they are cleared separately, so a parameter not bound again is
    // NULL.
    sqlite3_reset(st_);
    return check(db_, sqlite3_clear_bindings(st_));
}

std::string Stmt::column_name(int col) const {
    const char* n = sqlite3_column_name(st_, col);
    return n ? n : std::to_string(col);
}

static const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

Error Stmt::column_type_error(int col, const char* wanted) const {
    return Error::sqlite(SQLITE_MISMATCH, "ugyldig kolonnetype i kolonne " + std::to_string(col) + " (" +
                                              column_name(col) + "): " + type_name(sqlite3_column_type(st_, col)) +
                                              ", forventede " + wanted);
}

Result<int64_t> Stmt::get_i64(int col) const {
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return column_type_error(col, "INTEGER");
    return static_cast<int64_t>(sqlite3_column_int64(st_, col));
}

Result<double> Stmt::get_f64(int col) const {
    int t = sqlite3_column_type(st_, col);
    // An INTEGER is accepted too: a stored 3 reads as 3.0. Text and NULL are refused.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return column_type_error(col, "REAL");
    return sqlite3_column_double(st_, col);
}

Result<std::string> Stmt::get_text(int col) const {
    if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return column_type_error(col, "TEXT");
    const unsigned char* p = sqlite3_column_text(st_, col);
    // Asked after sqlite3_column_text, so it counts the bytes of the UTF-8 text just fetched. With
    // the length given, a NUL inside does not cut the string short.
    int n = sqlite3_column_bytes(st_, col);
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

Result<std::vector<uint8_t>> Stmt::get_blob(int col) const {
    int t = sqlite3_column_type(st_, col);
    if (t != SQLITE_BLOB) return column_type_error(col, "BLOB");
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st_, col));
    int n = sqlite3_column_bytes(st_, col);
    // For an empty blob SQLite returns a null pointer and length 0, which makes an empty vector.
    return std::vector<uint8_t>(p, p + n);
}

Result<std::optional<int64_t>> Stmt::get_opt_i64(int col) const {
    // Only NULL becomes an empty optional; another wrong type is still an error.
    if (is_null(col)) return std::optional<int64_t>{};
    auto v = get_i64(col);
    if (!v) return std::move(v).error();
    return std::optional<int64_t>(*v);
}

Result<std::optional<std::string>> Stmt::get_opt_text(int col) const {
    if (is_null(col)) return std::optional<std::string>{};
    auto v = get_text(col);
    if (!v) return std::move(v).error();
    return std::optional<std::string>(std::move(v).value());
}

Result<Transaction> Transaction::begin(Db& db, bool immediate) {
    // IMMEDIATE takes the write lock now, so a busy database fails here. A plain BEGIN puts off
    // locking, and a later write may be the one to fail.
    auto st = db.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!st) return std::move(st).error();
    // Keeps the Db's address: the Db must stay in place until the transaction ends.
    return Transaction(&db);
}

Transaction::~Transaction() {
    // The result is ignored: after some errors SQLite has already rolled back, and ROLLBACK then
    // merely fails.
    if (db_) sqlite3_exec(db_->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
    Db* db = db_;
    auto st = db->exec("COMMIT");
    if (st) db_ = nullptr;  // a failed COMMIT leaves the transaction open: the destructor rolls it back
    return st;
}

std::string sql_placeholders(size_t n) {
    std::string s;
    // 3 gives "?,?,?" and 0 gives "?", so a list in SQL is not left empty. Left unbound, that one
    // is NULL, and IN (NULL) matches no row.
    if (n == 0) n = 1;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += '?';
    }
    return s;
}

}  // namespace lunaro
