// Start-up on databases of earlier versions, built here from SQL scripts, and the legacy
// database move.
#include "app/migrations.h"
#include "core/store/migrations.h"
#include "sync/threading.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <functional>

#include "core/store/schema.h"
#include "app/lib.h"
#include "platform/keyring.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using lunaro::testing::read_file;
using lunaro::testing::ScratchDir;
using lunaro::testing::write_file;
namespace fs = std::filesystem;

namespace {

// Accounts with one folder each, messages without mailbox_id, an older search index over two
// columns with its old triggers (the update trigger fires on every column).
constexpr const char* kOneFolderEra = R"sql(
CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, host TEXT NOT NULL,
  port INTEGER NOT NULL, mailbox TEXT NOT NULL DEFAULT 'INBOX', cred_kind TEXT NOT NULL DEFAULT 'app_password',
  uidvalidity INTEGER, last_uid INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  uid INTEGER NOT NULL, subject TEXT NOT NULL DEFAULT '', sender_name TEXT NOT NULL DEFAULT '',
  sender_addr TEXT NOT NULL DEFAULT '', date INTEGER, seen INTEGER NOT NULL DEFAULT 0,
  has_attachments INTEGER NOT NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, body TEXT NOT NULL DEFAULT '',
  message_id TEXT NOT NULL DEFAULT '', refs TEXT NOT NULL DEFAULT '', UNIQUE(account_id, uid));
CREATE TABLE attachments (id INTEGER PRIMARY KEY, message_id INTEGER NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  path TEXT NOT NULL, filename TEXT NOT NULL, mime TEXT NOT NULL DEFAULT '', size INTEGER NOT NULL DEFAULT 0,
  mime_header TEXT NOT NULL DEFAULT '');
CREATE VIRTUAL TABLE messages_fts USING fts5(subject, body, content='messages', content_rowid='id');
CREATE TRIGGER messages_ai AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, subject, body) VALUES (new.id, new.subject, new.body); END;
CREATE TRIGGER messages_ad AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, body) VALUES ('delete', old.id, old.subject, old.body); END;
CREATE TRIGGER messages_au AFTER UPDATE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, subject, body) VALUES ('delete', old.id, old.subject, old.body);
  INSERT INTO messages_fts(rowid, subject, body) VALUES (new.id, new.subject, new.body); END;
INSERT INTO accounts VALUES (1, 'anna@firma.dk', 'imap.firma.dk', 993, 'INBOX', 'app_password', 4711, 120);
INSERT INTO accounts VALUES (2, 'bo@post.dk', 'mail.post.dk', 993, 'Indbakke', 'app_password', NULL, 0);
-- A reply chain whose reply has the lower id.
INSERT INTO messages (id, account_id, uid, subject, sender_addr, date, body, message_id, refs)
  VALUES (3, 1, 11, 'Re: Budget', 'bo@post.dk', 2000, 'Det ser fint ud', '<svar@post.dk>', '<budget@firma.dk>');
INSERT INTO messages (id, account_id, uid, subject, sender_addr, date, body, message_id)
  VALUES (4, 1, 10, 'Budget', 'anna@firma.dk', 1000, 'Her er budgettet for kaffebønner', '<budget@firma.dk>');
-- Undated mail counts as the oldest; ties go by id.
INSERT INTO messages (id, account_id, uid, subject, date) VALUES (10, 2, 1, 'Møde', 86400);
INSERT INTO messages (id, account_id, uid, subject, date) VALUES (11, 2, 2, 'Re: Møde', NULL);
INSERT INTO messages (id, account_id, uid, subject, date) VALUES (13, 2, 4, 'Re: Frokost', NULL);
INSERT INTO messages (id, account_id, uid, subject, date) VALUES (12, 2, 3, 'SV: Frokost', NULL);
INSERT INTO attachments (id, message_id, path, filename) VALUES (1, 3, '2', 'budget.xlsx');
)sql";

// The folder era before threading: drafts that still have their server columns, accounts
// whose SMTP host was never set.
constexpr const char* kDraftsEra = R"sql(
CREATE TABLE accounts (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, host TEXT NOT NULL,
  port INTEGER NOT NULL, mailbox TEXT NOT NULL DEFAULT 'INBOX', cred_kind TEXT NOT NULL DEFAULT 'app_password',
  uidvalidity INTEGER, last_uid INTEGER NOT NULL DEFAULT 0, smtp_host TEXT NOT NULL DEFAULT '',
  smtp_port INTEGER NOT NULL DEFAULT 465);
CREATE TABLE drafts (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  to_addrs TEXT NOT NULL DEFAULT '', cc_addrs TEXT NOT NULL DEFAULT '', subject TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '', in_reply_to TEXT NOT NULL DEFAULT '', refs TEXT NOT NULL DEFAULT '',
  attachments TEXT NOT NULL DEFAULT '', updated_at INTEGER NOT NULL DEFAULT 0,
  server_mailbox TEXT, server_uid INTEGER, server_message_id TEXT NOT NULL DEFAULT '');
INSERT INTO accounts (id, email, host, port, smtp_host) VALUES
  (1, 'a@gmail.com', 'imap.gmail.com', 993, ''),
  (2, 'b@x.dk', 'mail.x.dk', 993, ''),
  (3, 'c@y.dk', 'imap.y.dk', 993, 'smtp.eget.dk'),
  (4, 'd@z.dk', 'imap.imap.z.dk', 993, '');
INSERT INTO drafts VALUES (1, 1, 'bo@x.dk', 'cc@x.dk', 'Udkast', 'Hej Bo', '<p@x>', '<p@x>', '/home/a/f.pdf', 1700000000,
  'Drafts', 42, '<d@x>');
)sql";

// Gives each test its own folders. The usual pattern is to write an old file with fixture(), run
// start(), then inspect the result through open(); tests that need the connection after a failure
// call the start-up steps themselves.
class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        // Start-up gets a store in memory, so the tests do not depend on the keyring of the
        // machine.
        set_credential_store(make_memory_credential_store());
        // The data folder lies one level down because the former application folder is looked for
        // beside it, under the same parent.
        paths.data_dir = dir.path() / "data" / LUNARO_APP_ID;
        paths.cache_dir = dir.path() / "cache" / LUNARO_APP_ID;
        // SQLite creates a missing file but not a missing folder, and fixture() writes here before
        // start-up has run.
        fs::create_directories(paths.data_dir);
    }

    fs::path db_path() const { return paths.data_dir / "lunaro.db"; }

    // A database file written by an earlier version.
    void fixture(const fs::path& file, const char* sql) {
        // The connection closes when the function returns, so start-up meets a file nobody holds
        // open. Calling this again on the same file runs more SQL on it.
        auto opened = Db::open(file.string());
        ASSERT_TRUE(opened.ok());
        exec_or_fail(*opened, sql);
    }

    // Runs the whole start-up once and hands back its status. After a failure there is no state,
    // hence the check before the connection is closed.
    Status start() {
        AppHandle app;
        Status st = setup_app(app, paths);
        // Close this start's connection, so the next look at the file is a fresh one.
        if (app.has_state()) *app.state().db.lock() = Db();
        return st;
    }

    // Opens the file without any start-up step, so a test sees what the last start left on disk.
    Db open() {
        auto opened = Db::open(db_path().string());
        EXPECT_TRUE(opened.ok());
        return std::move(opened).value();
    }

    ScratchDir dir;
    AppPaths paths;
};

// Every schema object and every row, as text.
std::vector<std::string> dump(Db& db) {
    // Two dumps are equal when schema text and row contents are equal, which is how the
    // second-start test shows that nothing changed.
    std::vector<std::string> out;
    std::vector<std::string> tables;
    // Automatic indexes have a NULL sql column. COALESCE turns it into an empty string, because
    // building a std::string from a null pointer is undefined.
    auto st = Stmt::prepare(db, "SELECT type, name, tbl_name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
    while (*st->step()) {
        std::string line;
        for (int i = 0; i < 4; ++i) line += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st->handle(), i))) + "|";
        out.push_back(line);
        // This also collects SQLite's own tables, such as sqlite_sequence and sqlite_stat1, and
        // the shadow tables of the search index, so their rows are compared too.
        if (*st->get_text(0) == "table") tables.push_back(*st->get_text(1));
    }
    for (const auto& t : tables) {
        auto rows = Stmt::prepare(db, "SELECT * FROM \"" + t + "\"");
        if (!rows) continue;  // the FTS5 table itself reads through its content table
        while (*rows->step()) {
            std::string line = t + ":";
            for (int i = 0; i < rows->column_count(); ++i) {
                // A NULL value comes back as a null pointer and is written out as the word NULL.
                const unsigned char* v = sqlite3_column_text(rows->handle(), i);
                line += (v ? reinterpret_cast<const char*>(v) : "NULL") + std::string("|");
            }
            out.push_back(line);
        }
    }
    return out;
}

// Every column (with type, NOT NULL, default and key position), index and trigger, in a
// comparable form independent of column order.
std::set<std::string> schema_shape(Db& db) {
    // A set makes the comparison ignore column order, since a column added later by ALTER TABLE
    // stands last while a new table may have it in the middle.
    std::set<std::string> out;
    // In LIKE the underscore stands for exactly one character, so the second pattern drops the
    // shadow tables of messages_fts but keeps messages_fts itself.
    auto tables = Stmt::prepare(db,
        "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'messages_fts_%'");
    std::vector<std::string> names;
    while (*tables->step()) {
        // Indexes and triggers are recorded by type and name, not by their SQL. A test that cares
        // about a trigger's body has to look at it separately.
        out.insert(*tables->get_text(0) + " " + *tables->get_text(1));
        if (*tables->get_text(0) == "table") names.push_back(*tables->get_text(1));
    }
    for (const auto& t : names) {
        // notnull is an SQLite keyword and needs the quotes. As an example, port in the old
        // accounts table gives "accounts.port INTEGER 1 NULL 0": required, no default, not part of
        // the key.
        auto cols = Stmt::prepare(db, "SELECT name, type, \"notnull\", COALESCE(dflt_value, 'NULL'), pk FROM pragma_table_info(?1)");
        EXPECT_TRUE(cols->bind(1, t).ok());
        while (*cols->step())
            out.insert(t + "." + *cols->get_text(0) + " " + *cols->get_text(1) + " " + std::to_string(*cols->get_i64(2)) +
                       " " + *cols->get_text(3) + " " + std::to_string(*cols->get_i64(4)));
    }
    return out;
}

// The shape of a database that a first start creates.
std::set<std::string> current_shape() {
    // The expected shape comes from a real first start in an empty folder, so these tests follow
    // the schema when it changes and need no copy of it.
    ScratchDir d;
    AppHandle app;
    EXPECT_TRUE(setup_app(app, AppPaths{d.path() / "data", d.path() / "cache"}).ok());
    // The lock is held while the shape is read, and the connection is then replaced by an empty
    // one so the file is closed before the scratch folder goes.
    auto db = app.state().db.lock();
    auto shape = schema_shape(*db);
    *db = Db();
    return shape;
}

// Rows are returned in query order and compared as a vector, so a query that can give several rows
// needs an ORDER BY.
std::vector<int64_t> ids(Db& db, const std::string& sql) {
    std::vector<int64_t> out;
    auto st = Stmt::prepare(db, sql);
    EXPECT_TRUE(st.ok()) << sql;
    while (*st->step()) out.push_back(*st->get_i64(0));
    return out;
}

// Walks the oldest layout through the whole start-up: folders, search index, threads and SMTP
// hosts are checked on one database because each step builds on the tables of the one before.
TEST_F(Startup, OneFolderEraDatabaseMovesIntoTheFolderModel) {
    fixture(db_path(), kOneFolderEra);
    ASSERT_TRUE(start().ok());
    Db db = open();
    // A column, index or trigger that the upgrade forgets shows up here by name, without a line of
    // its own in this test.
    EXPECT_EQ(schema_shape(db), current_shape());

    // Each account got its inbox folder with the old UID state.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM mailboxes"), 2);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM mailboxes WHERE account_id = 1 AND name = 'INBOX' AND role = 'inbox' "
                            "AND uidvalidity = 4711 AND last_uid = 120"), 1);
    // Account 2 had no uidvalidity yet. It must stay NULL, as a made-up value would claim a UID
    // state that was never read from the server.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM mailboxes WHERE account_id = 2 AND name = 'Indbakke' AND uidvalidity IS NULL"), 1);
    // Every message is in its account's inbox with its id unchanged.
    EXPECT_EQ(ids(db, "SELECT m.id FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id AND b.account_id = m.account_id "
                      "AND b.role = 'inbox' ORDER BY m.id"),
              (std::vector<int64_t>{3, 4, 10, 11, 12, 13}));
    EXPECT_EQ(query_text(db, "SELECT body FROM messages WHERE id = 4"), "Her er budgettet for kaffebønner");
    // Attachments refer to messages with ON DELETE CASCADE. Dropping the old messages table with
    // foreign keys on would delete them along with it.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM attachments WHERE message_id = 3"), 1);
    // foreign_key_check reports dangling references even on a connection that does not enforce
    // them.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_foreign_key_check"), 0);

    // The search index is the current one and holds every message again.
    EXPECT_EQ(ids(db, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'kaffebønner'"), std::vector<int64_t>{4});
    // The old index had no sender_addr column, so this query works on the rebuilt one alone. The
    // inner quotes are needed because @ and the dot may not stand in a bare search word.
    EXPECT_EQ(ids(db, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'sender_addr:\"bo@post.dk\"'"), std::vector<int64_t>{3});
    // The lower-case word finds "Møde" and "Re: Møde", messages 10 and 11.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '\"møde\"'"), 2);
    // The update trigger is the corrected one: a read flag no longer touches the index, a new body does.
    EXPECT_NE(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_au'").find("AFTER UPDATE OF subject"),
              std::string::npos);
    // The new body tests both halves of the trigger: the old words must leave the index and the
    // new ones must enter it.
    exec_or_fail(db, "UPDATE messages SET body = 'nu om te' WHERE id = 4");
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kaffebønner'"), 0);
    EXPECT_EQ(ids(db, "SELECT rowid FROM messages_fts WHERE messages_fts MATCH 'te'"), std::vector<int64_t>{4});

    // Threads: the reply with the lower id joins the original; undated mail is threaded first.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE thread_id = 0"), 0);
    // Message 4 has date 1000 and is threaded before message 3 with date 2000, so it gives the
    // thread its id. Message 3 names it in refs and joins.
    EXPECT_EQ(query_int(db, "SELECT thread_id FROM messages WHERE id = 3"), 4);
    EXPECT_EQ(query_int(db, "SELECT thread_id FROM messages WHERE id = 4"), 4);
    // Message 11 has no date and goes before message 10. It founds the thread, and message 10
    // joins by subject, as neither has references.
    EXPECT_EQ(query_int(db, "SELECT thread_id FROM messages WHERE id = 10"), 11);
    // Both messages are undated, so the lower id, 12, goes first even though 13 was inserted
    // earlier. "SV: Frokost" and "Re: Frokost" count as the same subject.
    EXPECT_EQ(query_int(db, "SELECT thread_id FROM messages WHERE id = 13"), 12);
    // The backfill left the planner statistics for the thread and subject indexes behind.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'messages' "
                            "AND idx IN ('idx_messages_thread', 'idx_messages_subject_key')"), 2);

    // SMTP hosts were filled from the IMAP hosts.
    EXPECT_EQ(query_text(db, "SELECT smtp_host FROM accounts WHERE id = 1"), "smtp.firma.dk");
    EXPECT_EQ(query_text(db, "SELECT smtp_host FROM accounts WHERE id = 2"), "mail.post.dk");
    // The shape comparison would also pass if a first start lacked one of these indexes, so they
    // are checked by name.
    for (const char* idx : {"idx_messages_date", "idx_messages_mailbox_date", "idx_messages_thread", "idx_messages_subject_key"})
        EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + idx + "'"), 1) << idx;
}

// Start-up runs the same steps on each launch, so on a database that is already current they must
// leave no trace.
TEST_F(Startup, SecondStartChangesNothingButTheRecreatedTrigger) {
    fixture(db_path(), kOneFolderEra);
    ASSERT_TRUE(start().ok());
    std::vector<std::string> before;
    int64_t version_before;
    {
        // The inner block closes this connection before the second start opens the file.
        Db db = open();
        before = dump(db);
        // SQLite raises this counter with each schema change. It reveals a trigger that was
        // dropped and created again with the same text, which the dump cannot show.
        version_before = query_int(db, "PRAGMA schema_version");
    }
    ASSERT_TRUE(start().ok());
    Db db = open();
    EXPECT_EQ(dump(db), before);
    // Dropping and creating messages_au are the only two schema changes.
    EXPECT_EQ(query_int(db, "PRAGMA schema_version"), version_before + 2);
}

TEST_F(Startup, RetiredDraftColumnsGoAndEmptySmtpHostsAreFilled) {
    fixture(db_path(), kDraftsEra);
    ASSERT_TRUE(start().ok());
    Db db = open();
    EXPECT_EQ(schema_shape(db), current_shape());
    for (const char* c : {"server_mailbox", "server_uid", "server_message_id"})
        EXPECT_FALSE(*has_column(db, "drafts", c)) << c;
    // bcc_addrs did not exist in the old table and comes out empty, hence the two bars after the
    // cc address.
    EXPECT_EQ(query_text(db, "SELECT to_addrs || '|' || cc_addrs || '|' || bcc_addrs || '|' || subject || '|' || body || '|' || "
                             "in_reply_to || '|' || refs || '|' || attachments || '|' || updated_at FROM drafts WHERE id = 1"),
              "bo@x.dk|cc@x.dk||Udkast|Hej Bo|<p@x>|<p@x>|/home/a/f.pdf|1700000000");
    // Account 3 had a host of its own and keeps it. In account 4 both imap. parts are replaced, so
    // the result begins with smtp.smtp. The subquery fixes the order in which the hosts are
    // joined.
    EXPECT_EQ(query_text(db, "SELECT group_concat(smtp_host, ',') FROM (SELECT smtp_host FROM accounts ORDER BY id)"),
              "smtp.gmail.com,mail.x.dk,smtp.eget.dk,smtp.smtp.z.dk");
}

// Drafts of a version whose store gave the highest id out again once its draft was gone: each
// keeps its id and text, none is marked as being sent, and no id is given out a second time.
TEST_F(Startup, DraftsKeepTheirIdsAndNoDraftIdIsGivenOutAgain) {
    fixture(db_path(), kDraftsEra);
    {
        Db db = open();
        // The gap between 2 and 5 shows whether ids are carried over or numbered afresh.
        exec_or_fail(db, "INSERT INTO drafts (id, account_id, subject) VALUES (2, 2, 'Andet'), (5, 1, 'Femte');");
    }
    ASSERT_TRUE(start().ok());
    Db db = open();
    EXPECT_EQ(ids(db, "SELECT id FROM drafts ORDER BY id"), (std::vector<int64_t>{1, 2, 5}));
    // The empty parts after each account id are send_state and send_answer, which old drafts get
    // without a value.
    EXPECT_EQ(query_text(db, "SELECT group_concat(subject || '/' || account_id || '/' || send_state || '/' || send_answer, ',') "
                             "FROM (SELECT * FROM drafts ORDER BY id)"),
              "Udkast/1//,Andet/2//,Femte/1//");
    EXPECT_EQ(query_text(db, "SELECT body || '|' || attachments FROM drafts WHERE id = 1"), "Hej Bo|/home/a/f.pdf");
    // With draft 5 gone the highest id is 2, and a plain integer key would hand out 3. Here the
    // next id must be 6.
    exec_or_fail(db, "DELETE FROM drafts WHERE id = 5; INSERT INTO drafts (account_id) VALUES (1);");
    EXPECT_EQ(query_int(db, "SELECT max(id) FROM drafts"), 6);
    // Removing the account removes its drafts, as before; their ids stay spent.
    exec_or_fail(db, "PRAGMA foreign_keys = ON; DELETE FROM accounts WHERE id = 1; INSERT INTO drafts (account_id) VALUES (2);");
    // Drafts 1 and 6 went with account 1, and draft 2 belongs to account 2. The new draft gets 7,
    // so 6 stays spent as well.
    EXPECT_EQ(ids(db, "SELECT id FROM drafts ORDER BY id"), (std::vector<int64_t>{2, 7}));
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_drafts_account'"), 1);
    // No helper table of the rebuild may stay behind. The underscore asks for one more character,
    // so the name drafts itself does not match.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'drafts_%'"), 0);
    EXPECT_NE(query_text(db, "SELECT sql FROM sqlite_master WHERE name = 'drafts'").find("AUTOINCREMENT"), std::string::npos);
}

TEST_F(Startup, MessageThatCannotBeGivenAFolderStopsStartUpAndChangesNothing) {
    fixture(db_path(), kOneFolderEra);
    {
        Db db = open();
        // There is no account 9 and therefore no inbox folder to put this message in.
        exec_or_fail(db, "INSERT INTO messages (id, account_id, uid, subject) VALUES (99, 9, 1, 'Forældreløs')");
    }
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.ok());
    Db db = std::move(opened).value();
    ASSERT_TRUE(apply_pragmas(db).ok());
    ASSERT_TRUE(create_schema(db).ok());
    Status st = run_database_migrations(db);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "kunne ikke migrere beskeder til mappedatamodellen");
    // Rolled back: the old table with all seven messages, foreign keys on again.
    EXPECT_FALSE(*has_column(db, "messages", "mailbox_id"));
    // The six messages of the script and the orphan added above.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages"), 7);
    // messages_v2 is the table the rebuild fills, and a rollback has to take it away again.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_v2'"), 0);
    // This setting belongs to the connection and is not stored in the file, so a newly opened
    // connection could not tell whether it was restored.
    EXPECT_EQ(query_int(db, "PRAGMA foreign_keys"), 1);
    // Autocommit is off while a transaction is open, so a true value means the failed migration
    // left none hanging.
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

// The backfill is one transaction: when a message fails, those threaded before it must go back to
// unthreaded too, or a later run would start from half a result.
TEST_F(Startup, FailedBackfillLeavesNoThreadBehind) {
    fixture(db_path(), kOneFolderEra);
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.ok());
    Db db = std::move(opened).value();
    ASSERT_TRUE(apply_pragmas(db).ok());
    ASSERT_TRUE(create_schema(db).ok());
    ASSERT_TRUE(run_database_migrations(db).ok());
    // Puts the messages back to their unthreaded state, so the backfill has all of them to do. The
    // trigger compares with the id without angle brackets, the form in which thread_links holds
    // it.
    exec_or_fail(db, "UPDATE messages SET thread_id = 0, subject_key = '';"
                     "DELETE FROM thread_links;"
                     // The fifth message threaded fails.
                     "CREATE TRIGGER fail_links BEFORE INSERT ON thread_links WHEN new.msgid = 'budget@firma.dk' "
                     "BEGIN SELECT RAISE(ABORT, 'prøvefejl'); END;");
    auto n = backfill_threads(db);
    ASSERT_FALSE(n.ok());
    // The text given to RAISE reaches the caller unchanged.
    EXPECT_EQ(n.error().text, "prøvefejl");
    // The undated messages 11 to 13 are threaded before the one that fails, so a zero count here
    // shows that their updates were rolled back as well.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE thread_id != 0 OR subject_key != ''"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_links"), 0);
    EXPECT_TRUE(sqlite3_get_autocommit(db.handle()));
}

// A legacy database whose write-ahead log still holds committed rows.
void legacy_with_wal(const fs::path& file, const std::string& email) {
    auto opened = Db::open(file.string());
    ASSERT_TRUE(opened.ok());
    Db db = std::move(opened).value();
    // Closing the last connection normally copies the log into the database and deletes it. This
    // switch leaves the log on disk, as after a crash.
    ASSERT_EQ(sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_TRUE(apply_pragmas(db).ok());
    // Without automatic checkpoints the commits below stay in the log. The account can then be
    // found only if the log is moved together with the database.
    exec_or_fail(db, "PRAGMA wal_autocheckpoint = 0;");
    ASSERT_TRUE(create_schema(db).ok());
    exec_or_fail(db, "INSERT INTO accounts (email, host, port) VALUES ('" + email + "', 'imap.x.dk', 993);");
}

// The tests give each database its own address, so a count of 0 or 1 tells which file the current
// one came from.
int64_t accounts_with(Db& db, const std::string& email) {
    return query_int(db, "SELECT COUNT(*) FROM accounts WHERE email = '" + email + "'");
}

TEST_F(Startup, LegacyDatabaseMovesWithItsWriteAheadLog) {
    const fs::path legacy = paths.data_dir / "vemba.db";
    legacy_with_wal(legacy, "wal@x.dk");
    // Guards the test itself: with an empty log, the move would succeed without showing anything
    // about the log.
    ASSERT_GT(fs::file_size(append_path_suffix(legacy, "-wal")), 0u);
    ASSERT_TRUE(start().ok());
    // The empty suffix stands for the database file, so all three files are checked.
    for (const char* s : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(append_path_suffix(legacy, s))) << s;
    Db db = open();
    // The row was in the log alone. SQLite finds a log by the name of its database, so the log
    // must have been renamed to match.
    EXPECT_EQ(accounts_with(db, "wal@x.dk"), 1);
}

TEST_F(Startup, LegacyDatabaseIsFoundInTheFormerFolderAndTheDataFolderWins) {
    // The former folder is a sibling of the data folder, which is why both need a common parent.
    const fs::path former = paths.data_dir.parent_path() / LUNARO_LEGACY_APP_ID;
    fs::create_directories(former);
    legacy_with_wal(former / "vemba.db", "former@x.dk");
    {
        ScratchDir other;  // only the former folder holds one: it is found there
        // This data folder does not exist yet; start-up has to create it before it can move
        // anything there.
        AppPaths p{other.path() / "share" / LUNARO_APP_ID, other.path() / "cache"};
        fs::create_directories(other.path() / "share" / LUNARO_LEGACY_APP_ID);
        // Works on a copy, because the second half of the test needs the former folder with its
        // files still in place.
        fs::copy(former, other.path() / "share" / LUNARO_LEGACY_APP_ID, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        AppHandle app;
        ASSERT_TRUE(setup_app(app, p).ok());
        EXPECT_EQ(accounts_with(*app.state().db.lock(), "former@x.dk"), 1);
        *app.state().db.lock() = Db();
    }
    // Now both folders hold a legacy database, and the one in the data folder must be taken.
    legacy_with_wal(paths.data_dir / "vemba.db", "data@x.dk");
    ASSERT_TRUE(start().ok());
    Db db = open();
    EXPECT_EQ(accounts_with(db, "data@x.dk"), 1);
    EXPECT_EQ(accounts_with(db, "former@x.dk"), 0);
    // The database that was passed over is neither moved nor deleted.
    EXPECT_TRUE(fs::exists(former / "vemba.db"));
    EXPECT_TRUE(fs::exists(former / "vemba.db-wal"));
}

TEST_F(Startup, PresentDatabaseMeansTheLegacyOneIsNeverLookedAt) {
    // Creates the current database first, so the legacy one appears beside an existing file.
    ASSERT_TRUE(start().ok());
    legacy_with_wal(paths.data_dir / "vemba.db", "legacy@x.dk");
    // The log is compared byte by byte, since even opening and closing the legacy database could
    // fold it into the main file.
    const std::string legacy_before = read_file(paths.data_dir / "vemba.db-wal");
    ASSERT_TRUE(start().ok());
    Db db = open();
    EXPECT_EQ(accounts_with(db, "legacy@x.dk"), 0);
    EXPECT_EQ(read_file(paths.data_dir / "vemba.db-wal"), legacy_before);
}

TEST_F(Startup, LeftoverCompanionStopsTheLegacyMove) {
    legacy_with_wal(paths.data_dir / "vemba.db", "legacy@x.dk");
    const std::string wal = read_file(paths.data_dir / "vemba.db-wal");
    // SQLite would pair this log with whatever database is put at that name, so the move has to
    // refuse.
    write_file(append_path_suffix(db_path(), "-wal"), "stale");
    ::testing::internal::CaptureStderr();
    // Called directly and not through start(), so that the captured error output comes from the
    // move alone.
    Status moved = migrate_legacy_database(paths.data_dir, db_path());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moved.ok());
    EXPECT_NE(err.find("findes allerede"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(db_path()));
    // A refusal changes nothing on either side: the leftover log, the legacy log and the legacy
    // database all stay.
    EXPECT_EQ(read_file(append_path_suffix(db_path(), "-wal")), "stale");
    EXPECT_EQ(read_file(paths.data_dir / "vemba.db-wal"), wal);
    EXPECT_TRUE(fs::exists(paths.data_dir / "vemba.db"));
}

// The start-up failures whose texts the user sees: each injected into a database of its own.
TEST_F(Startup, EachFailingStepStopsStartUpWithItsText) {
    // Runs a normal first start at the given path and then applies the SQL, so that the next start
    // fails at one chosen step and not earlier.
    const auto first_start = [](const fs::path& db, const char* sql) {
        ScratchDir d;
        AppPaths p{db.parent_path(), d.path() / "cache"};
        {
            AppHandle app;
            ASSERT_TRUE(setup_app(app, p).ok());
            *app.state().db.lock() = Db();
        }
        auto opened = Db::open(db.string());
        ASSERT_TRUE(opened.ok());
        exec_or_fail(*opened, sql);
    };
    // Each case prepares a file that breaks one step and names the text expected from it. The
    // letter-case entry works because SQLite treats smtp_host and SMTP_HOST as the same column
    // name and refuses to add the second.
    const struct {
        const char* what;
        std::function<void(const fs::path& db)> prepare;
        std::string text;
    } cases[] = {
        {"a file that is no database", [](const fs::path& db) { write_file(db, std::string(4096, 'x')); },
         "kunne ikke sætte pragmaer"},
        {"a table where the schema wants an index",
         [this](const fs::path& db) { fixture(db, "CREATE TABLE idx_messages_date (x);"); }, "kunne ikke oprette skemaet"},
        {"a column that cannot be added (its name taken in another letter case)",
         [&](const fs::path& db) { first_start(db, "ALTER TABLE accounts RENAME COLUMN smtp_host TO SMTP_HOST;"); },
         "kunne ikke tilføje accounts.smtp_host"},
        {"a retired draft column that cannot be dropped (indexed)",
         [&](const fs::path& db) {
             // SQLite does not drop a column that an index uses.
             first_start(db, "ALTER TABLE drafts ADD COLUMN server_mailbox TEXT; CREATE INDEX d_sm ON drafts(server_mailbox);");
         },
         "kunne ikke fjerne drafts.server_mailbox"},
        {"the SMTP-host fill refused",
         [&](const fs::path& db) {
             // The empty host gives the fill something to update, and the trigger then aborts that
             // update.
             first_start(db, "INSERT INTO accounts (email, host, port, smtp_host) VALUES ('a@x.dk', 'imap.x.dk', 993, '');"
                             "CREATE TRIGGER no_update BEFORE UPDATE ON accounts BEGIN SELECT RAISE(ABORT, 'nej'); END;");
         },
         "kunne ikke udfylde SMTP-server for eksisterende konti"},
        {"the folder-model rebuild leaving a broken reference",
         [this](const fs::path& db) {
             fixture(db, kOneFolderEra);
             // Message 999 does not exist, so exactly one reference is broken, which is the 1 in
             // the expected text.
             fixture(db, "INSERT INTO attachments (message_id, path, filename) VALUES (999, 'p', 'f');");
         },
         "mappedatamigreringen efterlod 1 brudte referencer"},
    };
    for (const auto& c : cases) {
        ScratchDir d;
        AppPaths p{d.path() / "data", d.path() / "cache"};
        fs::create_directories(p.data_dir);
        c.prepare(p.data_dir / "lunaro.db");
        // An ASSERT inside a lambda or helper leaves just that function, so a failed preparation
        // has to be noticed here.
        if (HasFatalFailure()) return;
        AppHandle app;
        Status st = setup_app(app, p);
        ASSERT_FALSE(st.ok()) << c.what;
        EXPECT_EQ(st.error().text, c.text) << c.what;
        // A failed start must not leave a half-built state that a caller could go on using.
        EXPECT_FALSE(app.has_state()) << c.what;
    }
}

// Every connection opened while this is registered refuses to create the search index's update
// trigger, as SQLite does when it cannot write its schema.
int refuse_update_trigger(sqlite3* db, char**, const sqlite3_api_routines*) {
    // SQLite asks the authorizer while it compiles a statement, so the denied CREATE TRIGGER fails
    // before it changes anything.
    sqlite3_set_authorizer(
        db,
        [](void*, int action, const char* name, const char*, const char*, const char*) {
            // Everything else is allowed, which lets the earlier start-up steps pass and puts the
            // failure at the trigger.
            return action == SQLITE_CREATE_TRIGGER && name && std::string_view(name) == "messages_au" ? SQLITE_DENY
                                                                                                     : SQLITE_OK;
        },
        nullptr);
    return SQLITE_OK;
}

TEST_F(Startup, AnUpdateTriggerThatCannotBeRenewedStopsStartUpWithItsText) {
    // A normal first start comes first, so the trigger exists and the failure hits its renewal and
    // not its first creation.
    ScratchDir d;
    AppPaths p{d.path() / "data", d.path() / "cache"};
    {
        AppHandle app;
        ASSERT_TRUE(setup_app(app, p).ok());
        *app.state().db.lock() = Db();
    }
    // sqlite3_auto_extension takes a function without parameters, though SQLite calls it with the
    // three that the function above declares.
    const auto entry = reinterpret_cast<void (*)()>(refuse_update_trigger);
    ASSERT_EQ(sqlite3_auto_extension(entry), SQLITE_OK);
    AppHandle app;
    Status st = setup_app(app, p);
    // The registration holds for the whole process. It is cancelled before the assertions, since
    // an ASSERT that returns early would leave it active for later tests.
    sqlite3_cancel_auto_extension(entry);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "kunne ikke opdatere søgeindeksets trigger");
    EXPECT_FALSE(app.has_state());
    AppHandle again;
    // The refusal was tied to the earlier connection, so a new start opens one that may create the
    // trigger.
    EXPECT_TRUE(setup_app(again, p).ok()) << "the next start renews it";
    EXPECT_EQ(query_int(*again.state().db.lock(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_au'"), 1);
}

// Renames that fail as a file system may make them fail; the copy must take over.
int rename_fails_with(int err) {
    // Follows the contract of the system call: -1 as the result and the reason in errno.
    errno = err;
    return -1;
}
// A plain function pointer cannot carry a value, so the error code is a template argument and each
// code gets a function of its own.
template <int Err>
int failing_rename(const char*, const char*) {
    return rename_fails_with(Err);
}

TEST_F(Startup, AnyRenameFailureFallsBackToTheCopy) {
    // The fallback must not depend on the reason: EXDEV is the usual sign of another file system,
    // but the other codes have to lead to the copy as well.
    const std::pair<const char*, RenameNoReplace> cases[] = {
        {"EACCES", &failing_rename<EACCES>}, {"EBUSY", &failing_rename<EBUSY>}, {"EIO", &failing_rename<EIO>},
        {"EXDEV", &failing_rename<EXDEV>},   {"EPERM", &failing_rename<EPERM>},
    };
    for (const auto& [name, rename] : cases) {
        ScratchDir d;
        const fs::path data = d.path() / "data" / LUNARO_APP_ID;
        fs::create_directories(data);
        legacy_with_wal(data / "vemba.db", "copy@x.dk");
        // The third argument takes the place of the real rename, so the copy is exercised without
        // a second file system.
        Status moved = migrate_legacy_database(data, data / "lunaro.db", rename);
        ASSERT_TRUE(moved.ok()) << name << ": " << moved.error().text;
        for (const char* s : {"", "-wal"}) EXPECT_FALSE(fs::exists(data / ("vemba.db" + std::string(s)))) << name << s;
        auto opened = Db::open((data / "lunaro.db").string());
        ASSERT_TRUE(opened.ok()) << name;
        // The account was in the log alone, so finding it shows that both files were copied as a
        // matching pair.
        EXPECT_EQ(accounts_with(*opened, "copy@x.dk"), 1) << name;
    }
}

// The same refusal as in the direct call, now seen through the whole start-up, which must not
// carry on with an empty database.
TEST_F(Startup, ALegacyDatabaseThatCannotBeMovedStopsStartUpAndStaysWhereItIs) {
    // A leftover log beside the legacy database's own log: moving would mix the two.
    legacy_with_wal(paths.data_dir / "vemba.db", "legacy@x.dk");
    const std::string wal = read_file(paths.data_dir / "vemba.db-wal");
    write_file(append_path_suffix(db_path(), "-wal"), "stale");
    ::testing::internal::CaptureStderr();
    Status st = start();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "den tidligere database " + (paths.data_dir / "vemba.db").string() + " flyttes ikke, fordi " +
                                   append_path_suffix(db_path(), "-wal").string() + " findes allerede");
    // If a new database were created here, the next start would find it present and not look at
    // the legacy one again.
    EXPECT_FALSE(fs::exists(db_path())) << "a new database over an unmoved legacy one";
    EXPECT_EQ(read_file(paths.data_dir / "vemba.db-wal"), wal);

    // Neither rename nor copy works (the legacy database is not a file): start-up stops too.
    ScratchDir d;
    AppPaths p{d.path() / "data" / LUNARO_APP_ID, d.path() / "cache"};
    // A folder in the place of the database cannot be copied as a file, so both ways of moving it
    // fail.
    fs::create_directories(p.data_dir / "vemba.db");
    Status moved = migrate_legacy_database(p.data_dir, p.data_dir / "lunaro.db", &failing_rename<EXDEV>);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error().text, "den tidligere database " + (p.data_dir / "vemba.db").string() +
                                      " kunne ikke flyttes til " + (p.data_dir / "lunaro.db").string());
    EXPECT_TRUE(fs::is_directory(p.data_dir / "vemba.db"));
    EXPECT_FALSE(fs::exists(p.data_dir / "lunaro.db"));
}

// The log goes first in a move, so an interruption can leave it at the new name while the database
// is still at the old one. The next start has to finish the job.
TEST_F(Startup, AMoveCutShortAfterTheLogIsFinished) {
    legacy_with_wal(paths.data_dir / "vemba.db", "cut@x.dk");
    // The log moved, then the process died before the database followed.
    fs::rename(paths.data_dir / "vemba.db-wal", append_path_suffix(db_path(), "-wal"));
    // Whether this file is left behind depends on how the connection was closed, so it is moved
    // only when present.
    if (fs::exists(paths.data_dir / "vemba.db-shm"))
        fs::rename(paths.data_dir / "vemba.db-shm", append_path_suffix(db_path(), "-shm"));
    // The legacy database has no log beside it here, which sets this apart from the refused case
    // where a second log was in the way.
    ASSERT_TRUE(start().ok());
    EXPECT_FALSE(fs::exists(paths.data_dir / "vemba.db"));
    Db db = open();
    EXPECT_EQ(accounts_with(db, "cut@x.dk"), 1);
}

// The former folder on another file system (here: a link to /dev/shm), so rename cannot move.
class CrossDevice : public Startup {
protected:
    // The base set-up must run first, because it creates the folders whose device is compared
    // below.
    void SetUp() override {
        Startup::SetUp();
        struct stat a, b;
        // Different device numbers mean different file systems. If they are equal, rename would
        // work and the tests would not reach the copy, so they are skipped.
        if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system at /dev/shm";
        shm = std::make_unique<ScratchDir>("/dev/shm");
        former = paths.data_dir.parent_path() / LUNARO_LEGACY_APP_ID;
        // Through the link the former folder has its expected path, while the files in it lie on
        // the other file system.
        fs::create_directory_symlink(shm->path(), former);
    }
    // A pointer because the folder is created only after the device check; in a skipped test it
    // stays null.
    std::unique_ptr<ScratchDir> shm;
    fs::path former;
};

TEST_F(CrossDevice, LegacyDatabaseIsCopiedWithItsLog) {
    legacy_with_wal(former / "vemba.db", "copy@x.dk");
    ASSERT_TRUE(start().ok());
    EXPECT_FALSE(fs::exists(former / "vemba.db"));
    EXPECT_FALSE(fs::exists(former / "vemba.db-wal"));
    Db db = open();
    EXPECT_EQ(accounts_with(db, "copy@x.dk"), 1);
    // Names with .kopi- belong to unfinished copies, and none may be left once the move has
    // succeeded.
    for (const auto& e : fs::directory_iterator(paths.data_dir))
        EXPECT_EQ(e.path().filename().string().find(".kopi-"), std::string::npos) << e.path();
}

TEST_F(CrossDevice, DatabaseThatCannotBeMovedTakesItsLogBack) {
    // A log beside something that cannot be copied as a file.
    fs::create_directory(former / "vemba.db");
    // The log can be moved but the database cannot, so the log has to be brought back to the
    // former folder after the second step fails.
    write_file(former / "vemba.db-wal", "log bytes");
    ::testing::internal::CaptureStderr();
    Status moved = migrate_legacy_database(paths.data_dir, db_path());
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(moved.ok());
    EXPECT_NE(err.find("kunne ikke flyttes"), std::string::npos) << err;
    // A log left at the new name would be parted from its database and stand in the way of the
    // next start.
    EXPECT_EQ(read_file(former / "vemba.db-wal"), "log bytes");
    EXPECT_TRUE(fs::is_empty(paths.data_dir)) << "nothing may be left in the data folder";
}

TEST(CopyFileNoReplace, NeverReplacesAndLeavesNoPartialCopy) {
    ScratchDir d;
    write_file(d.path() / "a", "new");
    write_file(d.path() / "b", "old");
    // An existing target is refused and keeps its content.
    EXPECT_FALSE(copy_file_no_replace(d.path() / "a", d.path() / "b").ok());
    EXPECT_EQ(read_file(d.path() / "b"), "old");
    ASSERT_TRUE(copy_file_no_replace(d.path() / "a", d.path() / "c").ok());
    EXPECT_EQ(read_file(d.path() / "c"), "new");
    // With a missing source, the target e must not appear either; the listing below checks that.
    EXPECT_FALSE(copy_file_no_replace(d.path() / "missing", d.path() / "e").ok());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(d.path())) names.push_back(e.path().filename().string());
    // directory_iterator gives no particular order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(PathSuffix, AppendsToTheLastComponent) {
    // The suffix extends the file name. The / operator of fs::path would make it a component of
    // its own: /d/lunaro.db/-wal.
    EXPECT_EQ(append_path_suffix("/d/lunaro.db", "-wal"), fs::path("/d/lunaro.db-wal"));
    // An empty suffix returns the path unchanged, which the loops over "", "-wal" and "-shm" rely
    // on.
    EXPECT_EQ(append_path_suffix("lunaro.db", ""), fs::path("lunaro.db"));
}

}  // namespace
