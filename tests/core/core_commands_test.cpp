// stats, list_accounts, microsoft_available, list_mailboxes and set_seen through the dispatcher,
// on a real database file.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using nlohmann::json;

namespace {

// gtest builds a new fixture object, with its own AppFixture, for each test, so a row one test
// changes or deletes is seeded again for the next.
class CoreCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Account 1 gets four messages (100 to 103) and account 3 gets three (300 to 302). The
        // counts asserted below follow from these rows, so a row added here changes them.
        f.exec(
            "INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port) VALUES "
            "(1, 'anna@example.dk', 'imap.example.dk', 993, 'smtp.example.dk', 465),"
            "(3, 'bo@example.org', 'imap.example.org', 993, 'smtp.example.org', 587);"
            "INSERT INTO mailboxes (id, account_id, name, role, delimiter, uidvalidity, history_done, remote_total) VALUES "
            "(10, 1, 'INBOX', 'inbox', '/', 7, 1, 5),"
            "(11, 1, 'Udg&AOU-ende', 'other', NULL, NULL, 0, 0),"
            "(12, 1, 'Sent', 'sent', '/', 9, 0, 2),"
            "(13, 1, 'Gammel', 'other', '/', 3, 1, 1),"
            "(30, 3, 'INBOX', 'inbox', '.', 1, 1, 3);"
            "UPDATE mailboxes SET present = 0 WHERE id = 13;"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, seen) VALUES "
            "(100, 1, 10, 1, 0), (101, 1, 10, 2, 1), (102, 1, 10, 3, 0), (103, 1, 12, 1, 1),"
            "(300, 3, 30, 1, 0), (301, 3, 30, 2, 0), (302, 3, 30, 3, 1);"
            // A queued move hides message 102 from the lists, not from the statistics.
            "INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (102, 'move', 12);");
    }
    AppFixture f;
};

TEST_F(CoreCommands, StatsCountsEveryStoredMessageOfTheAccountsOnce) {
    auto all = f.value("stats", json{{"accountIds", {1, 3}}});
    // rfind with position 0 can match only at the start, so this fixes the key order and the sum 4
    // + 3 = 7 while leaving the byte count open.
    EXPECT_EQ(all.dump().rfind("{\"messages\":7,\"db_bytes\":", 0), 0u) << all.dump();
    EXPECT_EQ(all["db_bytes"], static_cast<int64_t>(std::filesystem::file_size(f.state().db_path)));
    EXPECT_GT(all["db_bytes"].get<int64_t>(), 0);
    // Naming account 3 twice still gives 3, not 6.
    EXPECT_EQ(f.value("stats", json{{"accountIds", {3, 3}}})["messages"], 3);
    EXPECT_EQ(f.value("stats", json{{"accountIds", {1}}})["messages"], 4);
    EXPECT_EQ(f.value("stats", json{{"accountIds", {99}}})["messages"], 0);
    // An empty list means no accounts, not all of them.
    EXPECT_EQ(f.value("stats", json{{"accountIds", json::array()}})["messages"], 0);
    // The checkpoint empties the write-ahead log.
    auto wal = f.state().db_path;
    wal += "-wal";
    EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0u, 0u);
}

TEST_F(CoreCommands, StatsWithAnUnmeasurableFileAnswersZeroBytes) {
    // Only the recorded path changes, and the test creates nothing there. The messages are still
    // counted, and the failed size lookup gives 0 instead of an error.
    f.state().db_path = f.dir() / "elsewhere.db";
    auto v = f.value("stats", json{{"accountIds", {1}}});
    EXPECT_EQ(v["messages"], 4);
    EXPECT_EQ(v["db_bytes"], 0);
}

TEST_F(CoreCommands, ListAccountsAnswersTheTwelveKeysInOrder) {
    auto v = f.value("list_accounts", json::object());
    ASSERT_EQ(v.size(), 2u);
    // sent_mailbox is null even though mailbox 12 has the role sent: the answer does not derive it
    // from the folder list.
    EXPECT_EQ(v[0].dump(),
              R"({"id":1,"email":"anna@example.dk","host":"imap.example.dk","port":993,"mailbox":"INBOX",)"
              R"("smtp_host":"smtp.example.dk","smtp_port":465,"sent_mailbox":null,"uidvalidity":null,"last_uid":0,)"
              R"("signature":"","cred_kind":"app_password"})");
    EXPECT_EQ(v[1]["id"], 3);
    f.exec("DELETE FROM accounts");
    EXPECT_EQ(f.value("list_accounts", json::object()), json::array());
}

TEST_F(CoreCommands, MicrosoftIsAlwaysAvailable) { EXPECT_EQ(f.value("microsoft_available", json::object()), true); }

TEST_F(CoreCommands, ListMailboxesInRoleOrderWithDisplayNamesAndLiveCounts) {
    auto v = f.value("list_mailboxes", json{{"accountId", 1}});
    ASSERT_EQ(v.size(), 3u);  // the absent folder is not listed
    // Of messages 100, 101 and 102 the last is hidden by its queued move, which leaves total 2.
    // Only 100 of the other two is unseen, so unread is 1. remote_total is the stored 5 and does
    // not depend on these counts.
    EXPECT_EQ(v[0].dump(),
              R"({"id":10,"account_id":1,"name":"INBOX","display_name":"INBOX","role":"inbox","delimiter":"/",)"
              R"("selectable":true,"synced":true,"total":2,"unread":1,"history_done":true,"remote_total":5})");
    // Role decides before id: Sent (12) precedes the other folder (11).
    EXPECT_EQ(v[1]["name"], "Sent");
    EXPECT_EQ(v[2]["name"], "Udg&AOU-ende");
    // &AOU- is modified UTF-7 for å. name keeps the stored spelling, and only display_name is
    // decoded.
    EXPECT_EQ(v[2]["display_name"], "Udgående");
    EXPECT_EQ(v[2]["delimiter"], nullptr);
    EXPECT_EQ(v[2]["synced"], false);
    EXPECT_EQ(v[2]["total"], 0);
    EXPECT_EQ(f.value("list_mailboxes", json{{"accountId", 42}}), json::array());
}

TEST_F(CoreCommands, AFolderWhoseMessagesAreAllQueuedCountsNothing) {
    // Message 103 is the only one in Sent, so queuing it must leave the folder listed with zeros,
    // not drop its row.
    f.exec("INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (103, 'move', 10)");
    auto v = f.value("list_mailboxes", json{{"accountId", 1}});
    EXPECT_EQ(v[1]["name"], "Sent");
    EXPECT_EQ(v[1]["total"], 0);
    EXPECT_EQ(v[1]["unread"], 0);
}

TEST_F(CoreCommands, ListMailboxesReportsABadRowAsALocalError) {
    // In an ordinary table SQLite keeps text that is not a number as text, even in an integer
    // column, so the update succeeds and the trouble appears only when the row is read.
    f.exec("UPDATE mailboxes SET remote_total = 'mange' WHERE id = 10");
    auto e = f.error("list_mailboxes", json{{"accountId", 1}});
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["class"], "local");
}

TEST_F(CoreCommands, SetSeenMarksOnlyRealChanges) {
    auto rev = [&] { return query_int(f.db(), "SELECT seen_revision FROM messages WHERE id = 100"); };
    auto dirty = [&] { return query_int(f.db(), "SELECT seen_dirty FROM messages WHERE id = 100"); };
    // Message 100 is seeded unseen, so asking for unseen changes nothing and neither the revision
    // nor the flag moves.
    EXPECT_EQ(f.value("set_seen", json{{"id", 100}, {"seen", false}}), nullptr);
    EXPECT_EQ(rev(), 0);
    EXPECT_EQ(dirty(), 0);
    // Starting from unseen, true, false, true are three real changes: the revision reaches 3,
    // while seen_dirty is a flag and stays at 1.
    for (bool seen : {true, false, true}) EXPECT_EQ(f.value("set_seen", json{{"id", 100}, {"seen", seen}}), nullptr);
    EXPECT_EQ(rev(), 3);
    EXPECT_EQ(dirty(), 1);
    EXPECT_EQ(query_int(f.db(), "SELECT seen FROM messages WHERE id = 100"), 1);
    EXPECT_EQ(f.value("set_seen", json{{"id", 999}, {"seen", true}}), nullptr);
    // A malformed flag touches nothing.
    f.error("set_seen", json{{"id", 100}, {"seen", 0}});
    EXPECT_EQ(rev(), 3);
}

}  // namespace
