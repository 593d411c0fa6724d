// The list statements read the folder indexes instead of every message row. Their answers must
// stay those of the plain statements they replaced: both are run here over one generated store
// (date ties, undated and pre-1970 mail, conversations across folders, queued operations, mail the
// server flagged deleted, unthreaded mail, bodies with line breaks and multi-byte characters around
// the preview's cut) for a table of folder sets, directions, offsets and limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/migrations.h"
#include "core/store/shared_sql.h"
#include "reading/mailbox_list.h"
#include "reading/message_lists.h"
#include "sync/utf7.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;

namespace {

// The statements as they were before the indexed forms.
constexpr std::string_view kPlainPreview = "substr(replace(replace(m.body, char(10), ' '), char(13), ' '), 1, 200)";

// The hiding rule stands in the join condition, not in WHERE, so a folder with no visible mail
// keeps its row. For such a folder COUNT(m.id) skips the NULL and gives 0, while SUM gives NULL,
// which COALESCE turns into 0.
std::string plain_mailbox_list_sql() {
    return "SELECT b.id, b.name, b.role, b.delimiter, b.selectable, b.uidvalidity,\n"
           "COUNT(m.id), COALESCE(SUM(m.seen = 0), 0), b.history_done, b.remote_total,\n"
           "b.account_id\n"
           "FROM mailboxes b LEFT JOIN messages m\n"
           "ON m.mailbox_id = b.id AND " + std::string(NOT_QUEUED_SQL) + "\n" +
           "WHERE b.account_id = ?1 AND b.present = 1\n"
           "GROUP BY b.id\n"
           "ORDER BY " + std::string(MAILBOX_ROLE_ORDER_SQL);
}

// A linear congruential generator with a fixed seed, so the store does not depend on the clock or
// on a random device. The unsigned arithmetic wraps at 64 bits by definition.
struct Rng {
    uint64_t s;
    uint64_t below(uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so the result is taken from
        // the upper 31. n must not be zero.
        return (s >> 33) % n;
    }
};

// Holds the generated store and, beside it, the reference answers: each plain_ method runs a
// simple statement on the same database that the tested function reads, so a test only has to
// compare the two results.
class ListStatementForms : public ::testing::Test {
protected:
    // Folder 4 never receives mail, folder 5 is marked not present yet does receive some, and
    // folder 7 has an encoded name in a second account.
    void SetUp() override {
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993),"
               " (2, 'bo@example.org', 'imap.example.org', 993);"
               "INSERT INTO mailboxes (id, account_id, name, role, uidvalidity, present) VALUES"
               " (1, 1, 'INBOX', 'inbox', 1, 1), (2, 1, 'Sent', 'sent', 1, 1), (3, 1, 'Arkiv', 'archive', 1, 1),"
               " (4, 1, 'Tom', 'other', NULL, 1), (5, 1, 'Væk', 'other', 1, 0), (6, 2, 'INBOX', 'inbox', 1, 1),"
               " (7, 2, 'K&APg-b', 'other', 1, 1);");
        // Bodies whose line breaks and multi-byte characters sit on both sides of character 200.
        const std::vector<std::string> pieces = {"ord ", "æblegrød ", "\r\n", "\n", "\r", "€ ", "😀", "x", "Linje\n\n"};
        Rng r{2026};
        std::string sql;
        const int64_t kMessages = 900;
        // A folder added to the array below needs an entry here as well; operator[] would
        // otherwise supply account 0.
        std::map<int64_t, int64_t> account_of_folder = {{1, 1}, {2, 1}, {3, 1}, {5, 1}, {6, 2}, {7, 2}};
        // Repeats act as weights: folder 1 fills three of the ten places and so gets about 270 of
        // the 900 messages.
        const int64_t folders[] = {1, 1, 1, 2, 3, 3, 5, 6, 6, 7};
        // About one message in three starts a conversation under its own id; the others take the
        // number of one of the 40 ids before them. Message 10 can join 1 to 9, so a number is
        // never below 1 at this stage.
        for (int64_t id = 1; id <= kMessages; ++id) {
            const int64_t folder = folders[r.below(std::size(folders))];
            // Few distinct times, so many ties; some undated, some at or before 1970.
            const uint64_t kind = r.below(20);
            // One message in twenty gets each of the three odd dates. The remaining 17 share 60
            // hourly marks, about 765 messages or 13 to a mark, so the order within a tie is
            // tested on nearly every page.
            const std::string date = kind == 0 ? "NULL" : kind == 1 ? "0" : kind == 2 ? "-86400" : std::to_string(1'700'000'000 + 3600 * static_cast<int64_t>(r.below(60)));
            // Conversations: a new one, or one of the recent ones (crossing folders).
            const int64_t thread = r.below(3) == 0 || id < 5 ? id : id - 1 - static_cast<int64_t>(r.below(std::min<int64_t>(id - 1, 40)));
            std::string body;
            // The pieces average about three characters, so 79 of them come to around 245, past
            // the preview's cut at 200, while n = 0 leaves an empty body. SQLite's substr counts
            // characters in text, not bytes.
            for (size_t n = r.below(80); n > 0; --n) body += pieces[r.below(pieces.size())];
            std::string quoted;
            // Doubles quotes for the SQL literal. Going byte by byte does not harm UTF-8, since a
            // quote's byte value never occurs inside a multi-byte character.
            for (char c : body) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            sql += "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date,"
                   " seen, has_attachments, body, to_addrs, thread_id) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(account_of_folder[folder]) + ", " + std::to_string(folder) +
                   ", " + std::to_string(id) + ", 'Emne " + std::to_string(r.below(30)) + "', '" +
                   (r.below(4) == 0 ? "" : "Person " + std::to_string(r.below(7))) + "', 'p" + std::to_string(r.below(9)) +
                   "@example.dk', " + date + ", " + std::to_string(r.below(3) != 0) + ", " + std::to_string(r.below(5) == 0) +
                   ", '" + quoted + "', 'anna@example.dk', " + std::to_string(thread) + ");\n";
        }
        // Queues 39 messages: 7, 30, 53 and so on up to 881. Of these, 122 and 513 are also
        // flagged deleted below, so both reasons for hiding meet in one row.
        for (int64_t id = 7; id <= kMessages; id += 23)
            sql += "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (" + std::to_string(id) +
                   ", 'move', 3, 1);\n";
        // Mail the server flagged deleted (some of it also queued), and mail not yet threaded.
        sql += "UPDATE messages SET server_deleted = 1 WHERE id % 17 = 3;\n"
               "UPDATE messages SET thread_id = 0 WHERE id % 29 = 0;\n";
        f.exec(sql);
        // The store as a start-up leaves it: every migration step, the list indexes included.
        Status migrated = run_database_migrations(f.db());
        // A fatal failure in SetUp keeps the test body from running, so nothing is compared on a
        // store whose indexes are missing.
        ASSERT_TRUE(migrated.ok()) << migrated.error().text;
    }

    // The reference for the flat list. Limit and offset pass through clamp_page before they are
    // bound; SQLite itself would read a negative limit as no limit.
    std::vector<MessageItem> plain_mailbox_messages(const std::vector<int64_t>& ids, int64_t limit, int64_t offset,
                                                    bool newest_first) {
        const Page page = clamp_page(limit, offset);
        if (ids.empty()) return {};
        const std::string dir = newest_first ? "DESC" : "ASC";
        // The id follows the date in the same direction, which makes the order total. Without it
        // SQLite could return tied messages in any order and two correct pages could differ.
        // COALESCE places undated mail together with date 0.
        const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(kPlainPreview) + "\n" +
                                "FROM messages m\n" + "WHERE m.mailbox_id IN (" + sql_placeholders(ids.size()) +
                                ") AND " + std::string(NOT_QUEUED_SQL) + "\n" + "ORDER BY COALESCE(m.date, 0) " + dir +
                                ", m.id " + dir + "\n" + "LIMIT ? OFFSET ?";
        auto st = Stmt::prepare(f.db(), sql);
        // ASSERT_ macros need a function that returns void, so the helpers that return a value use
        // EXPECT_ instead.
        EXPECT_TRUE(st.ok());
        // The placeholders are numbered by position: the folders first, then limit and offset.
        // Binding has to follow the order of the text.
        int index = 0;
        for (int64_t id : ids) EXPECT_TRUE(st->bind(++index, id).ok());
        EXPECT_TRUE(st->bind(++index, page.limit).ok());
        EXPECT_TRUE(st->bind(++index, page.offset).ok());
        auto rows = collect_message_items(*st);
        EXPECT_TRUE(rows.ok());
        return rows.ok() ? *rows : std::vector<MessageItem>{};
    }

    // Works in two steps: the first statement picks one page of thread numbers, the second fetches
    // the messages of those threads. Limit and offset therefore count conversations, not messages.
    std::vector<ThreadSummary> plain_threads(const std::vector<int64_t>& ids, int64_t limit, int64_t offset,
                                             bool newest_first) {
        const Page page = clamp_page(limit, offset);
        if (ids.empty()) return {};
        const std::string dir = newest_first ? "DESC" : "ASC";
        const std::string folders = "m.mailbox_id IN (" + sql_placeholders(ids.size()) + ") AND " + std::string(NOT_QUEUED_SQL);
        std::vector<int64_t> threads;
        {
            // A conversation is placed by its newest visible message in the chosen folders only.
            // One holding an undated message and one dated -86400 counts as 0, since the NULL is
            // replaced before MAX, which would skip it.
            auto st = Stmt::prepare(f.db(), "SELECT m.thread_id, MAX(COALESCE(m.date, 0)) AS newest\nFROM messages m\nWHERE " +
                                                folders + "\nGROUP BY m.thread_id\nORDER BY newest " + dir +
                                                ", m.thread_id " + dir + "\nLIMIT ? OFFSET ?");
            EXPECT_TRUE(st.ok());
            int index = 0;
            for (int64_t id : ids) EXPECT_TRUE(st->bind(++index, id).ok());
            EXPECT_TRUE(st->bind(++index, page.limit).ok());
            EXPECT_TRUE(st->bind(++index, page.offset).ok());
            while (auto next = *next_i64_row(*st)) threads.push_back(*next);
        }
        if (threads.empty()) return {};
        // The map is sorted by thread number, so the order of the page lives only in the vector of
        // threads.
        std::map<int64_t, std::vector<MessageItem>> groups;
        // There is no limit here, as a chosen conversation is shown whole within the folders,
        // oldest first whatever the direction. The thread number is appended last and read back as
        // column 10, so a change in the number of item columns must move that index.
        auto st = Stmt::prepare(f.db(), "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(kPlainPreview) +
                                            ", m.thread_id\nFROM messages m\nWHERE " + folders + " AND m.thread_id IN (" +
                                            sql_placeholders(threads.size()) + ")\nORDER BY COALESCE(m.date, 0), m.id");
        EXPECT_TRUE(st.ok());
        int index = 0;
        for (int64_t id : ids) EXPECT_TRUE(st->bind(++index, id).ok());
        for (int64_t t : threads) EXPECT_TRUE(st->bind(++index, t).ok());
        while (*st->step()) groups[*st->get_i64(10)].push_back(*map_message_item_row(*st));
        return build_thread_summaries(threads, groups);
    }

    std::vector<MailboxInfo> plain_mailbox_list(int64_t account) {
        auto st = Stmt::prepare(f.db(), plain_mailbox_list_sql());
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind(1, account).ok());
        std::vector<MailboxInfo> out;
        while (*st->step()) out.push_back(*mailbox_row_with_display_name(*st));
        return out;
    }

    AppFixture f;
};

// Values as a caller would pass them, before any clamping.
struct PageCase {
    std::vector<int64_t> folders;
    int64_t limit, offset;
};

// Beside ordinary pages the table has an empty set, an unknown folder (999), a folder listed
// twice, sets out of order or across accounts, a limit of 0, a negative offset and one past the
// end. Listing folder 1 twice must not double its messages, since IN matches each row once.
const PageCase kPages[] = {
    {{1}, 300, 0},       {{1}, 25, 40},        {{1}, 1, 0},          {{1}, 0, 0},         {{1}, 10000, -5},
    {{1}, 50, 280},      {{1}, 50, 5000},      {{3}, 30, 0},         {{1, 3}, 300, 0},    {{1, 3}, 7, 13},
    {{3, 1, 2}, 500, 0}, {{1, 2, 3}, 40, 200}, {{2}, 300, 0},        {{6, 7}, 300, 0},    {{6, 7}, 3, 9},
    {{1, 6}, 100, 50},   {{4}, 300, 0},        {{5}, 300, 0},        {{999}, 300, 0},     {{}, 300, 0},
    {{1, 1}, 20, 0},     {{7, 2, 1, 3, 6}, 500, 100}, {{1}, 2, 1},         {{1}, 3, 150},       {{1, 3}, 1, 99},
    {{3, 1}, 60, 120},   {{1, 2, 3, 5, 6, 7}, 9, 321},
};

TEST_F(ListStatementForms, FlatListAnswersAsThePlainStatement) {
    size_t rows = 0;
    for (const auto& c : kPages)
        for (bool newest_first : {true, false}) {
            auto got = query_mailbox_messages(f.state(), c.folders, c.limit, c.offset, newest_first);
            ASSERT_TRUE(got.ok()) << got.error().text;
            const auto expected = plain_mailbox_messages(c.folders, c.limit, c.offset, newest_first);
            // Compares whole rows in sequence, so a wrong order within a date tie fails as surely
            // as a missing message.
            EXPECT_EQ(*got, expected) << c.folders.size() << " folders, limit " << c.limit << ", offset " << c.offset
                                      << (newest_first ? ", newest first" : ", oldest first");
            rows += expected.size();
        }
    EXPECT_GT(rows, 2000u);  // the table reaches into the store, not only its empty corners
}

TEST_F(ListStatementForms, ConversationsAnswerAsThePlainStatements) {
    size_t rows = 0;
    for (const auto& c : kPages)
        for (bool newest_first : {true, false}) {
            auto got = query_threads(f.state(), c.folders, c.limit, c.offset, newest_first);
            ASSERT_TRUE(got.ok()) << got.error().text;
            const auto expected = plain_threads(c.folders, c.limit, c.offset, newest_first);
            EXPECT_EQ(*got, expected) << c.folders.size() << " folders, limit " << c.limit << ", offset " << c.offset
                                      << (newest_first ? ", newest first" : ", oldest first");
            // Pages count conversations, so the messages inside them are added up to show how much
            // was compared.
            for (const auto& t : expected) rows += t.messages.size();
        }
    EXPECT_GT(rows, 2000u);
}

// Tries every seventh number from 1 to 897, with no folder filter, so a conversation comes back
// across folders. A number that no message carries must give an empty list on both sides.
TEST_F(ListStatementForms, ConversationOfEveryThreadAnswersAsThePlainStatement) {
    for (int64_t thread = 1; thread <= 900; thread += 7) {
        auto got = thread_messages(f.state(), thread);
        ASSERT_TRUE(got.ok());
        auto st = Stmt::prepare(f.db(), "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(kPlainPreview) +
                                            "\nFROM messages m\nWHERE m.thread_id = ?1 AND " + std::string(NOT_QUEUED_SQL) +
                                            "\nORDER BY COALESCE(m.date, 0), m.id");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, thread).ok());
        EXPECT_EQ(*got, *collect_message_items(*st)) << thread;
    }
}

TEST_F(ListStatementForms, FolderListAnswersAsThePlainStatement) {
    // Also after every message of a folder is queued, and with an account without folders.
    for (int round = 0; round < 2; ++round) {
        // Account 3 does not exist, so both sides must return an empty list for it.
        for (int64_t account : {1, 2, 3}) {
            auto got = load_mailbox_list(f.db(), account);
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(*got, plain_mailbox_list(account)) << account << " " << round;
        }
        // Takes effect for the second round, when folder 2 must still be listed but with zero
        // counts. OR IGNORE lets the statement meet messages that are already queued.
        f.exec("INSERT OR IGNORE INTO message_ops (message_id, op, target_mailbox_id, batch)"
               " SELECT id, 'purge', NULL, 2 FROM messages WHERE mailbox_id = 2;");
    }
    // Equality alone would also hold if both sides counted nothing. The inbox sorts first and
    // holds about 270 messages, a third of them unread, so these bounds leave a wide margin.
    auto inbox = load_mailbox_list(f.db(), 1);
    ASSERT_TRUE(inbox.ok());
    ASSERT_FALSE(inbox->empty());
    EXPECT_GT(inbox->front().total, 100);
    EXPECT_GT(inbox->front().unread, 10);
}

// The hiding rule reads the server's deletion flag, the last column of a row, behind the body's
// overflow pages: the counts and the walks must find it in their index, or every list reads
// nearly the whole store.
std::vector<std::string> plan_of(Db& db, const std::string& sql) {
    std::vector<std::string> lines;
    // EXPLAIN QUERY PLAN lists the chosen steps without running the statement. Its fourth column,
    // index 3, holds the readable text.
    auto st = Stmt::prepare(db, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.ok()) << sql;
    if (!st.ok()) return lines;
    // Only the first parameter is bound, so the statement must have at least one; the value does
    // not matter, as no rows are looked up.
    EXPECT_TRUE(st->bind(1, int64_t{1}).ok());
    while (*st->step()) lines.push_back(*st->get_text(3));
    return lines;
}

TEST_F(ListStatementForms, CountsAndWalksReadTheFolderIndexAlone) {
    for (bool newest_first : {true, false}) {
        const auto plan = plan_of(f.db(), time_walk_sql(newest_first));
        ASSERT_FALSE(plan.empty());
        // COVERING means the table's own rows are not read, and both equalities must be served by
        // the index. The text is SQLite's own wording, which can change between its releases.
        EXPECT_EQ(plan.front(), "SEARCH m USING COVERING INDEX idx_messages_mailbox_newest (mailbox_id=? AND server_deleted=?)")
            << newest_first;
        // A temporary B-tree would mean sorting: the whole folder would be read before the first
        // row came out, and a limit could no longer stop the walk early.
        for (const auto& line : plan) EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
    }
    // Every count of the folder list walks an index of the folder alone; the queued rows are
    // reached from the queue, one row each.
    size_t counted = 0;
    for (const auto& line : plan_of(f.db(), mailbox_list_sql())) {
        if (line.rfind("SEARCH m ", 0) != 0 && line.rfind("SCAN m", 0) != 0) continue;
        ++counted;
        // A read of messages may take one of two forms: from an index that holds all the columns
        // needed, or a lookup of a single row by its rowid.
        const bool from_index = line.find("USING COVERING INDEX") != std::string::npos;
        const bool by_queue = line.find("rowid=?)") != std::string::npos;
        EXPECT_TRUE(from_index || by_queue) << line;
    }
    // Without an exact number the loop would pass when no line matched the filter, and a further
    // read of messages could slip in unnoticed.
    EXPECT_EQ(counted, 4u);
}

// In sqlite_stat1 the first number is the rows in the index, the next ones the average rows for
// each longer prefix: 10000 2000 2 1 means 2000 to a folder and 2 to a thread within it. ANALYZE
// sqlite_schema makes the connection load these figures without measuring the small test store
// again.
TEST_F(ListStatementForms, MessagesOfAPageAreFoundThroughTheirConversations) {
    // The statistics of a store of 10,000 messages in five folders: the planner would rather walk
    // a folder's time index row by row than sort one page's messages.
    f.exec("DELETE FROM sqlite_stat1 WHERE tbl = 'messages';"
           "INSERT INTO sqlite_stat1 (tbl, idx, stat) VALUES"
           " ('messages', 'idx_messages_mailbox_time', '10000 2000 1'),"
           " ('messages', 'idx_messages_mailbox_thread', '10000 2000 2 1'),"
           " ('messages', 'idx_messages_mailbox_newest', '10000 2000 2000 1 1 1'),"
           " ('messages', 'idx_messages_mailbox_unread', '10000 2000 1000 1000'),"
           " ('messages', 'idx_messages_mailbox_date', '10000 2000 1'),"
           " ('messages', 'idx_messages_thread', '10000 5000 3'),"
           " ('messages', 'idx_messages_subject_key', '10000 5000 3'),"
           " ('messages', 'idx_messages_date', '10000 5000 1'),"
           " ('messages', 'sqlite_autoindex_messages_1', '10000 2000 1');"
           "ANALYZE sqlite_schema;");
    // The planner weighs the lengths of both IN lists, so a plan that is right for one
    // conversation may tip over at 500.
    for (size_t folders : {1u, 3u})
    for (size_t threads : {1u, 40u, 300u, 500u}) {
        auto st = Stmt::prepare(f.db(), "EXPLAIN QUERY PLAN " + conversation_messages_sql(folders, threads));
        ASSERT_TRUE(st.ok());
        std::vector<std::string> plan;
        while (*st->step()) plan.push_back(*st->get_text(3));
        // The first line is the outermost step, the one that decides how many messages are
        // visited.
        ASSERT_FALSE(plan.empty());
        // Through the thread numbers, or an index holding them; never row by row through the folder.
        const bool by_thread = plan.front().find("idx_messages_mailbox_thread (mailbox_id=? AND thread_id=?)") != std::string::npos ||
                               plan.front().find("idx_messages_mailbox_newest") != std::string::npos;
        EXPECT_TRUE(by_thread) << folders << " folders, " << threads << " threads: " << plan.front();
    }
}

}  // namespace
