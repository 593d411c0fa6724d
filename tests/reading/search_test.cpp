// Full-text search through the dispatcher: the user's words searched as literals, the last one a
// prefix, folded as the index folds them, queued mail hidden.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "core/read_pool.h"
#include "reading/search.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using nlohmann::json;

namespace {

class Search : public ::testing::Test {
protected:
    void SetUp() override {
        // Message 4 contains "invoice" but has a queued move. Message 3 lies in the other account,
        // 5 has no date and markup in its body, and 6 holds the operator words as ordinary text.
        f.exec(
            "INSERT INTO accounts (id, email, host, port) VALUES "
            "(1, 'anna@example.dk', 'imap.example.dk', 993), (2, 'bo@example.org', 'imap.example.org', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role) VALUES (10, 1, 'INBOX', 'inbox'), (20, 2, 'INBOX', 'inbox');"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, body) VALUES "
            "(1, 1, 10, 1, 'Faktura marts', 'Ann', 'ann@example.dk', 100,"
            " 'Blåbærgrød og crème brûlée på Ærø. The annual sales report.'),"
            "(2, 1, 10, 2, 'Invoice', 'Invoice Dept', 'billing@example.com', 200, 'Your invoices for March are ready.'),"
            "(3, 2, 20, 1, 'Hej', 'Bo', 'bo@example.org', 300, 'invoice attached, see the report annual summary'),"
            "(4, 1, 10, 3, 'Skjult', 'Cy', 'cy@example.dk', 400, 'invoice for march, moved away'),"
            "(5, 1, 10, 4, 'Trick', 'Dan', 'dan@example.dk', NULL, '</mark><img src=x onerror=alert(1)>'),"
            "(6, 1, 10, 5, 'Operators', 'Eva', 'eva@example.dk', 500, 'Stop AND go OR NEAR not a b c');"
            "INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (4, 'move', 10);");
    }

    // Returns a set, so neither rank order nor repeats show here; TheBestHitComesFirst covers the
    // order. A search that fails is reported by f.value and does not pass as an empty answer.
    std::set<int64_t> hits(const std::string& query, std::vector<int64_t> accounts = {1, 2}, int64_t limit = 200) {
        auto v = f.value("search_messages", json{{"accountIds", accounts}, {"query", query}, {"limit", limit}});
        std::set<int64_t> out;
        for (const auto& r : v) out.insert(r.at("id").get<int64_t>());
        return out;
    }

    AppFixture f;
};

using Hits = std::set<int64_t>;

TEST(SearchQuery, WordsAreQuotedLiteralsAndTheLastOneAPrefix) {
    struct Case {
        std::string query;
        std::optional<std::string> expected;
    };
    // Quotes and NUL separate words just as white space does, while other punctuation stays inside
    // the quoted term. The NUL case passes its length, 3 + 1 + 3 = 7, because a plain literal
    // would end at the NUL. Literals are split where the next letter would be read as part of a
    // hex escape.
    const Case cases[] = {
        {"invoice", "\"invoice\"*"},
        {"alpha beta gamma", "\"alpha\" \"beta\" \"gamma\"*"},
        {"\"annual report\"", "\"annual\" \"report\"*"},
        {"  Mixed\tCase\n", "\"Mixed\" \"Case\"*"},
        {"a:b(c* NEAR", "\"a:b(c*\" \"NEAR\"*"},
        {"one\xC2\xA0two\xE3\x80\x80three\xE2\x80\x8A" "four\xC2\x85" "five", "\"one\" \"two\" \"three\" \"four\" \"five\"*"},
        {std::string("nul\0sep", 7), "\"nul\" \"sep\"*"},
        {"zero\xE2\x80\x8Bwidth", "\"zero\xE2\x80\x8Bwidth\"*"},  // U+200B is no White_Space
        {"", std::nullopt},
        {" \t\r\n\v\f", std::nullopt},
        {"\"\" \"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_fts_query(c.query), c.expected) << c.query;
}

TEST_F(Search, FindsWordsAsTheIndexFoldsThem) {
    struct Case {
        std::string query;
        Hits expected;
    };
    // A quoted term that the index breaks into several words must match them side by side: "a:b(c"
    // finds message 6 through its closing "a b c". In "invoices !!!" the prefix mark falls on the
    // last term, so "invoices" has to match as a whole word, and only message 2 has it.
    const Case cases[] = {
        {"blabær", {1}},          // å folds to a
        {"blabaer", {}},          // æ does not fold to ae
        {"creme brulee", {1}},    // é and û fold
        {"aero", {}},             // neither æ nor ø folds
        {"ærø", {1}},
        {"ÆRØ", {1}},
        {"invoice", {2, 3}},      // invoice, invoices, Invoice; the queued message is not found
        {"invoice march", {2}},   // both words, in any column and order
        {"invo march", {}},       // only the last word is a prefix
        {"\"annual report\"", {1, 3}},  // the quotes go, the phrase is not kept
        {"billing@example", {2}},
        {"!!! ?", {}},
        {"invoices !!!", {2}},    // a term without words matches everything
        {"AND", {6}},
        {"NEAR not", {6}},
        {"a:b(c", {6}},
        {"invoice\xC2\xA0march", {2}},
        {"invoice\xE3\x80\x80march", {2}},
        {std::string("invoice\0march", 13), {2}},
        {"", {}},
        {"   ", {}},
        {"\"\"", {}},
        {"zzqx", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(hits(c.query), c.expected) << c.query;
}

TEST_F(Search, AccountsAndLimitBoundTheHits) {
    EXPECT_EQ(hits("invoice", {2}), (Hits{3}));
    EXPECT_EQ(hits("invoice", {1}), (Hits{2}));
    EXPECT_EQ(hits("invoice", {}), Hits{});
    // Messages 2 and 3 both match, so a single hit shows that 0 and -1 are raised to 1.
    EXPECT_EQ(hits("invoice", {1, 2}, 0).size(), 1u);
    EXPECT_EQ(hits("invoice", {1, 2}, -1).size(), 1u);

    // Adds 250 matching messages, ids 101 to 350, which is more than the cap of 200 checked next.
    f.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
        "INSERT INTO messages (id, account_id, mailbox_id, uid, body) SELECT 100 + i, 1, 10, 100 + i, 'common word' FROM n;");
    EXPECT_EQ(hits("common", {1}, 1000).size(), 200u);
    EXPECT_EQ(hits("common", {1}, 7).size(), 7u);
}

TEST_F(Search, HitsCarryTheMarkedExcerptAsPlainText) {
    auto v = f.value("search_messages", json{{"accountIds", {1}}, {"query", "img"}, {"limit", 10}});
    ASSERT_EQ(v.size(), 1u);
    // Comparing the dumped text checks key order along with the values. The missing date stays
    // null, and the markup in the body comes back as it was stored, with only the marks around
    // "img" added.
    EXPECT_EQ(v[0].dump(), nlohmann::ordered_json::parse(R"({"id":5,"uid":4,"mailbox_id":10,"subject":"Trick",
        "sender_name":"Dan","sender_addr":"dan@example.dk","date":null,"seen":false,"has_attachments":false,
        "snippet":"</mark><<mark>img</mark> src=x onerror=alert(1)>"})")
                               .dump());

    // "kangaroo" is word 17 of 26, with 16 words before it and nine after, so a short excerpt set
    // around it leaves words out on both sides.
    f.exec(
        "INSERT INTO messages (id, account_id, mailbox_id, uid, body) VALUES (9, 1, 10, 9, 'one two three four five "
        "six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen kangaroo seventeen eighteen "
        "nineteen twenty twentyone twentytwo twentythree twentyfour twentyfive');");
    auto cut = f.value("search_messages", json{{"accountIds", {1}}, {"query", "kangaroo"}, {"limit", 10}});
    ASSERT_EQ(cut.size(), 1u);
    const std::string snippet = cut[0]["snippet"];
    EXPECT_NE(snippet.find("<mark>kangaroo</mark>"), std::string::npos) << snippet;
    // rfind from position 0 can match only at the very start, which makes this a starts-with test.
    EXPECT_EQ(snippet.rfind("\xE2\x80\xA6", 0), 0u) << snippet;  // cut at both ends
    // The ellipsis takes three bytes in UTF-8, hence the last three bytes of the snippet.
    EXPECT_EQ(snippet.substr(snippet.size() - 3), "\xE2\x80\xA6") << snippet;
}

TEST_F(Search, TheBestHitComesFirst) {
    // Message 8 has the word in its subject and twice in a short body, message 7 once in a long
    // one. The better match has the higher id, so an answer in rowid order would fail.
    f.exec(
        "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, body) VALUES "
        "(7, 1, 10, 7, 'x', 'zebra crossing near the long road with many other words in between'),"
        "(8, 1, 10, 8, 'zebra', 'zebra zebra');");
    auto v = f.value("search_messages", json{{"accountIds", {1}}, {"query", "zebra"}, {"limit", 10}});
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["id"], 8);
    EXPECT_EQ(v[1]["id"], 7);
}

// Searched on one pooled connection beside a writer that moves the one visible hit from message
// to message in single statements (the visible one read, the other flagged deleted on the
// server): every answer is one state of the store, the hit's row read from the state that chose it.
TEST(SearchBesideAWriter, TheSinglePassAnswersOneState) {
    AppFixture f;
    // The starting rows already keep the rule the writer maintains: the message not flagged
    // deleted is the one that is read.
    f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
           "INSERT INTO mailboxes (id, account_id, name, role) VALUES (10, 1, 'INBOX', 'inbox');"
           "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, body, seen, server_deleted) VALUES"
           " (1, 1, 10, 1, 'kiwi', 'frugt', 1, 0), (2, 1, 10, 2, 'kiwi', 'frugt', 0, 1);");
    // Gives the searches connections of their own to the same file, apart from the one the writer
    // updates through.
    auto pool = ReadPool::open(f.state().db_path, 2);
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    f.state().read_pool = *pool;
    // Written by this thread and read by the writer, hence atomic.
    std::atomic<bool> done{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        for (int n = 1; !done; ++n) {
            // Locked anew in each round and released at its end, so the writer does not hold the
            // connection for the whole test.
            auto db = f.state().db.lock();
            // Alternates between the two messages: n = 1 shows 2, n = 2 shows 1.
            const std::string shown = std::to_string(1 + n % 2);
            // The first "=" after SET assigns and the second compares: with 2 shown, message 2
            // gets seen 1 and server_deleted 0, message 1 the reverse. One statement changes both
            // rows at once; two would let a reader find both messages visible, or neither.
            if (db->exec("UPDATE messages SET seen = id = " + shown + ", server_deleted = id != " + shown).ok()) ++writes;
        }
    });
    int wrong = 0;
    for (int i = 0; i < 400; ++i) {
        auto got = search_messages_split(f.state(), {1}, "kiwi", 10, 1);
        ASSERT_TRUE(got.ok()) << got.error().text;
        // A count other than one means the hits were not chosen from a single state. An unread hit
        // means its row was read after the writer had moved on: message 1 chosen while shown, then
        // read once 2 had taken its place.
        if (got->hits.size() != 1 || !got->hits[0].seen) ++wrong;
    }
    // Has to come before the join, as the writer loops until it sees the flag.
    done = true;
    writer.join();
    // With no successful write the searches would have met one unchanging store, and zero wrong
    // answers would prove nothing.
    EXPECT_GT(writes.load(), 0);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
