// forget_mailbox through the dispatcher: its refusals change nothing; otherwise the folder's local
// copy goes, in one transaction, and the folder stays listed as never synchronised.
#include <gtest/gtest.h>

#include <string>

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using nlohmann::json;

namespace {

// Account 1 has an inbox (10) with one message and an archive (11) with two; the tests act on
// these rows and then read the tables directly or through other commands.
class ForgetMailbox : public ::testing::Test {
protected:
    // Folder 11 has dependants to lose: message 2 has attachment 5 with a cached file, message 3 a
    // queued move to the inbox. All three messages share thread 1, so removing by conversation
    // instead of by folder would show.
    void SetUp() override {
        f.exec(
            "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role, uidvalidity, last_uid, history_uid, history_done,"
            " remote_total, sync_wanted) VALUES "
            "(10, 1, 'INBOX', 'inbox', 7, 30, 1, 1, 3, 0), (11, 1, 'Arkiv', 'archive', 8, 40, 2, 1, 2, 1);"
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, body, thread_id) VALUES "
            "(1, 1, 10, 1, 'Indbakke', 'kiwi', 1), (2, 1, 11, 1, 'Arkiveret', 'kiwi', 1), (3, 1, 11, 2, 'Flyttes', 'kiwi', 1);"
            "INSERT INTO attachments (id, message_id, path, filename) VALUES (5, 2, '2', 'a.pdf');"
            "INSERT INTO attachment_cache (attachment_id, path, bytes, accessed_at) VALUES (5, '/x/vedhaeftning-5.bin', 10, 1);"
            "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (3, 'move', 10, 1);");
    }

    // Packs four counts into the digits of one number, which works while the last three stay below
    // ten. The last digit counts folders whose synchronisation state is intact, so resetting one
    // lowers it even when no row is deleted.
    int64_t fingerprint() {
        return query_int(f.db(), "SELECT (SELECT COUNT(*) FROM messages) * 1000 + (SELECT COUNT(*) FROM attachment_cache) * 100"
                                 " + (SELECT COUNT(*) FROM message_ops) * 10 + (SELECT COUNT(*) FROM mailboxes"
                                 " WHERE uidvalidity IS NOT NULL AND last_uid > 0 AND remote_total > 0)");
    }

    AppFixture f;
};

TEST_F(ForgetMailbox, RefusalsChangeNothing) {
    const int64_t before = fingerprint();
    // Three messages, one cached file, one queued operation and two synchronised folders give
    // 3112. Without this check an empty store would pass the final comparison.
    ASSERT_EQ(before, 3000 + 100 + 10 + 2);
    struct Case {
        int64_t mailbox;
        const char* detail;
        const char* cls;
        bool retryable;
    };
    // No synchronisation runs here; the account's number in the shared set is enough to bring
    // about the refusal.
    f.state().syncing_accounts.lock()->insert(1);
    const Case busy{11, "kontoen synkroniseres lige nu; prøv igen om et øjeblik", "busy", true};
    auto e = f.error("forget_mailbox", json{{"mailboxId", busy.mailbox}});
    EXPECT_EQ(e["detail"], busy.detail);
    EXPECT_EQ(e["class"], busy.cls);
    EXPECT_EQ(e["retryable"], busy.retryable);
    // Emptied so that the next two cases are refused for their own reasons.
    f.state().syncing_accounts.lock()->clear();

    for (const Case& c : {Case{10, "indbakken kan ikke fravælges — den hentes altid", "local", false},
                          Case{99, "mappen findes ikke", "local", false}}) {
        auto err = f.error("forget_mailbox", json{{"mailboxId", c.mailbox}});
        EXPECT_EQ(err["detail"], c.detail);
        EXPECT_EQ(err["class"], c.cls);
        EXPECT_EQ(err["retryable"], c.retryable);
    }
    EXPECT_EQ(fingerprint(), before);
}

TEST_F(ForgetMailbox, DropsTheLocalCopyAndKeepsTheFolderListed) {
    EXPECT_TRUE(f.value("forget_mailbox", json{{"mailboxId", 11}}).is_null());
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = 11"), 0);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = 10"), 1);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM message_ops"), 0);
    // None of the four is negative, so the sum is zero only when each of them is; before the
    // command it was 40 + 2 + 1 + 1 = 44.
    EXPECT_EQ(query_int(f.db(), "SELECT last_uid + history_uid + history_done + sync_wanted FROM mailboxes WHERE id = 11"), 0);

    auto folders = f.value("list_mailboxes", json{{"accountId", 1}});
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[1]["name"], "Arkiv");
    EXPECT_EQ(folders[1]["synced"], false);
    EXPECT_EQ(folders[1]["total"], 0);
    EXPECT_EQ(folders[1]["unread"], 0);
    EXPECT_EQ(folders[1]["history_done"], false);
    EXPECT_EQ(folders[1]["remote_total"], 0);
    EXPECT_EQ(folders[0]["total"], 1);  // the inbox is untouched

    // All three bodies held the word, so a single hit shows that the search has lost the two
    // removed messages as well.
    auto found = f.value("search_messages", json{{"accountIds", {1}}, {"query", "kiwi"}, {"limit", 10}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], 1);
}

// The changes that had not reached the server go with the local copy, and the user is told so:
// the queued move and each read mark, naming the folder as the folder list shows it.
TEST_F(ForgetMailbox, ChangesDroppedWithTheFolderAreListed) {
    // In IMAP's modified UTF-7, &- is a plain ampersand and &APg- is ø, so the stored name differs
    // from the one expected below. Messages 2 and 4 carry unsent marks in opposite directions;
    // message 6 has one too, but lies in the inbox and must not be reported.
    f.exec("UPDATE mailboxes SET name = 'Kunder &- leverand&APg-rer' WHERE id = 11;"
           "UPDATE messages SET seen = 1, seen_dirty = 1 WHERE id = 2;"
           "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, seen, seen_dirty) VALUES "
           "(4, 1, 11, 3, 'Ulæst igen', 0, 1), (6, 1, 10, 2, 'Bliver', 1, 1);"
           // Sent without an answer: it may have been carried out.
           "INSERT INTO messages (id, account_id, mailbox_id, uid, subject) VALUES (7, 1, 11, 4, 'Sendt');"
           "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch, last_error) VALUES "
           "(7, 'move', 10, 2, 'sendt til serveren, men svaret kom aldrig');");
    EXPECT_TRUE(f.value("forget_mailbox", json{{"mailboxId", 11}}).is_null());
    const std::string lead = "mappen Kunder & leverandører blev fravalgt, så ";
    // The whole array is compared, so order counts: queued operations first (messages 3 and 7),
    // then read marks (2 and 4).
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 1}}),
              json::array({"Flyttes: " + lead + "handlingen blev ikke udført",
                           "Sendt: " + lead + "det kunne ikke ses, om handlingen blev udført",
                           "Arkiveret: " + lead + "markeringen som læst blev ikke udført",
                           "Ulæst igen: " + lead + "markeringen som ulæst blev ikke udført"}));
}

TEST_F(ForgetMailbox, AFailingSecondWriteLeavesNoHalfResetFolder) {
    // ABORT undoes only the statement that failed and leaves the transaction open, so messages
    // deleted earlier in it come back only if the command rolls back.
    f.exec("CREATE TRIGGER refuse BEFORE UPDATE OF uidvalidity ON mailboxes BEGIN SELECT RAISE(ABORT, 'nej'); END;");
    auto e = f.error("forget_mailbox", json{{"mailboxId", 11}});
    EXPECT_EQ(e["class"], "local");
    EXPECT_NE(e["detail"].get<std::string>().find("nej"), std::string::npos) << e;
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = 11"), 2);
    EXPECT_EQ(query_int(f.db(), "SELECT last_uid FROM mailboxes WHERE id = 11"), 40);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM message_ops"), 1);
    // The connection is usable afterwards: no transaction was left open.
    f.exec("DROP TRIGGER refuse;");
    EXPECT_TRUE(f.value("forget_mailbox", json{{"mailboxId", 11}}).is_null());
}

}  // namespace
