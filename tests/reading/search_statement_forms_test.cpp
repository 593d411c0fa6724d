// The search ranks every match once and orders only the hits it answers, over an index with
// prefix indexes. Its answers must stay those of the plain statement it replaced, run over the
// index as it was before: both over one generated store (identical messages that tie in rank,
// undated mail, Danish letters and diacritics, two accounts, queued and server-deleted mail) for
// a table of queries, account lists and limits. The same holds for the search scored in rowid
// ranges at once on read-only connections, against the single pass on one connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <algorithm>
#include <climits>

#include "app/migrations.h"
#include "core/read_pool.h"
#include "core/store/migrations.h"
#include "core/store/shared_sql.h"
#include "reading/search.h"
#include "support/command_fixture.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;

namespace {

// Linear congruential generator: the state wraps modulo 2^64, and the answer is taken from its
// upper 31 bits because the low bits of such a generator repeat quickly. The same seed gives the
// same store on every run, which the row floors in the tests depend on. n must not be zero.
struct Rng {
    uint64_t s;
    uint64_t below(uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s >> 33) % n;
    }
};

// Doubles each apostrophe so the text can stand inside the INSERT batch: it's becomes 'it''s'.
std::string sql_text(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The statement as it was before, ordered by the index's rank over every match.
std::vector<MessageSummary> plain_search(Db& db, const std::vector<int64_t>& account_ids, const std::string& query,
                                         int64_t limit) {
    // Zero and negative limits become 1. Unclamped, a negative LIMIT would mean no limit at all to
    // SQLite.
    const int64_t clamped = limit < 1 ? 1 : (limit > MAX_SEARCH_HITS ? MAX_SEARCH_HITS : limit);
    if (account_ids.empty()) return {};
    // No value means the query held no words, as with blanks or lone quotes, and the answer is
    // then empty.
    const auto match = build_fts_query(query);
    if (!match) return {};
    // ORDER BY rank names no tie-break, so equal ranks come out as SQLite yields them; the
    // comparisons below need that to be rowid order. The snippet is cut from index column 3,
    // counted from zero, to at most 14 tokens.
    const std::string sql = "SELECT m.id, m.uid, m.mailbox_id, m.subject, m.sender_name, m.sender_addr,\n"
                            "m.date, m.seen, m.has_attachments,\n"
                            "snippet(messages_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 14)\n"
                            "FROM messages_fts\n"
                            "JOIN messages m ON m.id = messages_fts.rowid\n"
                            "WHERE messages_fts MATCH ? AND m.account_id IN (" +
                            sql_placeholders(account_ids.size()) + ") AND " + std::string(NOT_QUEUED_SQL) + "\n" +
                            "ORDER BY rank\n"
                            "LIMIT ?";
    auto st = Stmt::prepare(db, sql);
    EXPECT_TRUE(st.ok());
    if (!st.ok()) return {};
    // Parameters count from 1 and follow the text of the statement: with two accounts the match is
    // 1, the accounts are 2 and 3, and the limit is 4.
    int index = 0;
    EXPECT_TRUE(st->bind(++index, *match).ok());
    for (int64_t id : account_ids) EXPECT_TRUE(st->bind(++index, id).ok());
    EXPECT_TRUE(st->bind(++index, clamped).ok());
    // Result columns 0 to 8 are the message fields, so the snippet is column 9.
    std::vector<MessageSummary> out;
    while (*st->step()) out.push_back(*map_message_summary_row(*st, *st->get_opt_text(9)));
    return out;
}

// The search as one pass on one connection: every match ranked, then the best visible ones.
std::vector<MessageSummary> single_pass_search(Db& db, const std::vector<int64_t>& account_ids, const std::string& query,
                                               int64_t limit) {
    const int64_t clamped = limit < 1 ? 1 : (limit > MAX_SEARCH_HITS ? MAX_SEARCH_HITS : limit);
    if (account_ids.empty()) return {};
    const auto match = build_fts_query(query);
    if (!match) return {};
    // Rank and rowid are enough to order the matches; the message row and its snippet are read
    // later, for the chosen hits only.
    struct Hit {
        double rank;
        int64_t id;
    };
    std::vector<Hit> hits;
    // Every match is scored here, also those in other accounts or queued, since visibility is
    // tested only after the sort.
    auto all = Stmt::prepare(db, "SELECT rowid, bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?");
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return {};
    EXPECT_TRUE(all->bind(1, *match).ok());
    while (*all->step()) hits.push_back({*all->get_f64(1), *all->get_i64(0)});
    // bm25 gives better matches lower values, so ascending order puts the best first. Rowids are
    // distinct, which makes this a total order: std::sort is not stable, but ties still come out
    // one way.
    std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.rank < b.rank || (a.rank == b.rank && a.id < b.id); });
    // Prepared once and bound anew for each hit; a row comes back only if the message belongs to
    // one of the accounts and is not queued.
    auto visible = Stmt::prepare(db, "SELECT 1 FROM messages m WHERE m.id = ? AND m.account_id IN (" +
                                         sql_placeholders(account_ids.size()) + ") AND " + std::string(NOT_QUEUED_SQL));
    EXPECT_TRUE(visible.ok());
    std::vector<int64_t> chosen;
    for (const Hit& h : hits) {
        // The limit counts visible hits, not ranked ones: with limit 1 and a queued message ranked
        // first, the loop goes on to the next.
        if (static_cast<int64_t>(chosen.size()) >= clamped) break;
        int index = 0;
        EXPECT_TRUE(visible->bind(++index, h.id).ok());
        for (int64_t account : account_ids) EXPECT_TRUE(visible->bind(++index, account).ok());
        if (*visible->step()) chosen.push_back(h.id);
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next hit depends on this.
        EXPECT_TRUE(visible->reset().ok());
    }
    std::vector<MessageSummary> out;
    for (int64_t id : chosen) {
        // snippet() works only inside a full-text query, so the match is run again, narrowed to
        // the one rowid. Walking the chosen ids in order keeps the ranking.
        auto row = Stmt::prepare(db, "SELECT m.id, m.uid, m.mailbox_id, m.subject, m.sender_name, m.sender_addr,\n"
                                     "m.date, m.seen, m.has_attachments,\n"
                                     "snippet(messages_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 14)\n"
                                     "FROM messages_fts JOIN messages m ON m.id = messages_fts.rowid\n"
                                     "WHERE messages_fts MATCH ? AND messages_fts.rowid = ?");
        EXPECT_TRUE(row.ok());
        EXPECT_TRUE(row->bind_all(*match, id).ok());
        if (*row->step()) out.push_back(*map_message_summary_row(*row, *row->get_opt_text(9)));
    }
    return out;
}

// Words that begin alike, pairs that differ only in diacritics, capitals outside ASCII, full-text
// operators and words with punctuation. The generator picks by position, so adding or moving a
// word changes the whole store.
const std::vector<std::string> kWords = {
    "faktura", "fakturaen", "fakturaer", "møde",   "mødet",  "mødes",   "blåbær", "blæst",   "æble",    "ærø",
    "øl",      "østerbro",  "ål",        "åben",   "café",   "cafe",    "crème",  "rapport", "projekt", "kontrakt",
    "marts",   "måned",     "maskine",   "mail",   "mig",    "min",     "mindre", "ekko",    "ekstra",  "ek",
    "de",      "det",       "den",       "and",    "annual", "a",       "report", "NEAR",    "OR",      "søren",
    "Åse",     "ÆRLIG",     "Über",      "naïve",  "kl.",    "12:30",   "x-y",    "e-mail",  "dé",      "fa"};

// The lengths fall below, on and above the prefix sizes 2 and 3 of the rebuilt index. Other
// entries have no hits, no words, repeated words or operators. The last literal is split because a
// hex escape would otherwise take in the letters "fa" after it.
const std::vector<std::string> kQueries = {
    "f",       "fa",          "fak",         "fakt",          "faktura",        "fakturaen",   "FAKTURA",  "m",
    "mø",      "mød",         "møde",        "mo",            "bla",            "blå",         "Blå",      "æ",
    "æb",      "ø",           "øs",          "å",             "ål",             "al",          "cafe",     "café",
    "cre",     "crè",         "ek",          "ekk",           "ekko",           "faktura mø",  "møde faktura",
    "rapport projekt ma",     "\"annual report\"",            "qzxjvq",         "faktura qzxjvq",          "AND",
    "OR a",    "ann",         "søren",       "sø",            "example",        "ex",          "ka mo",    "de",
    "d",       "über",        "nai",         "12",            "e-ma",           "x",           "   ",      "",
    "\"\"",    "de de",       "a a a",       "mail\xC2\xA0" "fa"};

class SearchStatementForms : public ::testing::Test {
protected:
    void SetUp() override {
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993),"
               " (2, 'bo@example.org', 'imap.example.org', 993);"
               "INSERT INTO mailboxes (id, account_id, name, role, uidvalidity) VALUES"
               " (1, 1, 'INBOX', 'inbox', 1), (2, 1, 'Sent', 'sent', 1), (3, 1, 'Arkiv', 'archive', 1),"
               " (6, 2, 'INBOX', 'inbox', 1), (7, 2, 'Kunder', 'other', 1);");
        // Repeats are weights: INBOX of account 1 is drawn three times in eight, and account 1 as
        // a whole five times in eight.
        const int64_t folders[] = {1, 1, 1, 2, 3, 6, 6, 7};
        const std::vector<std::string> names = {"", "Søren Ærø", "Åse Østergaard", "Anna", "Café Crème", "Fakturaservice"};
        // All draws come from this one sequence, so an added or removed draw shifts everything
        // generated after it.
        Rng r{1729};
        std::string sql;
        for (int64_t id = 1; id <= kMessages; ++id) {
            const int64_t folder = folders[r.below(std::size(folders))];
            // Must agree with the mailboxes inserted above, where ids 6 and 7 belong to account 2.
            const int64_t account = folder >= 6 ? 2 : 1;
            std::string subject, sender, addr, body, date;
            // About one message in eight, so some 190 of the 1500 share three texts.
            if (r.below(8) == 0) {
                // One of a few identical messages: equal rank, so only the rowid orders them.
                const uint64_t t = r.below(3);
                subject = t == 0 ? "Faktura for marts" : t == 1 ? "Møde om projektet" : "Ekko";
                sender = "Fakturaservice";
                addr = "faktura@example.dk";
                body = t == 0 ? "Her er fakturaen for marts. Venlig hilsen" : t == 1 ? "Mødet er flyttet til mandag kl. 12:30" : "ekko ekko ekko";
                date = "1700000000";
            } else {
                for (size_t n = 1 + r.below(4); n > 0; --n) subject += (subject.empty() ? "" : " ") + kWords[r.below(kWords.size())];
                sender = names[r.below(names.size())];
                addr = "p" + std::to_string(r.below(9)) + "@" + (r.below(2) ? "example.dk" : "firma.dk");
                // Zero to 119 words, so some bodies are empty and the lengths that bm25 weighs
                // vary widely.
                for (size_t n = r.below(120); n > 0; --n) body += kWords[r.below(kWords.size())] + (r.below(9) == 0 ? ".\n" : " ");
                // NULL is spliced in unquoted, as a keyword; the other dates lie on whole hours
                // within a span of 500.
                date = r.below(10) == 0 ? "NULL" : std::to_string(1'700'000'000 + 3600 * static_cast<int64_t>(r.below(500)));
            }
            // The id serves as uid too, which keeps uids distinct within each mailbox. About one
            // message in forty is marked deleted on the server.
            sql += "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen,"
                   " has_attachments, body, server_deleted) VALUES (" +
                   std::to_string(id) + ", " + std::to_string(account) + ", " + std::to_string(folder) + ", " +
                   std::to_string(id) + ", " + sql_text(subject) + ", " + sql_text(sender) + ", " + sql_text(addr) + ", " + date +
                   ", " + std::to_string(r.below(2)) + ", " + std::to_string(r.below(5) == 0) + ", " + sql_text(body) + ", " +
                   std::to_string(r.below(40) == 0) + ");\n";
        }
        // Ids 5, 22, 39 and so on up to 1484: 88 messages with a queued move, which the search has
        // to hide.
        for (int64_t id = 5; id <= kMessages; id += 17)
            sql += "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (" + std::to_string(id) +
                   ", 'move', 3, 1);\n";
        f.exec(sql);
    }

    static constexpr int64_t kMessages = 1500;
    AppFixture f;
};

struct Call {
    std::vector<int64_t> accounts;
    int64_t limit;
};

// Limits 0 and 1000 reach both clamps. Account 3 does not exist, the empty list must answer
// nothing, and an account named twice must not double its hits.
const Call kCalls[] = {{{1, 2}, 200}, {{1, 2}, 1}, {{1, 2}, 7}, {{1, 2}, 0}, {{1, 2}, 1000}, {{1, 2}, 37},
                       {{1}, 200},    {{1}, 3},    {{2}, 200},  {{2}, 11},   {{2, 1}, 64},     {{3}, 200},
                       {{}, 200},     {{2, 2}, 200}};

TEST_F(SearchStatementForms, AnswersAsThePlainStatementOverThePlainIndex) {
    // The store ties in rank where the limits cut.
    EXPECT_GT(query_int(f.db(), "WITH hits AS MATERIALIZED (SELECT bm25(messages_fts) AS r FROM messages_fts"
                                " WHERE messages_fts MATCH '\"fa\"*') SELECT COUNT(*) - COUNT(DISTINCT r) FROM hits"),
              100);
    // Collected before the migration, which replaces the index these answers come from. The list
    // is flat, queries outside and calls inside, and the loop below must walk it in the same
    // order.
    std::vector<std::vector<MessageSummary>> before;
    for (const auto& q : kQueries)
        for (const auto& c : kCalls) before.push_back(plain_search(f.db(), c.accounts, q, c.limit));

    // Start-up rebuilds the index with its prefix indexes.
    Status migrated = run_database_migrations(f.db());
    ASSERT_TRUE(migrated.ok()) << migrated.error().text;
    // Without this check a migration that left the index alone would pass, as the comparison would
    // then run over the old index twice.
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_fts' AND sql LIKE '%prefix=''2 3''%'"), 1);

    size_t i = 0, rows = 0, ordered_rows = 0;
    for (const auto& q : kQueries)
        for (const auto& c : kCalls) {
            const auto& expected = before[i++];
            auto got = search_messages(f.state(), c.accounts, q, c.limit);
            ASSERT_TRUE(got.ok()) << got.error().text;
            EXPECT_EQ(*got, expected) << "query \"" << q << "\", " << c.accounts.size() << " accounts, limit " << c.limit;
            // The old statement over the new index: if this fails too, the index changed the
            // answers and not the search.
            EXPECT_EQ(plain_search(f.db(), c.accounts, q, c.limit), expected) << "prefix index, query \"" << q << "\"";
            rows += expected.size();
            // An answer of one hit cannot show a wrong order, so these rows are counted apart.
            if (expected.size() > 1) ordered_rows += expected.size();
        }
    EXPECT_GT(rows, 20000u);  // the table reaches into the store, not only its empty corners
    EXPECT_GT(ordered_rows, 15000u);
}

TEST_F(SearchStatementForms, ScoredInRowidRangesAtOnceAnswersAsTheSinglePass) {
    ASSERT_TRUE(run_database_migrations(f.db()).ok());
    // Read-only connections to the same file, as start-up opens them after the migrations.
    auto pool = ReadPool::open(f.state().db_path, kReadConnections);
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    // Set only once the pool has opened, and before the searches that are to read through it.
    f.state().read_pool = *pool;
    // The ranges cut through ties: identical messages lie in every range of every split.
    for (int parts = 2; parts <= 4; ++parts)
        for (int part = 0; part < parts; ++part)
            EXPECT_GT(query_int(f.db(), "SELECT COUNT(*) FROM messages WHERE subject = 'Ekko' AND id > " +
                                            std::to_string(kMessages * part / parts) + " AND id <= " +
                                            std::to_string(kMessages * (part + 1) / parts)),
                      1);

    size_t rows = 0;
    for (const auto& q : kQueries)
        for (const auto& c : kCalls) {
            // Worked out once on the main connection, then held against all four splits and the
            // undivided call.
            const auto expected = single_pass_search(f.db(), c.accounts, q, c.limit);
            rows += expected.size();
            for (int parts = 1; parts <= 4; ++parts) {
                auto got = search_messages_split(f.state(), c.accounts, q, c.limit, parts);
                ASSERT_TRUE(got.ok()) << got.error().text;
                EXPECT_EQ(got->hits, expected) << parts << " parts, query \"" << q << "\", " << c.accounts.size()
                                               << " accounts, limit " << c.limit;
                // Nothing commits here, so every split of a search that runs is scored as asked.
                const bool runs = !c.accounts.empty() && build_fts_query(q).has_value();
                // A search with no accounts or no words returns unsplit, so the empty query asked
                // for in 4 parts reports 1.
                EXPECT_EQ(got->parts, runs ? parts : 1) << "query \"" << q << "\"";
            }
            // This call takes no number of parts, so whatever split it settles on must give the
            // same answer.
            auto whole = search_messages(f.state(), c.accounts, q, c.limit);
            ASSERT_TRUE(whole.ok());
            EXPECT_EQ(*whole, expected) << "query \"" << q << "\"";
        }
    EXPECT_GT(rows, 20000u);
}

}  // namespace
