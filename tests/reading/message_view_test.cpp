// get_message and set_seen through the dispatcher.
#include <gtest/gtest.h>

#include <string>

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using nlohmann::json;

namespace {

// Seeds one account, two mailboxes and three messages straight into the database for each test,
// then sends get_message and set_seen through the fixture. The answers are compared with the
// seeded columns, and the columns that no answer shows are read back with SQL from the same
// database.
class MessageView : public ::testing::Test {
protected:
    void SetUp() override {
        // Message 1 fills the fields that get_message answers and has a move queued; its uid of
        // 4000000000 does not fit a signed 32-bit integer. Message 2 has a NULL date and HTML that
        // was not fetched. Message 3 was fetched but has no HTML.
        f.exec(
            "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role) VALUES (10, 1, 'INBOX', 'inbox'), (11, 1, 'Arkiv', 'archive');"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen,"
            " has_attachments, body, body_html, html_fetched, to_addrs, cc_addrs, message_id, refs, thread_id) VALUES "
            "(1, 1, 10, 4000000000, 'Møde', 'Ann', 'ann@example.dk', 1700000000, 1, 1, 'Hej', '<p>Hej</p>', 1,"
            " 'anna@example.dk', 'cc@example.dk', 'm1@example.dk', '<r0@example.dk>', 1),"
            "(2, 1, 10, 2, 'Gammel', '', 'old@example.dk', NULL, 0, 0, '', '', 0, '', '', '', '', 0),"
            "(3, 1, 10, 3, 'Tekst', 'Bo', 'bo@example.dk', 5, 0, 0, 'kun tekst', '', 1, '', '', '', '', 3);"
            "INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (1, 'move', 11);");
    }
    AppFixture f;
};

TEST_F(MessageView, GetMessageAnswersEveryFieldInOrderAlsoWhileAMoveIsQueued) {
    auto v = f.value("get_message", json{{"id", 1}});
    // Comparing the dumped text instead of the values makes key order count, since ordered_json
    // keeps the order written here. Parsing the literal first removes its line breaks and
    // indentation.
    EXPECT_EQ(v.dump(), nlohmann::ordered_json::parse(R"({"id":1,"account_id":1,"uid":4000000000,"seen":true,
        "subject":"Møde","sender_name":"Ann","sender_addr":"ann@example.dk","date":1700000000,"has_attachments":true,
        "body":"Hej","has_html":true,"html_known":true,"to_addrs":"anna@example.dk","cc_addrs":"cc@example.dk",
        "message_id":"m1@example.dk","refs":"<r0@example.dk>","thread_id":1})")
                            .dump());
}

TEST_F(MessageView, HtmlFlagsTellStoredUnknownAndKnownAbsent) {
    struct Case {
        int64_t id;
        bool has_html, html_known;
    };
    for (const auto& c : {Case{1, true, true}, Case{2, false, false}, Case{3, false, true}}) {
        auto v = f.value("get_message", json{{"id", c.id}});
        EXPECT_EQ(v["has_html"], c.has_html) << c.id;
        EXPECT_EQ(v["html_known"], c.html_known) << c.id;
    }
    auto old = f.value("get_message", json{{"id", 2}});
    // A NULL date must arrive as JSON null, not as 0, while a stored thread_id of 0 stays a
    // number.
    EXPECT_TRUE(old["date"].is_null());
    EXPECT_EQ(old["thread_id"], 0);
}

TEST_F(MessageView, AnUnknownIdIsNullNotAnError) {
    EXPECT_TRUE(f.value("get_message", json{{"id", 99}}).is_null());
    EXPECT_TRUE(f.value("set_seen", json{{"id", 99}, {"seen", true}}).is_null());
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM messages WHERE seen_dirty = 1"), 0);
}

TEST_F(MessageView, SetSeenCountsOnlyRealChangesAndLeavesTheOutboxMark) {
    EXPECT_TRUE(f.value("set_seen", json{{"id", 2}, {"seen", false}}).is_null());  // no change
    // One query covers both columns: the sum is 0 when neither the mark nor the revision has
    // moved.
    EXPECT_EQ(query_int(f.db(), "SELECT seen_dirty + seen_revision FROM messages WHERE id = 2"), 0);

    // Message 2 starts unseen, so true is a change (revision 1), the repeated true is none, and
    // false is a change again (revision 2). The flag is back at its seeded value, yet seen_dirty
    // stays 1.
    EXPECT_TRUE(f.value("set_seen", json{{"id", 2}, {"seen", true}}).is_null());
    EXPECT_TRUE(f.value("set_seen", json{{"id", 2}, {"seen", true}}).is_null());
    EXPECT_TRUE(f.value("set_seen", json{{"id", 2}, {"seen", false}}).is_null());
    EXPECT_EQ(query_int(f.db(), "SELECT seen FROM messages WHERE id = 2"), 0);
    EXPECT_EQ(query_int(f.db(), "SELECT seen_dirty FROM messages WHERE id = 2"), 1);
    EXPECT_EQ(query_int(f.db(), "SELECT seen_revision FROM messages WHERE id = 2"), 2);
    EXPECT_EQ(f.value("get_message", json{{"id", 2}})["seen"], false);
}

}  // namespace
