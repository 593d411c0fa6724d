#include "core/store/schema.h"
#include "support/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace lunaro;
namespace fs = std::filesystem;

namespace {

using TempDir = lunaro::testing::ScratchDir;

// A database as start-up leaves it: opened, pragmas, schema, the update trigger and the
// three indexes created after the migrations.
Db open_full(const fs::path& file) {
    auto db = open_database(file);
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().text);
    Db d = std::move(db).value();
    EXPECT_TRUE(apply_pragmas(d).ok());
    EXPECT_TRUE(create_schema(d).ok());
    // The schema batch does not create the update trigger, so on a new file this drop has nothing
    // to remove and must still succeed.
    EXPECT_TRUE(d.exec(kDropUpdateTrigger).ok());
    EXPECT_TRUE(d.exec(kCreateUpdateTrigger).ok());
    return d;
}

// Reads the first column of the first row as an integer. A failed prepare or read is recorded as a
// test failure and gives -1, which no caller expects as a value.
int64_t scalar(Db& db, const std::string& sql) {
    auto st = Stmt::prepare(db, sql);
    EXPECT_TRUE(st.ok()) << sql << ": " << (st.ok() ? "" : st.error().text);
    if (!st.ok()) return -1;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    auto v = st->get_i64(0);
    EXPECT_TRUE(v.ok()) << sql;
    return v.ok() ? *v : -1;
}

// A column that cannot be read as text, NULL included, comes back as "<error>", so queries over
// nullable columns wrap them in coalesce.
std::string text_scalar(Db& db, const std::string& sql) {
    auto st = Stmt::prepare(db, sql);
    EXPECT_TRUE(st.ok()) << sql;
    auto row = st->step();
    EXPECT_TRUE(row.ok() && *row) << sql;
    auto v = st->get_text(0);
    return v.ok() ? *v : std::string("<error>");
}

// Each entry carries the object's SQL, so a changed definition shows even under the same name.
// Automatic indexes have NULL there, and joining NULL with || would make the whole entry NULL,
// hence the coalesce.
std::vector<std::string> schema_objects(Db& db) {
    auto st = Stmt::prepare(db, "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master ORDER BY rowid");
    EXPECT_TRUE(st.ok());
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->get_text(0));
    return out;
}

// FTS5 takes commands as inserts into the table's own column; no row is added. The rank of 1 asks
// it to compare the index with the message rows too, not just to check its internal structure.
Status fts_check(Db& db) {
    return db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1);");
}

// Counts matching messages, not occurrences of the word. The bound text is read as an FTS5 query,
// so OR and double quotes act as syntax.
int64_t fts_hits(Db& db, const std::string& query) {
    auto st = Stmt::prepare(db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH ?1");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind(1, query).ok());
    EXPECT_TRUE(*st->step());
    return *st->get_i64(0);
}

}  // namespace

TEST(Schema, OpenSetsBusyTimeoutAndPragmas) {
    TempDir dir;
    const fs::path file = dir.path() / "lunaro.db";
    auto db = open_database(file);
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(scalar(*db, "PRAGMA busy_timeout"), 5000);
    ASSERT_TRUE(apply_pragmas(*db).ok());
    // WAL mode is stored in the file, but synchronous and foreign_keys belong to the connection,
    // so apply_pragmas has to run on every connection that relies on them.
    EXPECT_EQ(text_scalar(*db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(*db, "PRAGMA synchronous"), 1);  // NORMAL
    EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), 1);
    EXPECT_TRUE(fs::exists(file));
}

TEST(Schema, OpenRefusesBadPaths) {
    TempDir dir;
    // The parent folder does not exist: SQLite cannot create the file.
    auto missing = open_database(dir.path() / "no" / "such" / "lunaro.db");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::Sqlite);

    // The byte 0xFF never occurs in valid UTF-8. The path must be refused before SQLite gets to
    // create a file, which the check on the folder confirms.
    auto bad_utf8 = open_database(dir.path() / "l\xff.db");
    ASSERT_FALSE(bad_utf8.ok());
    EXPECT_FALSE(fs::exists(dir.path() / "l\xff.db"));

    // The explicit length of 6 keeps the NUL inside the string. Passed on as a C string, the path
    // would end there and name a file called "a".
    auto nul = open_database(fs::path(std::string("a\0b.db", 6)));
    EXPECT_FALSE(nul.ok());
}

TEST(Schema, BatchCreatesEverythingInOrderAndLeavesStartupObjectsOut) {
    TempDir dir;
    auto db = std::move(open_database(dir.path() / "lunaro.db")).value();
    ASSERT_TRUE(apply_pragmas(db).ok());
    ASSERT_TRUE(create_schema(db).ok());

    // User objects in creation order (automatic indexes and FTS5 shadow tables left out).
    auto st = Stmt::prepare(db,
                            "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                            "AND name NOT LIKE 'messages_fts_%' ORDER BY rowid");
    ASSERT_TRUE(st.ok());
    std::vector<std::string> names;
    while (*st->step()) names.push_back(*st->get_text(0));
    // An object added to the batch belongs here at the place where it is created. The three
    // start-up indexes and the update trigger must not turn up in the list.
    const std::vector<std::string> want = {
        "accounts",          "mailboxes",        "messages",          "idx_messages_date",
        "thread_links",      "idx_thread_links_thread", "attachments", "idx_attachments_message",
        "attachment_cache",  "idx_attachment_cache_accessed", "message_ops", "idx_message_ops_batch",
        "given_up_ops",      "expected_arrivals", "idx_expected_arrivals",
        "focus_settings",    "focus_items",      "idx_focus_items_state", "focus_feedback_outbox",
        "drafts",            "idx_drafts_account", "messages_fts",    "messages_ai",
        "messages_ad",
    };
    EXPECT_EQ(names, want);
    // The batch also inserts the single settings row, switched off, so later code can update it
    // without first creating it.
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM focus_settings"), 1);
    EXPECT_EQ(scalar(db, "SELECT enabled FROM focus_settings WHERE id = 1"), 0);

    // The start-up objects exist as texts and apply cleanly afterwards.
    for (auto sql : {kIndexMessagesMailboxDate, kIndexMessagesThread, kIndexMessagesSubjectKey}) {
        // The second run meets an index that is already there and must succeed, so these texts can
        // be applied again to an existing database.
        ASSERT_TRUE(db.exec(sql).ok()) << sql;
        ASSERT_TRUE(db.exec(sql).ok()) << sql;
    }
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_messages_mailbox_date', "
                         "'idx_messages_thread', 'idx_messages_subject_key')"),
              3);
}

TEST(Schema, BatchTwiceChangesNothing) {
    TempDir dir;
    const fs::path file = dir.path() / "lunaro.db";
    {
        Db db = open_full(file);
        ASSERT_TRUE(db.exec("INSERT INTO accounts (email, host, port) VALUES ('a@example.com', 'imap.example.com', 993)").ok());
        // Moves the settings row away from its seeded values; a batch that wrote the row anew
        // would put enabled back to 0 and fail the checks below.
        ASSERT_TRUE(db.exec("UPDATE focus_settings SET enabled = 1, last_error = 'x'").ok());
        auto before = schema_objects(db);
        ASSERT_TRUE(create_schema(db).ok());
        EXPECT_EQ(schema_objects(db), before);
    }
    // Again at the next start, on a fresh connection.
    Db db = std::move(open_database(file)).value();
    // The block above has closed its connection, so what is read from here on comes from the file.
    ASSERT_TRUE(apply_pragmas(db).ok());
    auto before = schema_objects(db);
    ASSERT_TRUE(create_schema(db).ok());
    EXPECT_EQ(schema_objects(db), before);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM focus_settings"), 1);
    EXPECT_EQ(scalar(db, "SELECT enabled FROM focus_settings"), 1);
    EXPECT_EQ(text_scalar(db, "SELECT last_error FROM focus_settings"), "x");
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM accounts"), 1);
}

TEST(Schema, ColumnDefaults) {
    TempDir dir;
    Db db = open_full(dir.path() / "lunaro.db");
    // Names just a few columns, so the rest show their defaults. In the empty tables the first
    // account and mailbox get id 1, which the later inserts refer to.
    ASSERT_TRUE(db.exec("INSERT INTO accounts (email, host, port) VALUES ('a@example.com', 'h', 993);"
                        "INSERT INTO mailboxes (account_id, name) VALUES (1, 'INBOX');"
                        "INSERT INTO messages (account_id, mailbox_id, uid) VALUES (1, 1, 7);")
                    .ok());
    // One joined string checks the defaults together: an empty default shows as two bars side by
    // side, as smtp_host does before 465. A NULL would swallow the whole string, so nullable
    // columns are spelled out as 'NULL'.
    EXPECT_EQ(text_scalar(db, "SELECT mailbox || '|' || cred_kind || '|' || smtp_host || '|' || smtp_port || '|' || "
                              "last_uid || '|' || signature || '|' || coalesce(sent_mailbox, 'NULL') || '|' || "
                              "coalesce(uidvalidity, 'NULL') FROM accounts"),
              "INBOX|app_password||465|0||NULL|NULL");
    EXPECT_EQ(text_scalar(db, "SELECT role || '|' || coalesce(delimiter, 'NULL') || '|' || selectable || '|' || present "
                              "|| '|' || sync_wanted || '|' || last_uid || '|' || history_uid || '|' || history_done || "
                              "'|' || remote_total FROM mailboxes"),
              "other|NULL|1|1|0|0|0|0|0");
    EXPECT_EQ(scalar(db, "SELECT date IS NULL AND thread_id = 0 AND subject = '' AND seen = 0 FROM messages"), 1);
    // Foreign keys are enforced.
    EXPECT_FALSE(db.exec("INSERT INTO mailboxes (account_id, name) VALUES (99, 'X')").ok());
    // The single focus row cannot get a sibling.
    EXPECT_FALSE(db.exec("INSERT INTO focus_settings (id) VALUES (2)").ok());
    // One operation per message.
    ASSERT_TRUE(db.exec("INSERT INTO message_ops (message_id, op) VALUES (1, 'purge')").ok());
    // The operation differs from the stored one and is still refused, so uniqueness rests on the
    // message alone and not on the pair of message and operation.
    EXPECT_FALSE(db.exec("INSERT INTO message_ops (message_id, op) VALUES (1, 'move')").ok());
}

TEST(Schema, SearchIndexFollowsMessages) {
    TempDir dir;
    Db db = open_full(dir.path() / "lunaro.db");
    ASSERT_TRUE(db.exec("INSERT INTO accounts (email, host, port) VALUES ('a@example.com', 'h', 993);"
                        "INSERT INTO mailboxes (account_id, name) VALUES (1, 'INBOX');")
                    .ok());
    ASSERT_TRUE(db.exec("INSERT INTO messages (account_id, mailbox_id, uid, subject, sender_name, sender_addr, body) "
                        "VALUES (1, 1, 1, 'Møde om café', 'Åse Jensen', 'ase@example.com', 'første udkast');")
                    .ok());
    // Nothing here writes to the index directly; the insert trigger has to have filled it for the
    // check and the searches to pass.
    ASSERT_TRUE(fts_check(db).ok());
    EXPECT_EQ(fts_hits(db, "udkast"), 1);
    // remove_diacritics 2: written with and without diacritics find each other.
    EXPECT_EQ(fts_hits(db, "cafe"), 1);
    // Both the sender's name, folded to "ase", and the address contain this word, yet the message
    // counts once.
    EXPECT_EQ(fts_hits(db, "ase"), 1);
    EXPECT_EQ(fts_hits(db, "\"åse\""), 1);

    // Updating a column outside the index leaves the index as it is.
    int64_t changes_before = scalar(db, "SELECT total_changes()");
    ASSERT_TRUE(db.exec("UPDATE messages SET seen = 1 WHERE id = 1").ok());
    // total_changes() includes rows changed by triggers. A difference of exactly 1 is the message
    // row itself; a trigger rewriting the index entry would have added to it.
    EXPECT_EQ(scalar(db, "SELECT total_changes()") - changes_before, 1);  // no trigger ran
    ASSERT_TRUE(fts_check(db).ok());

    // Updating the body replaces the entry.
    ASSERT_TRUE(db.exec("UPDATE messages SET body = 'endelig version' WHERE id = 1").ok());
    ASSERT_TRUE(fts_check(db).ok());
    // The update trigger must take out the old words as well as add the new ones; otherwise the
    // message would still be found by text it no longer has.
    EXPECT_EQ(fts_hits(db, "udkast"), 0);
    EXPECT_EQ(fts_hits(db, "endelig"), 1);

    // Changes two indexed columns in one statement, leaving the body alone, to show that the
    // trigger reacts to more than the body.
    ASSERT_TRUE(db.exec("UPDATE messages SET subject = 'Nyt emne', sender_addr = 'b@example.com' WHERE id = 1").ok());
    ASSERT_TRUE(fts_check(db).ok());
    EXPECT_EQ(fts_hits(db, "cafe"), 0);
    EXPECT_EQ(fts_hits(db, "emne"), 1);

    ASSERT_TRUE(db.exec("DELETE FROM messages WHERE id = 1").ok());
    ASSERT_TRUE(fts_check(db).ok());
    EXPECT_EQ(fts_hits(db, "endelig"), 0);
    EXPECT_EQ(fts_hits(db, "emne"), 0);
}

TEST(Schema, IntegrityCheckNoticesAnIndexOutOfStep) {
    // Guards the check itself: a row changed behind the triggers' back is reported.
    TempDir dir;
    Db db = open_full(dir.path() / "lunaro.db");
    ASSERT_TRUE(db.exec("INSERT INTO accounts (email, host, port) VALUES ('a@example.com', 'h', 993);"
                        "INSERT INTO mailboxes (account_id, name) VALUES (1, 'INBOX');"
                        "INSERT INTO messages (account_id, mailbox_id, uid, body) VALUES (1, 1, 1, 'hej');")
                    .ok());
    // The index is in step up to here, so the failure at the end can come only from the update
    // made without its trigger: the index still holds "hej" while the row says "farvel".
    ASSERT_TRUE(fts_check(db).ok());
    ASSERT_TRUE(db.exec(kDropUpdateTrigger).ok());
    ASSERT_TRUE(db.exec("UPDATE messages SET body = 'farvel' WHERE id = 1").ok());
    EXPECT_FALSE(fts_check(db).ok());
}

TEST(Schema, DeletingAnAccountCascadesEverywhere) {
    TempDir dir;
    Db db = open_full(dir.path() / "lunaro.db");
    // Two accounts with parallel rows, told apart by their ids: 10, 11, 100, 101 and 1000 belong
    // to the first, 20, 200 and 2000 to the second. Some rows name their account only indirectly,
    // as cache row 1000 does through attachment 1000 and message 100.
    const char* fill =
        "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.com', 'h', 993), (2, 'b@example.com', 'h', 993);"
        "INSERT INTO mailboxes (id, account_id, name) VALUES (10, 1, 'INBOX'), (11, 1, 'Archive'), (20, 2, 'INBOX');"
        "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, body) VALUES"
        "  (100, 1, 10, 1, 'alfa', 'een'), (101, 1, 11, 2, 'beta', 'to'), (200, 2, 20, 1, 'gamma', 'tre');"
        "INSERT INTO thread_links (account_id, msgid, thread_id) VALUES (1, '<a@x>', 1), (2, '<b@x>', 2);"
        "INSERT INTO attachments (id, message_id, path, filename) VALUES (1000, 100, '2', 'a.pdf'), (2000, 200, '2', 'b.pdf');"
        "INSERT INTO attachment_cache (attachment_id, path, bytes, accessed_at) VALUES (1000, '/c/a', 1, 1), (2000, '/c/b', 1, 1);"
        "INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (100, 'move', 11);"
        "INSERT INTO message_ops (message_id, op) VALUES (200, 'purge');"
        "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action, model, analyzed_at)"
        "  VALUES (1, 1, '1:100', 'needs_reply', 1, 'high', 'r', 'n', 'm', 1), (2, 2, '1:200', 'info', 1, 'high', 'r', 'n', 'm', 1);"
        "INSERT INTO drafts (account_id, subject) VALUES (1, 'kladde'), (2, 'kladde');";
    ASSERT_TRUE(db.exec(fill).ok());
    ASSERT_TRUE(db.exec("DELETE FROM accounts WHERE id = 1").ok());

    struct Count { const char* sql; int64_t want; };
    // The ids are written out because the parent rows are gone by now, and a join through them
    // would miss an orphan left behind. With zero rows for the first account, each total of 1 is
    // the second account's row.
    const std::vector<Count> counts = {
        {"SELECT count(*) FROM mailboxes WHERE account_id = 1", 0},
        {"SELECT count(*) FROM messages WHERE account_id = 1 OR mailbox_id IN (10, 11)", 0},
        {"SELECT count(*) FROM thread_links WHERE account_id = 1", 0},
        {"SELECT count(*) FROM attachments WHERE message_id IN (100, 101)", 0},
        {"SELECT count(*) FROM attachment_cache WHERE attachment_id = 1000", 0},
        {"SELECT count(*) FROM message_ops WHERE message_id IN (100, 101) OR target_mailbox_id IN (10, 11)", 0},
        {"SELECT count(*) FROM focus_items WHERE account_id = 1", 0},
        {"SELECT count(*) FROM drafts WHERE account_id = 1", 0},
        // The other account keeps everything.
        {"SELECT count(*) FROM mailboxes", 1},
        {"SELECT count(*) FROM messages", 1},
        {"SELECT count(*) FROM thread_links", 1},
        {"SELECT count(*) FROM attachments", 1},
        {"SELECT count(*) FROM attachment_cache", 1},
        {"SELECT count(*) FROM message_ops", 1},
        {"SELECT count(*) FROM focus_items", 1},
        {"SELECT count(*) FROM drafts", 1},
    };
    for (const auto& c : counts) EXPECT_EQ(scalar(db, c.sql), c.want) << c.sql;
    // Messages removed by a cascade must fire the delete trigger just as direct deletes do, or the
    // index would keep entries for rows that no longer exist.
    ASSERT_TRUE(fts_check(db).ok());
    EXPECT_EQ(fts_hits(db, "alfa OR beta"), 0);
    EXPECT_EQ(fts_hits(db, "gamma"), 1);
}

TEST(Schema, DeletingAFolderRemovesItsMessagesAndOperationsTargetingIt) {
    TempDir dir;
    Db db = open_full(dir.path() / "lunaro.db");
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.com', 'h', 993);"
                        "INSERT INTO mailboxes (id, account_id, name) VALUES (10, 1, 'INBOX'), (11, 1, 'Trash');"
                        "INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (100, 1, 10, 1), (110, 1, 11, 1);"
                        "INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (100, 'move', 11);")
                    .ok());
    // Message 110 lies in this folder and goes with it. Message 100 stays in the inbox, but its
    // waiting move to folder 11 has lost its target, so the operation goes while the message
    // remains.
    ASSERT_TRUE(db.exec("DELETE FROM mailboxes WHERE id = 11").ok());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM messages"), 1);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM message_ops"), 0);
    ASSERT_TRUE(fts_check(db).ok());
}
