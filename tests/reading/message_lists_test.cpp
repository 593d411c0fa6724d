// Folder list, message lists and conversations through the dispatcher, over one small database:
// two accounts, undated mail, queued operations and a conversation across three folders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using nlohmann::json;

namespace {

// Holds the rows that the expected lists below are worked out from. Commands run against them and
// are compared mostly by id, in order. googletest builds a new fixture for each test, so a test
// may change or add rows without disturbing the next. A message's conversation is its thread_id,
// and a row in message_ops takes the message out of the lists and counts until that row is gone.
class MessageLists : public ::testing::Test {
protected:
    void SetUp() override {
        // Conversation 100 spans folders 10, 11 and 12, and conversation 103 has no dates at all.
        // Folder 10 holds six messages but shows five, since 104 waits to be moved; 201 waits to
        // be purged. Message 105 has a body of 300 characters, for the preview cut.
        f.exec(
            "INSERT INTO accounts (id, email, host, port) VALUES "
            "(1, 'anna@example.dk', 'imap.example.dk', 993), (2, 'bo@example.org', 'imap.example.org', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role, uidvalidity, present) VALUES "
            "(10, 1, 'INBOX', 'inbox', 1, 1), (11, 1, 'Arkiv', 'archive', 1, 1), (12, 1, 'Sent', 'sent', 1, 1),"
            "(13, 1, 'Zebra', 'other', NULL, 1), (14, 1, 'aardvark', 'other', NULL, 1),"
            "(15, 1, 'Aardvark', 'other', NULL, 1), (16, 1, 'Junk', 'junk', NULL, 1), (17, 1, 'Gone', 'other', 1, 0),"
            "(20, 2, 'INBOX', 'inbox', 1, 1), (21, 2, 'Tom', 'other', NULL, 1);"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen,"
            " has_attachments, body, to_addrs, thread_id) VALUES "
            "(100, 1, 10, 1, 'Plan', 'Ann', 'ann@example.dk', 1000, 1, 0, 'Line one' || char(13, 10) || 'Line two',"
            " 'anna@example.dk', 100),"
            "(101, 1, 12, 1, 'Re: Plan', '', 'bo@example.dk', 2000, 1, 0, 'Svar', 'ann@example.dk', 100),"
            "(102, 1, 11, 5, 'Re: Plan', 'ann', 'ann@example.dk', 3000, 0, 1, 'Arkiveret', 'anna@example.dk', 100),"
            "(106, 1, 10, 6, 'Re: Plan igen', 'Ann', 'ann@example.dk', 3500, 1, 0, '', 'anna@example.dk', 100),"
            "(104, 1, 10, 3, 'Queued', 'Dan', 'dan@example.dk', 5000, 0, 0, 'skjult', 'anna@example.dk', 100),"
            "(103, 1, 10, 2, 'Solo', 'Cy', 'cy@example.dk', NULL, 0, 0, 'a', 'anna@example.dk', 103),"
            "(107, 1, 10, 7, 'Solo 2', ' ', 'cy@example.dk', NULL, 1, 0, 'b', 'anna@example.dk', 103),"
            "(105, 1, 10, 4, 'Later', 'Eva', 'eva@example.dk', 4000, 0, 0, printf('%.300c', 'x'), 'anna@example.dk', 105),"
            "(200, 2, 20, 1, 'Other', 'Fie', 'fie@example.org', 1500, 0, 0, 'x', 'bo@example.org', 200),"
            "(201, 2, 20, 2, 'Queued too', 'Fie', 'fie@example.org', 1600, 0, 0, 'y', 'bo@example.org', 201);"
            "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (104, 'move', 11, 1),"
            " (201, 'purge', NULL, 1);");
    }

    // Keeps the order of the rows, so comparing two lists checks the sorting as well as the
    // content. at() throws if a row has no id.
    static std::vector<int64_t> ids(const json& rows) {
        std::vector<int64_t> out;
        for (const auto& r : rows) out.push_back(r.at("id").get<int64_t>());
        return out;
    }

    AppFixture f;
};

using Ids = std::vector<int64_t>;

TEST_F(MessageLists, ListMessagesIsNewestFirstWithUndatedMailLastAndPagingClamped) {
    struct Case {
        int64_t mailbox, limit, offset;
        Ids expected;
    };
    // By date the inbox runs 105 (4000), 106 (3500), 100 (1000), then the undated 107 (uid 7) and
    // 103 (uid 2). Limits of 0 and -3 act as 1, and an offset of -5 acts as 0. An unknown folder
    // gives an empty list, not an error.
    const Case cases[] = {
        {10, 50, 0, {105, 106, 100, 107, 103}},  // undated last, those by uid, highest first
        {10, 0, 0, {105}},
        {10, -3, 0, {105}},
        {10, 2, -5, {105, 106}},
        {10, 2, 2, {100, 107}},
        {10, 50, 9, {}},
        {11, 50, 0, {102}},
        {21, 50, 0, {}},
        {999, 50, 0, {}},
    };
    for (const auto& c : cases) {
        auto v = f.value("list_messages", json{{"mailboxId", c.mailbox}, {"limit", c.limit}, {"offset", c.offset}});
        EXPECT_EQ(ids(v), c.expected) << c.mailbox << " " << c.limit << " " << c.offset;
    }
    auto v = f.value("list_messages", json{{"mailboxId", 10}, {"limit", 50}, {"offset", 0}});
    // Parsing and dumping the literal removes its line breaks but keeps its key order, so the
    // comparison also fixes the order of the fields.
    EXPECT_EQ(v[0].dump(), nlohmann::ordered_json::parse(R"({"id":105,"uid":4,"mailbox_id":10,"subject":"Later","sender_name":"Eva",
        "sender_addr":"eva@example.dk","date":4000,"seen":false,"has_attachments":false,"snippet":null})")
                               .dump());
    // The fifth row is the undated 103: its date is sent as null, not as 0.
    EXPECT_TRUE(v[4]["date"].is_null());
    // Null even for 105, which has a body: this list carries no preview text.
    for (const auto& row : v) EXPECT_TRUE(row["snippet"].is_null());
}

TEST_F(MessageLists, ListMailboxMessagesOrdersByTimeThenIdInEitherDirection) {
    struct Case {
        Ids mailboxes;
        int64_t limit, offset;
        bool newest_first;
        Ids expected;
    };
    // Equal times fall back to the id, and both keys turn with the direction, so 107, 103 becomes
    // 103, 107. Across accounts, 200 (1500) lands between 106 (3500) and 100 (1000). With limit 2
    // and offset 1, 105 is skipped and 106 and 102 are left. An empty folder list means no
    // messages, not every folder.
    const Case cases[] = {
        {{10}, 50, 0, true, {105, 106, 100, 107, 103}},  // undated as time 0: last
        {{10}, 50, 0, false, {103, 107, 100, 106, 105}},  // and first
        {{10, 11, 12}, 50, 0, true, {105, 106, 102, 101, 100, 107, 103}},
        {{10, 20}, 50, 0, true, {105, 106, 200, 100, 107, 103}},
        {{10, 11, 12}, 2, 1, true, {106, 102}},
        {{10}, 0, -1, true, {105}},
        {{}, 50, 0, true, {}},
        {{999}, 50, 0, true, {}},
    };
    for (const auto& c : cases) {
        auto v = f.value("list_mailbox_messages", json{{"mailboxIds", c.mailboxes},
                                                       {"limit", c.limit},
                                                       {"offset", c.offset},
                                                       {"newestFirst", c.newest_first}});
        EXPECT_EQ(ids(v), c.expected) << json(c.mailboxes).dump() << " " << c.limit << " " << c.offset;
    }
}

TEST_F(MessageLists, MessageItemsCarryTheSenderFallbackAndAShortenedPreview) {
    auto v = f.value("list_mailbox_messages",
                     json{{"mailboxIds", {10, 12}}, {"limit", 50}, {"offset", 0}, {"newestFirst", false}});
    // Stops the test on a wrong order, since the checks below pick rows by position. The times are
    // 0, 0, 1000, 2000, 3500 and 4000.
    ASSERT_EQ(ids(v), (Ids{103, 107, 100, 101, 106, 105}));
    // Message 101 has an empty sender_name, so its address stands in as the sender.
    EXPECT_EQ(v[3].dump(), nlohmann::ordered_json::parse(R"({"id":101,"mailbox_id":12,"subject":"Re: Plan","sender":"bo@example.dk",
        "sender_addr":"bo@example.dk","recipient":"ann@example.dk","timestamp":2000,"preview":"Svar","seen":true,
        "has_attachments":false})")
                               .dump());
    EXPECT_EQ(v[1]["sender"], " ");  // one blank is a name
    // Undated mail is sorted as time 0 but still reported without a time.
    EXPECT_TRUE(v[1]["timestamp"].is_null());
    EXPECT_EQ(v[2]["preview"], "Line one  Line two");  // CR and LF each become a space
    EXPECT_EQ(v[4]["preview"], "");
    // The 300 characters are cut to 200, with no mark added for the part left out.
    EXPECT_EQ(v[5]["preview"], std::string(200, 'x'));
}

TEST_F(MessageLists, ListThreadsPagesByConversationWithTheListedFoldersOnly) {
    struct Case {
        Ids mailboxes;
        int64_t limit, offset;
        bool newest_first;
        Ids expected;
    };
    // The ids are conversation ids, and limit and offset count conversations, not messages.
    // Conversation 100 is placed by its newest visible message, 106 at 3500, after 105 at 4000.
    // Folder 11 alone finds it through 102, with the limit of -2 acting as 1. Conversation 201
    // does not appear, since its only message waits to be purged.
    const Case cases[] = {
        {{10}, 50, 0, true, {105, 100, 103}},
        {{10}, 50, 0, false, {103, 100, 105}},
        {{10, 11, 12}, 50, 0, true, {105, 100, 103}},
        {{10}, 1, 1, true, {100}},
        {{10}, 50, 3, true, {}},  // past the last conversation
        {{11}, -2, 0, true, {100}},
        {{10, 20}, 50, 0, true, {105, 100, 200, 103}},
        {{}, 50, 0, true, {}},
        {{21}, 50, 0, true, {}},
    };
    for (const auto& c : cases) {
        auto v = f.value("list_threads", json{{"mailboxIds", c.mailboxes},
                                              {"limit", c.limit},
                                              {"offset", c.offset},
                                              {"newestFirst", c.newest_first}});
        EXPECT_EQ(ids(v), c.expected) << json(c.mailboxes).dump() << " " << c.limit << " " << c.offset;
    }
}

TEST_F(MessageLists, AConversationAcrossFoldersIsOneRowSummarisedFromItsMessages) {
    auto all = f.value("list_threads", json{{"mailboxIds", {10, 11, 12}}, {"limit", 50}, {"offset", 0}, {"newestFirst", true}});
    // Guards the indexing below: the order is 105, 100, 103, so the conversation under test is at
    // position 1.
    ASSERT_EQ(all.size(), 3u);
    const auto& plan = all[1];
    EXPECT_EQ(plan["id"], 100);
    // The subject comes from the newest visible message, 106, not from the one that began the
    // conversation.
    EXPECT_EQ(plan["subject"], "Re: Plan igen");
    // Message 101 has no name and gives its address, 102 adds "ann" as a name of its own, and the
    // second "Ann", from 106, is dropped.
    EXPECT_EQ(plan["participants"], json({"Ann", "bo@example.dk", "ann"}));  // first appearance, exact comparison
    EXPECT_EQ(plan["last_updated"], 3500);
    // Only 102 counts. The queued 104 is unread too, but it is hidden.
    EXPECT_EQ(plan["unread"], 1);
    EXPECT_EQ(plan["has_attachments"], true);
    EXPECT_EQ(ids(plan["messages"]), (Ids{100, 101, 102, 106}));  // oldest first, the queued one hidden
    EXPECT_EQ(plan["messages"][0]["preview"], "Line one  Line two");
    // Walks the keys in the order they were sent, which a comparison by name would not check.
    std::vector<std::string> keys;
    for (auto it = plan.begin(); it != plan.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "subject", "participants", "last_updated", "unread",
                                              "has_attachments", "messages"}));

    // The same conversation with the inbox alone. Without 101 and 102 it loses the unread message,
    // the attachment and two participants: the summary covers the listed folders only.
    auto inbox = f.value("list_threads", json{{"mailboxIds", {10}}, {"limit", 50}, {"offset", 0}, {"newestFirst", true}});
    EXPECT_EQ(ids(inbox[1]["messages"]), (Ids{100, 106}));
    EXPECT_EQ(inbox[1]["participants"], json({"Ann"}));
    EXPECT_EQ(inbox[1]["unread"], 0);
    EXPECT_EQ(inbox[1]["has_attachments"], false);

    // Every message undated: no time, and the subject of the highest id.
    const auto& solo = inbox[2];
    EXPECT_EQ(solo["id"], 103);
    EXPECT_TRUE(solo["last_updated"].is_null());
    EXPECT_EQ(solo["subject"], "Solo 2");
    // Both messages come from the same address, yet two participants are listed: the shown names
    // are compared, not the addresses.
    EXPECT_EQ(solo["participants"], json({"Cy", " "}));
    EXPECT_EQ(solo["unread"], 1);
}

TEST_F(MessageLists, ThreadMessagesShowsTheWholeConversationOldestFirst) {
    // No folder is given, and the messages come from three of them: 100 and 106 from the inbox,
    // 101 from Sent and 102 from the archive.
    EXPECT_EQ(ids(f.value("thread_messages", json{{"threadId", 100}})), (Ids{100, 101, 102, 106}));
    EXPECT_EQ(ids(f.value("thread_messages", json{{"threadId", 103}})), (Ids{103, 107}));
    EXPECT_EQ(f.value("thread_messages", json{{"threadId", 999}}), json::array());
    // Conversation 201 exists, but its only message is queued, so it answers just like the unknown
    // 999.
    EXPECT_EQ(f.value("thread_messages", json{{"threadId", 201}}), json::array());
}

TEST_F(MessageLists, AWithdrawnOperationBringsTheMessageBackInItsPlace) {
    // The message row itself was not touched by the queued move, so deleting the operation is
    // enough to show it again.
    f.exec("DELETE FROM message_ops WHERE message_id = 104;");
    // With the date 5000 it comes before 105 (4000) and takes the first place.
    EXPECT_EQ(ids(f.value("list_messages", json{{"mailboxId", 10}, {"limit", 2}, {"offset", 0}})), (Ids{104, 105}));
    EXPECT_EQ(ids(f.value("thread_messages", json{{"threadId", 100}})), (Ids{100, 101, 102, 106, 104}));
    auto threads = f.value("list_threads", json{{"mailboxIds", {10}}, {"limit", 1}, {"offset", 0}, {"newestFirst", true}});
    // The returned message also lifts its conversation: 5000 now beats the 4000 of conversation
    // 105, which came first before.
    EXPECT_EQ(ids(threads), (Ids{100}));
    EXPECT_EQ(threads[0]["subject"], "Queued");
    // Only inbox messages count here: Ann from 100 and 106, then Dan from 104.
    EXPECT_EQ(threads[0]["participants"], json({"Ann", "Dan"}));
}

TEST_F(MessageLists, PagesAreCutAtFiveHundredRows) {
    // Adds 600 messages to the empty folder 13, with ids 1001 to 1600. Each is its own
    // conversation, so both kinds of paging have more than 500 rows to cut.
    f.exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO messages (id, account_id, mailbox_id, uid, date, thread_id) "
        "SELECT 1000 + i, 1, 13, i, i, 1000 + i FROM n;");
    json page{{"mailboxIds", {13}}, {"limit", 10000}, {"offset", 0}, {"newestFirst", true}};
    EXPECT_EQ(f.value("list_mailbox_messages", page).size(), 500u);
    EXPECT_EQ(f.value("list_threads", page).size(), 500u);
    EXPECT_EQ(f.value("list_messages", json{{"mailboxId", 13}, {"limit", 10000}, {"offset", 0}}).size(), 500u);
    // The cap applies to the page size, not to the offset: after 550 of the 600 conversations, the
    // last 50 can still be reached.
    page["offset"] = 550;
    EXPECT_EQ(f.value("list_threads", page).size(), 50u);
}

TEST_F(MessageLists, FolderListIsInRoleOrderThenByteOrderWithLiveCounts) {
    auto v = f.value("list_mailboxes", json{{"accountId", 1}});
    std::vector<std::string> names;
    for (const auto& m : v) names.push_back(m["name"]);
    // The first four follow their roles, whatever their names. The rest share the role other and
    // sort by byte, so capitals come first and "aardvark" lands after "Zebra". The folder Gone has
    // present set to 0 and is left out.
    EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Sent", "Arkiv", "Junk", "Aardvark", "Zebra", "aardvark"}));
    EXPECT_EQ(v[0]["total"], 5);  // the queued message is not counted
    // The unread ones are 103 and 105; the queued 104 is unread too but is not counted.
    EXPECT_EQ(v[0]["unread"], 2);
    EXPECT_EQ(v[2]["total"], 1);
    EXPECT_EQ(v[4]["total"], 0);
    // Aardvark has no uidvalidity and is reported as not synced.
    EXPECT_EQ(v[4]["synced"], false);

    auto other = f.value("list_mailboxes", json{{"accountId", 2}});
    ASSERT_EQ(other.size(), 2u);
    // Account 2 has two messages in its inbox, and 201 waits to be purged, so one is left.
    EXPECT_EQ(other[0]["total"], 1);
    EXPECT_EQ(other[0]["unread"], 1);
    EXPECT_EQ(other[1]["total"], 0);
    EXPECT_EQ(f.value("list_mailboxes", json{{"accountId", 9}}), json::array());
}

TEST_F(MessageLists, AMissingArgumentIsAPlainTextAndARowOfTheWrongTypeALocalError) {
    // The argument newestFirst is left out on purpose.
    auto e = f.error("list_threads", json{{"mailboxIds", {10}}, {"limit", 5}, {"offset", 0}});
    // This error is a bare string, not an object with a class. The assertion stops the test before
    // get<std::string>, which would throw on another type.
    ASSERT_TRUE(e.is_string());
    EXPECT_EQ(e.get<std::string>().rfind("invalid args `newestFirst` for command `list_threads`: ", 0), 0u) << e;

    // SQLite keeps text that it cannot turn into a number as text, so the update succeeds and the
    // trouble shows only when the row is read.
    f.exec("UPDATE messages SET date = 'snart' WHERE id = 105;");
    // One unreadable row fails the whole answer: the list is not sent with that message silently
    // missing.
    for (const char* cmd : {"list_mailbox_messages", "list_threads"}) {
        auto err = f.error(cmd, json{{"mailboxIds", {10}}, {"limit", 5}, {"offset", 0}, {"newestFirst", true}});
        EXPECT_EQ(err["class"], "local") << cmd << err;
    }
    // Conversation 105 consists of that one message, so this command has to read the changed row
    // too.
    EXPECT_EQ(f.error("thread_messages", json{{"threadId", 105}})["class"], "local");
    EXPECT_EQ(f.error("list_messages", json{{"mailboxId", 10}, {"limit", 5}, {"offset", 0}})["class"], "local");
}

}  // namespace
