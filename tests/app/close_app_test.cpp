// A closing program leaves the planner's statistics current for the store it used.
#include <gtest/gtest.h>

#include <string>

#include "app/lib.h"
#include "app/migrations.h"
#include "reading/message_lists.h"
#include "support/command_fixture.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_text;

namespace {

TEST(CloseApp, StatisticsFollowTheMailStoredSinceStartUp) {
    AppFixture f;
    f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
           "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox');"
           "INSERT INTO messages (account_id, mailbox_id, uid, date, thread_id) VALUES (1, 1, 1, 10, 1), (1, 1, 2, 20, 2);");
    ASSERT_TRUE(run_database_migrations(f.db()).ok());
    const std::string at_start = query_text(f.db(), "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_messages_mailbox_thread'");
    EXPECT_EQ(at_start.substr(0, 2), "2 ");

    // A run's worth of mail arrives and is read.
    f.exec("WITH RECURSIVE n(i) AS (SELECT 3 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
           " INSERT INTO messages (account_id, mailbox_id, uid, date, thread_id) SELECT 1, 1, i, i, i FROM n;");
    ASSERT_TRUE(query_threads(f.state(), {1}, 50, 0, true).ok());

    close_app(f.app());
    const std::string at_close = query_text(f.db(), "SELECT stat FROM sqlite_stat1 WHERE idx = 'idx_messages_mailbox_thread'");
    EXPECT_EQ(at_close.substr(0, 5), "3000 ") << at_close;
}

}  // namespace
