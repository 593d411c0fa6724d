#include "core/store/migrations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

#include "core/read_pool.h"
#include "core/store/schema.h"

namespace lunaro {
namespace {

struct ColumnSpec {
    std::string_view table;
    std::string_view column;
    std::string_view declaration;
};

// SQLite adds a NOT NULL column only with a non-null default, so each NOT NULL entry carries one
// and existing rows read as that value. The array size must follow the list: a larger number would
// leave empty entries, which ensure_columns would turn into broken SQL.
constexpr std::array<ColumnSpec, 29> kColumns = {{
    {"messages", "to_addrs", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "cc_addrs", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "message_id", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "refs", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "seen_dirty", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "seen_revision", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "body_html", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "html_fetched", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "in_reply_to", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "thread_id", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "subject_key", "TEXT NOT NULL DEFAULT ''"},
    {"messages", "subject_is_reply", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "bulk", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "obligation", "INTEGER NOT NULL DEFAULT 0"},
    {"messages", "server_deleted", "INTEGER NOT NULL DEFAULT 0"},
    {"mailboxes", "present", "INTEGER NOT NULL DEFAULT 1"},
    {"mailboxes", "sync_wanted", "INTEGER NOT NULL DEFAULT 0"},
    {"mailboxes", "history_uid", "INTEGER NOT NULL DEFAULT 0"},
    {"mailboxes", "history_done", "INTEGER NOT NULL DEFAULT 0"},
    {"mailboxes", "remote_total", "INTEGER NOT NULL DEFAULT 0"},
    {"accounts", "smtp_host", "TEXT NOT NULL DEFAULT ''"},
    {"accounts", "smtp_port", "INTEGER NOT NULL DEFAULT 465"},
    {"accounts", "sent_mailbox", "TEXT"},
    {"accounts", "signature", "TEXT NOT NULL DEFAULT ''"},
    {"drafts", "bcc_addrs", "TEXT NOT NULL DEFAULT ''"},
    {"expected_arrivals", "uid", "INTEGER"},
    {"expected_arrivals", "fingerprint", "TEXT NOT NULL DEFAULT ''"},
    {"attachment_cache", "sha256", "TEXT NOT NULL DEFAULT ''"},
    {"focus_settings", "quota_wait_until", "INTEGER NOT NULL DEFAULT 0"},
}};

constexpr std::array<std::string_view, 3> kRetiredDraftColumns = {"server_mailbox", "server_uid", "server_message_id"};

// Gives messages a mailbox_id and makes a uid unique per folder. SQLite cannot add a UNIQUE
// constraint to an existing table, so the rows are copied into a new one that takes over the name.
// The subselect finds the folder named in the account's mailbox; without one it yields NULL, and
// the NOT NULL column makes the batch fail. Columns that messages_v2 does not name, such as
// body_html, are not carried over; ensure_columns adds them when it runs afterwards.
constexpr std::string_view kRebuildMessages =
    "DROP TRIGGER IF EXISTS messages_ai;\n"
    "DROP TRIGGER IF EXISTS messages_ad;\n"
    "DROP TRIGGER IF EXISTS messages_au;\n"
    "DROP TABLE IF EXISTS messages_fts;\n"
    "CREATE TABLE messages_v2 (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,\n"
    "    uid INTEGER NOT NULL,\n"
    "    subject TEXT NOT NULL DEFAULT '',\n"
    "    sender_name TEXT NOT NULL DEFAULT '',\n"
    "    sender_addr TEXT NOT NULL DEFAULT '',\n"
    "    date INTEGER,\n"
    "    seen INTEGER NOT NULL DEFAULT 0,\n"
    "    seen_dirty INTEGER NOT NULL DEFAULT 0,\n"
    "    seen_revision INTEGER NOT NULL DEFAULT 0,\n"
    "    has_attachments INTEGER NOT NULL DEFAULT 0,\n"
    "    size INTEGER NOT NULL DEFAULT 0,\n"
    "    body TEXT NOT NULL DEFAULT '',\n"
    "    to_addrs TEXT NOT NULL DEFAULT '',\n"
    "    cc_addrs TEXT NOT NULL DEFAULT '',\n"
    "    message_id TEXT NOT NULL DEFAULT '',\n"
    "    refs TEXT NOT NULL DEFAULT '',\n"
    "    UNIQUE(mailbox_id, uid)\n"
    ");\n"
    "INSERT INTO messages_v2 (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen,\n"
    "    seen_dirty, seen_revision, has_attachments, size, body, to_addrs, cc_addrs, message_id, refs)\n"
    "SELECT m.id, m.account_id,\n"
    "    (SELECT mb.id FROM mailboxes mb JOIN accounts a ON a.id = mb.account_id\n"
    "     WHERE mb.account_id = m.account_id AND mb.name = a.mailbox),\n"
    "    m.uid, m.subject, m.sender_name, m.sender_addr, m.date, m.seen, m.seen_dirty, m.seen_revision,\n"
    "    m.has_attachments, m.size, m.body, m.to_addrs, m.cc_addrs, m.message_id, m.refs\n"
    "FROM messages m;\n"
    "DROP TABLE messages;\n"
    "ALTER TABLE messages_v2 RENAME TO messages;\n"
    "CREATE INDEX idx_messages_date ON messages(account_id, date DESC);\n"
    "CREATE INDEX idx_messages_mailbox_date ON messages(mailbox_id, date DESC);\n";

// The ids are kept; AUTOINCREMENT starts after the highest of them. Copied aside and back, not
// renamed: after an ALTER TABLE ... RENAME the connection's PRAGMA optimize no longer sees how
// far the other tables grew, and the statistics written at close would stay stale.
constexpr std::string_view kRebuildDrafts =
    "CREATE TEMP TABLE drafts_before AS SELECT * FROM drafts;\n"
    "DROP TABLE drafts;\n"
    "CREATE TABLE drafts (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    to_addrs TEXT NOT NULL DEFAULT '',\n"
    "    cc_addrs TEXT NOT NULL DEFAULT '',\n"
    "    bcc_addrs TEXT NOT NULL DEFAULT '',\n"
    "    subject TEXT NOT NULL DEFAULT '',\n"
    "    body TEXT NOT NULL DEFAULT '',\n"
    "    in_reply_to TEXT NOT NULL DEFAULT '',\n"
    "    refs TEXT NOT NULL DEFAULT '',\n"
    "    attachments TEXT NOT NULL DEFAULT '',\n"
    "    updated_at INTEGER NOT NULL DEFAULT 0,\n"
    "    send_state TEXT NOT NULL DEFAULT '',\n"
    "    send_answer TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "INSERT INTO drafts (id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, in_reply_to, refs,\n"
    "    attachments, updated_at)\n"
    "SELECT id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, in_reply_to, refs, attachments, updated_at\n"
    "FROM temp.drafts_before;\n"
    "DROP TABLE temp.drafts_before;\n"
    "CREATE INDEX idx_drafts_account ON drafts(account_id, updated_at DESC);\n";

constexpr std::string_view kFillFts =
    "INSERT INTO messages_fts(rowid, subject, sender_name, sender_addr, body)\n"
    "SELECT id, subject, sender_name, sender_addr, body FROM messages;\n";

// Joins an error with its causes, outermost first: a, caused by b, caused by c, gives "a: b: c".
std::string error_chain_text(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}


// Exists in the sense of "its metadata can be read" (links followed).
bool metadata_readable(const std::filesystem::path& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0;
}

// Anything at all at the path, a dangling link included: never replaced.
bool anything_at(const std::filesystem::path& p) {
    struct stat sb;
    return ::lstat(p.c_str(), &sb) == 0;
}

// The status is ok even when the source could not be deleted, since the data has arrived. An undo
// needs to know the difference: it then deletes the copy and moves nothing.
struct MoveOutcome {
    Status status;
    bool source_left = false;  // a copy was made but the source could not be deleted
};

// Moves without ever replacing an existing target: a no-replace rename, and when that fails for
// any reason but an existing target (another file system, a source folder that may not be
// changed, a busy file), a copy linked into place and then the source deleted.
MoveOutcome move_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to,
                                 RenameNoReplace rename) {
    if (rename(from.c_str(), to.c_str()) == 0) return {};
    const int err = errno;
    if (err == EEXIST) return {io_error_from_errno(err, to.string())};
    Status copied = copy_file_no_replace(from, to);
    if (!copied) return {std::move(copied).error().context(io_error_from_errno(err, from.string()).text)};
    if (::unlink(from.c_str()) != 0) return {Status(), true};
    return {};
}

// Undoes one move of migrate_legacy_database.
Status move_back(const std::filesystem::path& from, const std::filesystem::path& to, bool source_left,
                 RenameNoReplace rename) {
    if (source_left) {
        // The original is still in place; the target is only a copy.
        if (::unlink(to.c_str()) != 0) return io_error_from_errno(errno, to.string());
        return {};
    }
    // The paths change places, because the file now lies at the target. This direction does not
    // replace an existing file either.
    return std::move(move_file_no_replace(to, from, rename).status);
}

// Reads four bytes, highest first: 00 00 10 00 gives 4096. The casts come before the shifts
// because a byte of 0x80 or more, shifted by 24, does not fit in an int.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool read_head(const std::filesystem::path& p, unsigned char* buf, size_t n) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t got = ::pread(fd, buf, n, 0);
    ::close(fd);
    return got == static_cast<ssize_t>(n);
}

// Whether `wal` is a write-ahead log that can belong to the database `db`: a log header with the
// database's page size. (A move cut short between the log and the database leaves exactly this.)
bool wal_fits_database(const std::filesystem::path& wal, const std::filesystem::path& db) {
    unsigned char w[32], d[100];
    if (!read_head(wal, w, sizeof w) || !read_head(db, d, sizeof d)) return false;
    const uint32_t magic = be32(w);
    if ((magic != 0x377f0682 && magic != 0x377f0683) || std::memcmp(d, "SQLite format 3", 16) != 0) return false;
    // The page size is a big-endian 16-bit number, so 10 00 gives 4096. 65536 does not fit, and
    // the file format stores it as 1. The log keeps its page size in 32 bits at offset 8 and needs
    // no such case.
    uint32_t db_page = (uint32_t(d[16]) << 8) | d[17];
    if (db_page == 1) db_page = 65536;
    return be32(w + 8) == db_page;
}

}  // namespace

std::filesystem::path append_path_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::string s = path.native();
    s.append(suffix);
    return std::filesystem::path(std::move(s));
}

// Writes to a temporary file beside the target and gives it the target's name only when it is
// complete and synced. A copy cut short can leave the temporary file behind, but not a
// half-written target. An existing target makes the last step fail and stays as it is.
Status copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return io_error_from_errno(errno, from.string());
    struct stat sb;
    if (::fstat(in, &sb) != 0) {
        int err = errno;
        ::close(in);
        return io_error_from_errno(err, from.string());
    }
    // The temporary file has to be on the target's file system, since neither link nor rename
    // crosses to another. A bare file name has no parent and means the current folder.
    std::filesystem::path parent = to.has_parent_path() ? to.parent_path() : std::filesystem::path(".");
    std::string tmpl = (parent / ("." + to.filename().string() + ".kopi-XXXXXX")).string();
    int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return io_error_from_errno(err, to.string());
    }
    // Cleans up after an error. The caller's errno arrives as a value, so the calls in here cannot
    // change what is reported.
    auto fail = [&](int err, const std::string& what) -> Status {
        ::close(in);
        if (out >= 0) ::close(out);
        ::unlink(tmpl.c_str());
        return io_error_from_errno(err, what);
    };
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno, from.string());
        }
        if (n == 0) break;
        // write may take fewer bytes than asked for: of 65536 bytes, a write of 40000 leaves 25536
        // for the next round.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(errno, to.string());
            }
            done += w;
        }
    }
    // mkostemp creates the file for its owner only, so the source's permission bits are copied
    // over. The sync comes before the naming: otherwise a power cut could leave the target's name
    // on data that never reached the disk.
    if (::fchmod(out, sb.st_mode & 0777) != 0 || ::fsync(out) != 0) return fail(errno, to.string());
    // close can report a late write error, so its result counts. The descriptor is cleared before
    // the test so that fail does not close it a second time.
    int rc = ::close(out);
    out = -1;
    if (rc != 0) return fail(errno, to.string());
    ::close(in);
    in = -1;
    // link fails when the target exists. Where links are not supported, the rename is tried and
    // keeps the same rule. The temporary name is removed afterwards: after a link it is a second
    // name for the file, after a rename it is already gone.
    if (::link(tmpl.c_str(), to.c_str()) != 0 &&
        ::renameat2(AT_FDCWD, tmpl.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return io_error_from_errno(err, to.string());
    }
    ::unlink(tmpl.c_str());
    return {};
}

int rename_no_replace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    // These two errors mean that the file system or the kernel does not support the flag. Any
    // other, EEXIST included, is the final answer and reaches the caller in errno.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // No RENAME_NOREPLACE here: link() never replaces either.
    if (::link(from, to) != 0) return -1;
    ::unlink(from);
    return 0;
}

// Moves the former database and its companion files to db_path. If the log or the database cannot
// be moved, the files already moved are taken back, last one first. Without a former database it
// does nothing and succeeds, so it can be called again after a finished move.
Status migrate_legacy_database(const std::filesystem::path& data_dir_in, const std::filesystem::path& db_path,
                               RenameNoReplace rename) {
    std::filesystem::path data_dir = data_dir_in;
    // A path ending in a slash has no filename, and its parent is the same folder without the
    // slash: /a/b/ becomes /a/b. Without this step the second candidate would be looked for inside
    // data_dir and not beside it.
    if (!data_dir.has_filename() && data_dir.has_parent_path()) data_dir = data_dir.parent_path();

    std::vector<std::filesystem::path> candidates{data_dir / "vemba.db"};
    if (data_dir.has_parent_path() && data_dir.parent_path() != data_dir)
        candidates.push_back(data_dir.parent_path() / LUNARO_LEGACY_APP_ID / "vemba.db");
    // Points into candidates, so that vector must not change from here on. The first match wins:
    // data_dir itself goes before the folder beside it.
    const std::filesystem::path* legacy = nullptr;
    for (const auto& c : candidates) {
        if (metadata_readable(c)) {
            legacy = &c;
            break;
        }
    }
    if (!legacy) return {};

    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);

    struct Moved {
        std::filesystem::path from, to;
        bool source_left;
    };
    std::vector<Moved> moved;
    auto refuse = [&](const std::filesystem::path& target) -> Status {
        std::fprintf(stderr, "Lunaro: %s flyttes ikke, fordi %s findes allerede\n", legacy->c_str(), target.c_str());
        return Error::message("den tidligere database " + legacy->string() + " flyttes ikke, fordi " + target.string() +
                              " findes allerede");
    };
    if (anything_at(db_path)) return refuse(db_path);
    // A log beside no database is either the legacy database's own, left by a move cut short
    // before the database followed it, or something that would be taken for the moved database's
    // log: the first is finished, the second stops the move.
    const auto wal_target = append_path_suffix(db_path, "-wal");
    const auto wal_source = append_path_suffix(*legacy, "-wal");
    if (anything_at(wal_target)) {
        if (anything_at(wal_source) || !wal_fits_database(wal_target, *legacy)) return refuse(wal_target);
        // Counted as moved by this run: the loop finds no source log and skips it, and a later
        // failure still takes this log back to its database.
        moved.push_back({wal_source, wal_target, false});
    }

    // The companions first, so the database never appears without its write-ahead log.
    for (std::string_view suffix : {"-wal", "-shm", ""}) {
        auto source = append_path_suffix(*legacy, suffix);
        if (!metadata_readable(source)) continue;
        auto target = append_path_suffix(db_path, suffix);
        // SQLite rebuilds the shared-memory index from the log: a leftover one is no obstacle.
        if (suffix == "-shm" && anything_at(target)) continue;
        MoveOutcome out = move_file_no_replace(source, target, rename);
        if (out.status) {
            moved.push_back({source, target, out.source_left});
            continue;
        }
        // Not worth an undo: the database and its log are enough for SQLite.
        if (suffix == "-shm") continue;
        const std::string why = error_chain_text(out.status.error());
        std::fprintf(stderr, "Lunaro: %s kunne ikke flyttes til %s: %s\n", source.c_str(), target.c_str(), why.c_str());
        for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
            // A failed undo is only printed, and the remaining files are still tried. The caller
            // gets the error of the move that failed.
            Status back = move_back(it->from, it->to, it->source_left, rename);
            if (!back)
                std::fprintf(stderr, "Lunaro: %s kunne ikke flyttes tilbage til %s: %s\n", it->to.c_str(),
                             it->from.c_str(), error_chain_text(back.error()).c_str());
        }
        return std::move(out.status).error().context("den tidligere database " + legacy->string() +
                                                      " kunne ikke flyttes til " + db_path.string());
    }
    return {};
}

Result<bool> has_column(Db& db, std::string_view table, std::string_view column) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "PRAGMA table_info(" + std::string(table) + ")"));
    int name_col = -1;
    for (int i = 0; i < st.column_count(); ++i)
        if (st.column_name(i) == "name") name_col = i;
    bool found = false;
    while (LUNARO_TRY(st.step())) {
        if (name_col < 0) continue;
        if (LUNARO_TRY(st.get_text(name_col)) == column) found = true;
    }
    return found;
}

// Opens no transaction of its own: when one column fails, those added before it stay unless the
// caller rolls back, and the next run skips them.
Status ensure_columns(Db& db) {
    for (const auto& c : kColumns) {
        if (LUNARO_TRY(has_column(db, c.table, c.column))) continue;
        std::string table(c.table), column(c.column);
        LUNARO_TRY_CTX(db.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + std::string(c.declaration) + ";"),
                       "kunne ikke tilføje " + table + "." + column);
    }
    return {};
}

Status set_foreign_keys(Db& db, std::string_view value) {
    return db.exec("PRAGMA foreign_keys = " + std::string(value) + ";");
}

// Gives each account a folder row for its single mailbox and copies the UID state stored on the
// account. OR IGNORE skips a row that would break a unique constraint and leaves the existing one
// as it is.
Status insert_legacy_inbox_rows(Db& db) {
    return db.exec(
        "INSERT OR IGNORE INTO mailboxes (account_id, name, role, selectable, uidvalidity, last_uid) "
        "SELECT id, mailbox, 'inbox', 1, uidvalidity, last_uid FROM accounts;");
}

// Foreign keys are off during the rebuild because DROP TABLE otherwise deletes the rows first,
// which would set off the ON DELETE actions of tables that refer to messages. The lambda keeps a
// failing LUNARO_TRY inside the batch, so the keys are switched on again after a failure too. The
// update trigger is dropped here but not made again; refresh_update_trigger does that.
Status rebuild_messages_for_mailboxes(Db& db) {
    LUNARO_TRY(set_foreign_keys(db, "OFF"));
    // The transaction ends (commit or rollback) before foreign keys go back on: the pragma does
    // nothing inside a transaction.
    Status batch = [&]() -> Status {
        auto tx = LUNARO_TRY(Transaction::begin(db, true));
        LUNARO_TRY(db.exec(kRebuildMessages));
        LUNARO_TRY(db.exec(kCreateMessagesFts));
        LUNARO_TRY(db.exec(kFillFts));
        LUNARO_TRY(db.exec(kCreateInsertTrigger));
        LUNARO_TRY(db.exec(kCreateDeleteTrigger));
        return tx.commit();
    }();
    LUNARO_TRY(set_foreign_keys(db, "ON"));
    if (!batch) return std::move(batch).error().context("kunne ikke migrere beskeder til mappedatamodellen");

    // Yields one row for each reference that points at nothing, which went unchecked while foreign
    // keys were off. The batch is already committed, so an error here reports the broken
    // references and does not undo the rebuild.
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"));
    LUNARO_TRY(st.step());
    int64_t broken = LUNARO_TRY(st.get_i64(0));
    if (broken > 0)
        return Error::message("mappedatamigreringen efterlod " + std::to_string(broken) + " brudte referencer");
    return {};
}

Status refresh_update_trigger(Db& db) {
    std::string batch(kDropUpdateTrigger);
    batch += "\n";
    batch += kCreateUpdateTrigger;
    return db.exec(batch).context("kunne ikke opdatere søgeindeksets trigger");
}

// Columns already gone are skipped, so the call can be repeated after a failure halfway.
Status drop_draft_server_columns(Db& db) {
    for (std::string_view c : kRetiredDraftColumns) {
        if (!LUNARO_TRY(has_column(db, "drafts", c))) continue;
        std::string column(c);
        LUNARO_TRY_CTX(db.exec("ALTER TABLE drafts DROP COLUMN " + column + ";"), "kunne ikke fjerne drafts." + column);
    }
    return {};
}

Status create_message_indexes(Db& db) {
    LUNARO_TRY(db.exec(kIndexMessagesMailboxDate));
    LUNARO_TRY(db.exec(kIndexMessagesThread));
    return db.exec(kIndexMessagesSubjectKey);
}


// The steps must stand in ascending order of number. A database that has passed a step does not
// run it again, so a later change needs a new step with a higher number at the end. A step has
// either statements, which run in one transaction, or a resumable function that commits in parts.
const std::vector<NumberedStep>& numbered_steps() {
    static const std::vector<NumberedStep> steps = {
        {1,
         "indeks til mapper, lister og samtaler",
         {kIndexMessagesMailboxSeen, kIndexMessagesMailboxTime, kIndexMessagesMailboxThread,
          // Statistics for the new indexes at once: a table with statistics for only some of
          // its indexes can lead the planner to the wrong one. A whole ANALYZE (0.2 s at
          // 100,000 messages): sampled counts put every folder at about 1,000 rows, and the
          // planner then walks a whole folder to save the sort of one page's messages.
          "ANALYZE messages;"}},
        // Whole statistics where the first form of step 1 left sampled ones.
        {2, "statistik for beskeder", {"ANALYZE messages;"}},
        // About 45 s at 100,000 messages: too long for one transaction that a closed window
        // would throw away.
        {3, "søgeindeks med præfikser", {},
         [](Db& db, int64_t number, const std::function<void(const std::string&)>& part) {
             return rebuild_search_index(db, number, part);
         }},
        // The folder-count index of step 1 read every row for the server's deletion flag.
        {4,
         "indeks til mappetal og samtalelister",
         {kIndexMessagesMailboxUnread, kIndexMessagesMailboxNewest, "DROP INDEX IF EXISTS idx_messages_mailbox_seen;",
          "ANALYZE messages;"}},
        // A draft's id is never given out again (a send still under way, a page still showing
        // it, know the draft by it), and its send is written down before the mail leaves.
        {5, "kladder med faste numre og afsendelser", {kRebuildDrafts}},
    };
    return steps;
}

namespace {

// SQLite starts a database at version 0, so one without numbered steps behind it begins with step
// 1.
Result<int64_t> user_version(Db& db) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "PRAGMA user_version"));
    if (!LUNARO_TRY(st.step())) return int64_t{0};
    return st.get_i64(0);
}

std::string elapsed_text(std::chrono::steady_clock::time_point since) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
    return std::to_string(ms) + " ms";
}

}  // namespace

// Runs the steps above the stored version, in order, and stops at the first failure. At version 2,
// steps 3, 4 and 5 run; if 4 fails, the version stays at 3 and the next run begins with 4.
Status run_numbered_steps(Db& db, const std::vector<NumberedStep>& steps, const MigrationProgress& progress) {
    const MigrationProgress say = progress ? progress : [](const std::string& line) {
        std::fprintf(stderr, "Lunaro: %s\n", line.c_str());
    };
    const int64_t at = LUNARO_TRY(user_version(db));
    for (const auto& step : steps) {
        if (step.number <= at) continue;
        const std::string name = "trin " + std::to_string(step.number) + " (" + std::string(step.what) + ")";
        const std::string failed = "kunne ikke opdatere databasen, " + name;
        const auto t0 = std::chrono::steady_clock::now();
        // A resumable step handles its own transactions and must set user_version itself, as
        // rebuild_search_index does in its last one.
        if (step.resumable) {
            const auto part = [&](const std::string& how_far) {
                say("databasen opdateres, " + name + ": " + how_far + ", " + elapsed_text(t0));
            };
            LUNARO_TRY_CTX(step.resumable(db, step.number, part), failed);
            say("databasen opdateret, " + name + ": færdig efter " + elapsed_text(t0));
            continue;
        }
        // Immediate, so the write lock is taken before the first statement and not in the middle
        // of the step. An early return destroys tx, which rolls the step back.
        auto tx = LUNARO_TRY(Transaction::begin(db, true));
        for (size_t i = 0; i < step.statements.size(); ++i) {
            say("databasen opdateres, " + name + ": " + std::to_string(i + 1) + " af " + std::to_string(step.statements.size()) + ", " +
                elapsed_text(t0));
            LUNARO_TRY_CTX(db.exec(step.statements[i]), failed);
        }
        // Written in the step's own transaction, so the version and the changes are stored
        // together or not at all.
        LUNARO_TRY_CTX(db.exec("PRAGMA user_version = " + std::to_string(step.number) + ";"), failed);
        LUNARO_TRY_CTX(tx.commit(), failed);
        say("databasen opdateret, " + name + ": færdig efter " + elapsed_text(t0));
    }
    return {};
}

// Builds the search index anew in chunks, each committed on its own. The table search_index_fill
// marks an unfinished run and holds the id where the next chunk starts, so a run cut short goes on
// after its last committed chunk. chunk must be at least 1.
Status rebuild_search_index(Db& db, int64_t number, const std::function<void(const std::string& part)>& part,
                            int64_t chunk) {
    auto marked = LUNARO_TRY(Stmt::prepare(db, "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'search_index_fill')"));
    const bool resuming = LUNARO_TRY(marked.step()) && LUNARO_TRY(marked.get_i64(0)) != 0;
    marked = Stmt();
    if (!resuming) {
        // The triggers name the index and so keep feeding the new one.
        auto tx = LUNARO_TRY(Transaction::begin(db, true));
        // The new index and its marker are committed together. A marker stored before the new
        // index would make the next run go on filling the old one.
        LUNARO_TRY(db.exec("DROP TABLE IF EXISTS messages_fts;"));
        LUNARO_TRY(db.exec(kCreateMessagesFtsWithPrefixes));
        // The smallest 64-bit integer, so the first chunk leaves out no id, negative ones
        // included.
        LUNARO_TRY(db.exec("CREATE TABLE search_index_fill (next_id INTEGER NOT NULL);\n"
                           "INSERT INTO search_index_fill VALUES (-9223372036854775807 - 1);"));
        LUNARO_TRY(tx.commit());
    }
    // Messages below next_id are already indexed. In a fresh run there are none; after an
    // interruption the progress goes on from the earlier count.
    auto count = LUNARO_TRY(Stmt::prepare(db, "SELECT COUNT(*), COUNT(*) FILTER (WHERE id < (SELECT next_id FROM search_index_fill)) FROM messages"));
    LUNARO_TRY(count.step());
    const int64_t total = LUNARO_TRY(count.get_i64(0));
    int64_t done = LUNARO_TRY(count.get_i64(1));
    count = Stmt();
    auto next = LUNARO_TRY(Stmt::prepare(db, "SELECT next_id FROM search_index_fill"));
    // Finds the end of a chunk by counting rows, so gaps between ids do not make chunks smaller.
    // An aggregate gives one row even over nothing: max is then NULL and the count 0.
    auto last = LUNARO_TRY(Stmt::prepare(db, "SELECT max(id), COUNT(*) FROM (SELECT id FROM messages WHERE id >= ? ORDER BY id LIMIT ?)"));
    auto fill = LUNARO_TRY(Stmt::prepare(db, "INSERT INTO messages_fts(rowid, subject, sender_name, sender_addr, body)\n"
                                              "SELECT id, subject, sender_name, sender_addr, body FROM messages WHERE id BETWEEN ? AND ?"));
    auto mark = LUNARO_TRY(Stmt::prepare(db, "UPDATE search_index_fill SET next_id = ?"));
    // With chunk 2 and ids 1, 2, 5 and 9, the first round fills up to 2 and stores 3, the second
    // fills up to 9 and stores 10, and the third finds no rows and finishes. Without id 9 the
    // second round finds one row and is the last.
    for (;;) {
        auto tx = LUNARO_TRY(Transaction::begin(db, true));
        LUNARO_TRY(next.step());
        const int64_t from = LUNARO_TRY(next.get_i64(0));
        LUNARO_TRY(next.reset());
        LUNARO_TRY(last.bind_all(from, chunk));
        LUNARO_TRY(last.step());
        const auto to = LUNARO_TRY(last.get_opt_i64(0));
        const int64_t rows = LUNARO_TRY(last.get_i64(1));
        // A stepped statement takes no new values until it is reset, and the next round binds this
        // one again.
        LUNARO_TRY(last.reset());
        if (to) {
            LUNARO_TRY(fill.bind_all(from, *to));
            LUNARO_TRY(fill.run());
            LUNARO_TRY(fill.reset());
        }
        // Fewer rows than asked for means the end is reached. A full chunk has at least one row,
        // so the optional holds a value when the second test reads it. That test stops at the
        // largest possible id, where *to + 1 would overflow.
        const bool finished = rows < chunk || *to == std::numeric_limits<int64_t>::max();
        if (finished) {
            next = Stmt();
            last = Stmt();
            fill = Stmt();
            mark = Stmt();
            // The last chunk, the removal of the marker and the new version share one transaction:
            // either the step is done, or the marker is still there and the next run resumes.
            LUNARO_TRY(db.exec("DROP TABLE search_index_fill;\nPRAGMA user_version = " + std::to_string(number) + ";"));
        } else {
            LUNARO_TRY(mark.bind(1, *to + 1));
            LUNARO_TRY(mark.run());
            LUNARO_TRY(mark.reset());
        }
        LUNARO_TRY(tx.commit());
        done += rows;
        part(std::to_string(done) + " af " + std::to_string(total) + " beskeder");
        if (finished) return {};
    }
}

Status refresh_statistics(Db& db) {
    LUNARO_TRY(db.exec("PRAGMA optimize;"));
    statistics_refreshed();
    return {};
}

// Derives the SMTP server from the host: imap.x becomes smtp.x, and a host without "imap." is
// taken over unchanged. Only empty fields are filled, so a server already entered is kept.
Status fill_smtp_hosts(Db& db) {
    return db.exec("UPDATE accounts SET smtp_host = replace(host, 'imap.', 'smtp.') WHERE smtp_host = '';")
        .context("kunne ikke udfylde SMTP-server for eksisterende konti");
}



}  // namespace lunaro
