/*
 * Holds the SQL text of the mail store's tables, indexes and full-text search, and opens and sets
 * up the SQLite connections that run it. A connection comes from open_database, takes its settings
 * from apply_pragmas, and create_schema then runs the whole batch on it. The search index stores
 * no message text of its own: it reads `messages` by id, so the triggers on that table must tell
 * it of every change to the indexed columns. The search table and its insert and delete triggers
 * are macros because both the batch and the separate constants are built from them, which keeps
 * the two identical.
 */
#include "core/store/schema.h"

#include "base/unicode.h"
#include "core/commit_watch.h"
#include "core/wal_checkpoint.h"

#include <cerrno>
#include <cstdint>
#include <string>

namespace lunaro {

// WAL mode is stored in the database file, but the other two settings last only as long as the
// connection, so each new connection needs this batch. SQLite leaves foreign keys off by default,
// and the ON DELETE CASCADE clauses of the schema would then do nothing. Run it outside a
// transaction: inside one, foreign_keys is silently ignored and the journal mode cannot change to
// WAL.
const std::string_view kPragmaBatch =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "PRAGMA foreign_keys = ON;\n";

// With content='messages' FTS5 keeps only the terms and fetches column values from `messages` by
// id, so the four column names must exist there under the same names. The tokenizer folds case and
// accents: "Café" is indexed as "cafe", and a search for either finds it.
#define LUNARO_FTS_TABLE                                                                  \
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(\n"                       \
    "    subject, sender_name, sender_addr, body,\n"                                      \
    "    content='messages', content_rowid='id',\n"                                       \
    "    tokenize='unicode61 remove_diacritics 2'\n"                                      \
    ");\n"

// The rowid is the message's id, which is what leads a search hit back to its message.
#define LUNARO_INSERT_TRIGGER                                                             \
    "CREATE TRIGGER IF NOT EXISTS messages_ai AFTER INSERT ON messages BEGIN\n"           \
    "    INSERT INTO messages_fts(rowid, subject, sender_name, sender_addr, body)\n"      \
    "    VALUES (new.id, new.subject, new.sender_name, new.sender_addr, new.body);\n"     \
    "END;\n"

// An external-content index is told to forget a row through the 'delete' command, written into the
// column named after the table. It needs the exact values that were indexed, since the row is
// already gone from `messages`; other values would leave stale terms behind. Cascades from an
// account or folder fire this trigger too, but the implicit delete of INSERT OR REPLACE does so
// only with recursive_triggers on.
#define LUNARO_DELETE_TRIGGER                                                             \
    "CREATE TRIGGER IF NOT EXISTS messages_ad AFTER DELETE ON messages BEGIN\n"           \
    "    INSERT INTO messages_fts(messages_fts, rowid, subject, sender_name, sender_addr, body)\n" \
    "    VALUES ('delete', old.id, old.subject, old.sender_name, old.sender_addr, old.body);\n" \
    "END;\n"

const std::string_view kCreateMessagesFts = LUNARO_FTS_TABLE;
// There is no IF NOT EXISTS here, so the old messages_fts must be dropped first or the statement
// fails. Once this table stands, the batch's own IF NOT EXISTS leaves it alone at later starts. A
// search for "lu*" or "lun*" uses the prefix indexes; "luna*" goes to the ordinary terms.
const std::string_view kCreateMessagesFtsWithPrefixes =
    "CREATE VIRTUAL TABLE messages_fts USING fts5(\n"
    "    subject, sender_name, sender_addr, body,\n"
    "    content='messages', content_rowid='id',\n"
    "    tokenize='unicode61 remove_diacritics 2',\n"
    "    prefix='2 3'\n"
    ");\n";
const std::string_view kCreateInsertTrigger = LUNARO_INSERT_TRIGGER;
const std::string_view kCreateDeleteTrigger = LUNARO_DELETE_TRIGGER;

// IF NOT EXISTS skips a table that is already there, whatever its columns, so a column added here
// reaches existing databases only through a migration. A uid is unique within a folder, not within
// an account. message_ops is keyed by message, so a message has at most one queued operation, and
// deleting the target folder deletes the operation. thread_id is not a foreign key: rows in
// thread_links and focus_items outlive their messages and go only with the account. AUTOINCREMENT
// keeps the id of a deleted draft from being used again.
const std::string_view kSchemaBatch =
    "CREATE TABLE IF NOT EXISTS accounts (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    email TEXT NOT NULL UNIQUE,\n"
    "    host TEXT NOT NULL,\n"
    "    port INTEGER NOT NULL,\n"
    "    mailbox TEXT NOT NULL DEFAULT 'INBOX',\n"
    "    cred_kind TEXT NOT NULL DEFAULT 'app_password',\n"
    "    uidvalidity INTEGER,\n"
    "    last_uid INTEGER NOT NULL DEFAULT 0,\n"
    "    smtp_host TEXT NOT NULL DEFAULT '',\n"
    "    smtp_port INTEGER NOT NULL DEFAULT 465,\n"
    "    sent_mailbox TEXT,\n"
    "    signature TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS mailboxes (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    name TEXT NOT NULL,\n"
    "    role TEXT NOT NULL DEFAULT 'other',\n"
    "    delimiter TEXT,\n"
    "    selectable INTEGER NOT NULL DEFAULT 1,\n"
    "    present INTEGER NOT NULL DEFAULT 1,\n"
    "    sync_wanted INTEGER NOT NULL DEFAULT 0,\n"
    "    uidvalidity INTEGER,\n"
    "    last_uid INTEGER NOT NULL DEFAULT 0,\n"
    "    history_uid INTEGER NOT NULL DEFAULT 0,\n"
    "    history_done INTEGER NOT NULL DEFAULT 0,\n"
    "    remote_total INTEGER NOT NULL DEFAULT 0,\n"
    "    UNIQUE(account_id, name)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS messages (\n"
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
    "    body_html TEXT NOT NULL DEFAULT '',\n"
    "    html_fetched INTEGER NOT NULL DEFAULT 0,\n"
    "    to_addrs TEXT NOT NULL DEFAULT '',\n"
    "    cc_addrs TEXT NOT NULL DEFAULT '',\n"
    "    message_id TEXT NOT NULL DEFAULT '',\n"
    "    refs TEXT NOT NULL DEFAULT '',\n"
    "    in_reply_to TEXT NOT NULL DEFAULT '',\n"
    "    thread_id INTEGER NOT NULL DEFAULT 0,\n"
    "    subject_key TEXT NOT NULL DEFAULT '',\n"
    "    subject_is_reply INTEGER NOT NULL DEFAULT 0,\n"
    "    bulk INTEGER NOT NULL DEFAULT 0,\n"
    "    obligation INTEGER NOT NULL DEFAULT 0,\n"
    "    server_deleted INTEGER NOT NULL DEFAULT 0,\n"
    "    UNIQUE(mailbox_id, uid)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_messages_date ON messages(account_id, date DESC);\n"
    "CREATE TABLE IF NOT EXISTS thread_links (\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    msgid TEXT NOT NULL,\n"
    "    thread_id INTEGER NOT NULL,\n"
    "    PRIMARY KEY (account_id, msgid)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_thread_links_thread ON thread_links(account_id, thread_id);\n"
    "CREATE TABLE IF NOT EXISTS attachments (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,\n"
    "    path TEXT NOT NULL,\n"
    "    filename TEXT NOT NULL,\n"
    "    mime TEXT NOT NULL DEFAULT '',\n"
    "    size INTEGER NOT NULL DEFAULT 0,\n"
    "    mime_header TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_attachments_message ON attachments(message_id);\n"
    "CREATE TABLE IF NOT EXISTS attachment_cache (\n"
    "    attachment_id INTEGER PRIMARY KEY REFERENCES attachments(id) ON DELETE CASCADE,\n"
    "    path TEXT NOT NULL,\n"
    "    bytes INTEGER NOT NULL,\n"
    "    mime TEXT NOT NULL DEFAULT '',\n"
    "    previewable INTEGER NOT NULL DEFAULT 0,\n"
    "    accessed_at INTEGER NOT NULL,\n"
    "    sha256 TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_attachment_cache_accessed ON attachment_cache(accessed_at, attachment_id);\n"
    "CREATE TABLE IF NOT EXISTS message_ops (\n"
    "    message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE,\n"
    "    op TEXT NOT NULL,\n"
    "    target_mailbox_id INTEGER REFERENCES mailboxes(id) ON DELETE CASCADE,\n"
    "    revision INTEGER NOT NULL DEFAULT 1,\n"
    "    batch INTEGER NOT NULL DEFAULT 0,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0,\n"
    "    last_error TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_message_ops_batch ON message_ops(batch);\n"
    "CREATE TABLE IF NOT EXISTS given_up_ops (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    subject TEXT NOT NULL DEFAULT '',\n"
    "    last_error TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS expected_arrivals (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    mailbox_id INTEGER NOT NULL REFERENCES mailboxes(id) ON DELETE CASCADE,\n"
    "    message_id TEXT NOT NULL,\n"
    "    uid INTEGER,\n"
    "    fingerprint TEXT NOT NULL DEFAULT ''\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_expected_arrivals ON expected_arrivals(mailbox_id, message_id);\n"
    "CREATE TABLE IF NOT EXISTS focus_settings (\n"
    "    id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "    enabled INTEGER NOT NULL DEFAULT 0,\n"
    "    last_success INTEGER,\n"
    "    last_error TEXT NOT NULL DEFAULT '',\n"
    "    quota_wait_until INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "INSERT OR IGNORE INTO focus_settings (id) VALUES (1);\n"
    "CREATE TABLE IF NOT EXISTS focus_items (\n"
    "    account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,\n"
    "    thread_id INTEGER NOT NULL,\n"
    "    version TEXT NOT NULL,\n"
    "    state TEXT NOT NULL,\n"
    "    priority INTEGER NOT NULL,\n"
    "    confidence TEXT NOT NULL,\n"
    "    reason TEXT NOT NULL,\n"
    "    evidence_json TEXT NOT NULL DEFAULT '[]',\n"
    "    next_action TEXT NOT NULL,\n"
    "    deadline_at TEXT,\n"
    "    deadline_quote TEXT NOT NULL DEFAULT '',\n"
    "    model TEXT NOT NULL,\n"
    "    analyzed_at INTEGER NOT NULL,\n"
    "    override_state TEXT,\n"
    "    PRIMARY KEY (account_id, thread_id)\n"
    ") WITHOUT ROWID;\n"
    "CREATE INDEX IF NOT EXISTS idx_focus_items_state ON focus_items(state, priority DESC, analyzed_at DESC);\n"
    "CREATE TABLE IF NOT EXISTS focus_feedback_outbox (\n"
    "    id INTEGER PRIMARY KEY,\n"
    "    predicted_state TEXT NOT NULL,\n"
    "    corrected_state TEXT NOT NULL,\n"
    "    confidence TEXT NOT NULL,\n"
    "    model TEXT NOT NULL,\n"
    "    created_at INTEGER NOT NULL,\n"
    "    attempts INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS drafts (\n"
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
    "CREATE INDEX IF NOT EXISTS idx_drafts_account ON drafts(account_id, updated_at DESC);\n"
    LUNARO_FTS_TABLE
    LUNARO_INSERT_TRIGGER
    LUNARO_DELETE_TRIGGER;

// A `messages` table from before folders has no mailbox_id, so in the schema batch this statement
// would fail on such a database. Messages without a date come last in the descending order, as
// SQLite sorts NULL lowest.
const std::string_view kIndexMessagesMailboxDate =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_date ON messages(mailbox_id, date DESC);";
// Leads with the account rather than the folder, so a conversation spread over several folders is
// found in one range.
const std::string_view kIndexMessagesThread =
    "CREATE INDEX IF NOT EXISTS idx_messages_thread ON messages(account_id, thread_id);";
const std::string_view kIndexMessagesSubjectKey =
    "CREATE INDEX IF NOT EXISTS idx_messages_subject_key ON messages(account_id, subject_key);";

const std::string_view kIndexMessagesMailboxSeen =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_seen ON messages(mailbox_id, seen);";
// SQLite uses an expression index only where the query writes the same expression, so a list must
// order by COALESCE(date, 0) and not by date alone. A missing date counts as 0 and sorts as the
// oldest.
const std::string_view kIndexMessagesMailboxTime =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_time ON messages(mailbox_id, COALESCE(date, 0));";
// Within a folder the entries of one conversation stand together in date order, so its newest
// message is the last of its run.
const std::string_view kIndexMessagesMailboxThread =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_thread ON messages(mailbox_id, thread_id, date);";

const std::string_view kIndexMessagesMailboxUnread =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_unread ON messages(mailbox_id, seen, server_deleted);";
// With the folder and server_deleted fixed by equality, the entries are already in time order, and
// reading them backwards gives newest first without a sort. Moving server_deleted behind the time
// would lose that single range; thread_id and date are there to be read, not searched.
const std::string_view kIndexMessagesMailboxNewest =
    "CREATE INDEX IF NOT EXISTS idx_messages_mailbox_newest"
    " ON messages(mailbox_id, server_deleted, COALESCE(date, 0), thread_id, date);";

const std::string_view kDropUpdateTrigger = "DROP TRIGGER IF EXISTS messages_au;";
// Needs the drop above first, as an existing trigger makes it fail. The old terms are removed
// before the new ones are added under the same rowid. The column list keeps other updates away
// from the index: setting `seen` costs no search work, while naming `subject` fires the trigger
// even if its value stays the same. A newly indexed column must be added to the list as well.
const std::string_view kCreateUpdateTrigger =
    "CREATE TRIGGER messages_au AFTER UPDATE OF subject, sender_name, sender_addr, body ON messages BEGIN\n"
    "    INSERT INTO messages_fts(messages_fts, rowid, subject, sender_name, sender_addr, body)\n"
    "    VALUES ('delete', old.id, old.subject, old.sender_name, old.sender_addr, old.body);\n"
    "    INSERT INTO messages_fts(rowid, subject, sender_name, sender_addr, body)\n"
    "    VALUES (new.id, new.subject, new.sender_name, new.sender_addr, new.body);\n"
    "END;";

#undef LUNARO_FTS_TABLE
#undef LUNARO_INSERT_TRIGGER
#undef LUNARO_DELETE_TRIGGER

Result<Db> open_database(const std::filesystem::path& path) {
    const std::string& p = path.native();
    // SQLite takes the file name as a C string, which ends at the first NUL: "a.db", NUL, "x"
    // would open "a.db", a different file from the one asked for.
    if (p.find('\0') != std::string::npos) {
        return Error::io(EINVAL, "stien indeholder et NUL-tegn");
    }
    // SQLite expects file names in UTF-8, while a POSIX path may hold arbitrary bytes.
    if (!unicode::is_valid_utf8(p)) {
        return Error::io(EINVAL, "stien er ikke gyldig Unicode");
    }
    auto db = LUNARO_TRY(Db::open(p));
    // Without a timeout a statement that meets another connection's lock fails at once with
    // SQLITE_BUSY; with it SQLite retries for up to 5000 ms. The setting belongs to this
    // connection.
    int rc = sqlite3_busy_timeout(db.handle(), kBusyTimeoutMs);
    // The error is built from the handle while `db` is still alive, before the return destroys it.
    if (rc != SQLITE_OK) return sqlite_error(db.handle(), rc);
    return db;
}

Status apply_pragmas(Db& db) {
    LUNARO_TRY(db.exec(kPragmaBatch));
    install_wal_checkpoint_hook(db);
    install_commit_watch(db);
    return {};
}

// The batch opens no transaction, so unless the caller holds one each statement commits by itself.
// After a failure partway the earlier tables remain, and the next run passes over them and goes
// on.
Status create_schema(Db& db) { return db.exec(kSchemaBatch); }

}  // namespace lunaro
