// Answers the IMAP library must never parse (nesting deep enough to overflow a thread's stack,
// literals of absurd size) are refused for their message alone, on the fetch workers' stack and
// on the background thread's smaller one; the rest of the folder is synchronised.
#include <gtest/gtest.h>

#include <future>

#include "base/named_thread.h"
#include "core/error_model.h"
#include "platform/imap_fetch.h"
#include "support/imap_servers.h"
#include "support/sync_testbed.h"
#include "sync/mailbox_local.h"

namespace lunaro {
namespace {

using testing::query_int;
using testing::query_text;
using testing::SyncTestbed;

// The background synchronisation thread's stack.
constexpr size_t kBackgroundStack = 2 * 1024 * 1024;

class RefusedAnswers : public ::testing::TestWithParam<const char*> {};

// 20,000 levels overflow even the fetch workers' 8 MiB stack inside the library's parser.
TEST_P(RefusedAnswers, TheFetchWorkersStoreEveryOtherMessage) {
    testsrv::FakeImap fake(GetParam());
    SyncTestbed bed("u@example.test", "p", fake.port());
    auto out = bed.run(1);
    ASSERT_TRUE(out.ok()) << error_chain_text(out.error());
    EXPECT_EQ(bed.count(), 2);
    EXPECT_EQ(bed.count("uid = 2"), 0);
    EXPECT_EQ(query_text(bed.db(), "SELECT group_concat(subject || '=' || body, ',') FROM (SELECT * FROM messages ORDER BY uid)"),
              "msg 1=hel1!,msg 3=hel3!");
    // The refused message counts as handled: the next run does not ask for it again.
    EXPECT_EQ(out->last_uid, 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedAnswers, ::testing::Values("deep-20000", "huge-literal"));

TEST(RefusedAnswersLookAhead, TheBackgroundThreadFetchesTheOtherMessagesHtml) {
    // 5,000 levels overflow the 2 MiB background thread in the library's parser.
    testsrv::FakeImap fake("deep-5000");
    SyncTestbed bed("u@example.test", "p", fake.port());
    testing::exec_or_fail(bed.db(),
                          "UPDATE mailboxes SET uidvalidity = 7, last_uid = 3, history_uid = 1, history_done = 1;"
                          "INSERT INTO messages (account_id, mailbox_id, uid, subject, html_fetched) "
                          "SELECT account_id, id, 1, 'a', 0 FROM mailboxes;"
                          "INSERT INTO messages (account_id, mailbox_id, uid, subject, html_fetched) "
                          "SELECT account_id, id, 2, 'b', 0 FROM mailboxes;"
                          "INSERT INTO messages (account_id, mailbox_id, uid, subject, html_fetched) "
                          "SELECT account_id, id, 3, 'c', 0 FROM mailboxes;");
    MailboxRow mailbox = bed.mailbox();
    mailbox.uidvalidity = 7;
    mailbox.last_uid = 3;
    mailbox.history_uid = 1;
    mailbox.history_done = true;
    std::promise<std::string> done;
    auto result = done.get_future();
    Status spawned = spawn_detached_thread("lunaro-test", kBackgroundStack, [&] {
        RunSession session(bed.account(), bed.credential());
        auto r = sync_one_mailbox(bed.fixture().app(), bed.account(), bed.credential(), mailbox, false, 1, session);
        done.set_value(r.ok() ? "" : r.error().detail);
    });
    ASSERT_TRUE(spawned.ok());
    EXPECT_EQ(result.get(), "");
    EXPECT_EQ(query_int(bed.db(), "SELECT count(*) FROM messages WHERE html_fetched = 1"), 3);
    EXPECT_NE(query_text(bed.db(), "SELECT body_html FROM messages WHERE uid = 1").find("hel1!"), std::string::npos);
    EXPECT_NE(query_text(bed.db(), "SELECT body_html FROM messages WHERE uid = 3").find("hel3!"), std::string::npos);
    // Refused for good: kept with its text alone, not asked for again each run.
    EXPECT_EQ(query_text(bed.db(), "SELECT body_html FROM messages WHERE uid = 2"), "");
}

TEST(RefusedAnswersSession, TheErrorSaysWhyAndIsAProtocolFailure) {
    testsrv::FakeImap fake("deep-5000");
    auto conn = ImapConnection::connect("127.0.0.1", fake.port());
    ASSERT_TRUE(conn.ok()) << error_chain_text(conn.error());
    ASSERT_TRUE((*conn)->login("u", "p").ok());
    ASSERT_TRUE((*conn)->select("INBOX").ok());
    FetchItems items;
    items.uid().bodystructure();
    auto batch = uid_fetch_one(**conn, 2, items);
    ASSERT_FALSE(batch.ok());
    EXPECT_TRUE((*conn)->input_refused());
    EXPECT_EQ(describe_error(batch.error()).cls, ErrorClass::Protocol);
    EXPECT_NE(error_chain_text(batch.error()).find("nested more than 256 levels"), std::string::npos);
}

}  // namespace
}  // namespace lunaro
