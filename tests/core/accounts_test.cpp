/*
 * Checks how rows of the accounts and mailboxes tables become structs, with a new database file
 * for each test. One fixture takes its tables from open_fresh_database; the other creates untyped
 * tables, so that values of the wrong storage class can reach the readers. The tests insert rows
 * with plain SQL and read them back through the load functions or query_mailbox_row. They keep
 * three outcomes apart: a row, a successful result without a value, and an error.
 * query_mailbox_row reports an absent row as an error of its own kind. The last test covers the
 * role names and needs no database.
 */
#include "core/store/accounts.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "core/store/schema.h"
#include "support/scratch_dir.h"

using namespace lunaro;
namespace fs = std::filesystem;

namespace {

using TempDir = lunaro::testing::ScratchDir;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = lunaro::testing::open_fresh_database(dir_.path() / "lunaro.db");
    }
    // An ASSERT leaves only the function it stands in, so after a failed statement the calling
    // test still runs on, with the failure recorded and the SQL shown.
    void exec(const std::string& sql) { ASSERT_TRUE(db_.exec(sql).ok()) << sql; }

    // Declared before db_ because members are destroyed in reverse order: the database goes first,
    // while the folder that holds its file is still there.
    TempDir dir_;
    Db db_;
};

// Tables with the same columns but no types or constraints, so any storage class can be stored.
class LooseStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto d = open_database(dir_.path() / "loose.db");
        ASSERT_TRUE(d.ok());
        db_ = std::move(d).value();
        // A column without a declared type converts nothing, so '465' stays text and 993.0 stays a
        // real number; an INTEGER column would turn both into integers. The order of the columns
        // matters, because the rows below are inserted by position without a column list.
        ASSERT_TRUE(db_.exec("CREATE TABLE accounts (id, email, host, port, mailbox, uidvalidity, last_uid, smtp_host, "
                             "smtp_port, sent_mailbox, signature, cred_kind);"
                             "CREATE TABLE mailboxes (id, account_id, name, role, delimiter, selectable, uidvalidity, "
                             "last_uid, history_uid, history_done);")
                        .ok());
    }
    TempDir dir_;
    Db db_;
};

// Has id 9 while the bad rows use 1, so both can stand in the table and the good one can be
// fetched by itself.
const char* kGoodAccount = "(9, 'a@example.com', 'imap.example.com', 993, 'INBOX', NULL, 0, 'smtp.example.com', 465, NULL, '', 'app_password')";
const char* kGoodMailbox = "(1, 1, 'INBOX', 'inbox', '/', 1, 7, 10, 1, 0)";

}  // namespace

TEST_F(StoreTest, LoadAccountsEmptyAndInIdOrder) {
    auto none = load_accounts(db_);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // Inserted out of order, so that the ascending ids below cannot simply mirror the order of
    // insertion.
    for (int id : {3, 1, 2}) {
        exec("INSERT INTO accounts (id, email, host, port) VALUES (" + std::to_string(id) + ", 'u" + std::to_string(id) +
             "@example.com', 'h', 993)");
    }
    auto all = load_accounts(db_);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].id, 1);
    EXPECT_EQ((*all)[1].id, 2);
    EXPECT_EQ((*all)[2].id, 3);
    EXPECT_EQ((*all)[0].email, "u1@example.com");
}

TEST_F(StoreTest, LoadAccountMapsEveryColumn) {
    // Nearly every column gets a value of its own, so two columns swapped in the reader would show
    // up in the comparison, for example uidvalidity 42 and last_uid 17.
    exec("INSERT INTO accounts (id, email, host, port, mailbox, cred_kind, uidvalidity, last_uid, smtp_host, smtp_port, "
         "sent_mailbox, signature) VALUES (5, 'a@example.com', 'imap.example.com', 993, 'Indbakke', 'oauth2', 42, 17, "
         "'smtp.example.com', 587, 'Sent', 'Hilsen\nA')");
    auto a = load_account(db_, 5);
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a->has_value());
    AccountInfo want;
    want.id = 5;
    want.email = "a@example.com";
    want.host = "imap.example.com";
    want.port = 993;
    want.mailbox = "Indbakke";
    want.smtp_host = "smtp.example.com";
    want.smtp_port = 587;
    want.sent_mailbox = "Sent";
    want.uidvalidity = 42;
    want.last_uid = 17;
    want.signature = "Hilsen\nA";
    want.cred_kind = "oauth2";
    EXPECT_EQ(**a, want);
    // Comparing the dumped text also fixes the order of the keys, which a comparison of JSON
    // objects might let slip.
    EXPECT_EQ(to_json(**a).dump(),
              R"({"id":5,"email":"a@example.com","host":"imap.example.com","port":993,"mailbox":"Indbakke",)"
              R"("smtp_host":"smtp.example.com","smtp_port":587,"sent_mailbox":"Sent","uidvalidity":42,"last_uid":17,)"
              R"("signature":"Hilsen\nA","cred_kind":"oauth2"})");

    // An id that does not exist is no error: the call succeeds and the optional inside is empty.
    auto missing = load_account(db_, 6);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, NullableAccountColumnsMapToNone) {
    // The columns left out here take the table's defaults. The reader supplies none for smtp_host,
    // last_uid or signature, since the loose tables show that it refuses NULL there. Only
    // sent_mailbox and uidvalidity may be absent, and they become null in the JSON.
    exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.com', 'h', 993)");
    auto a = load_account(db_, 1);
    ASSERT_TRUE(a.ok() && a->has_value());
    EXPECT_FALSE((*a)->sent_mailbox.has_value());
    EXPECT_FALSE((*a)->uidvalidity.has_value());
    EXPECT_EQ((*a)->smtp_port, 465);
    EXPECT_EQ(to_json(**a).dump(),
              R"({"id":1,"email":"a@example.com","host":"h","port":993,"mailbox":"INBOX","smtp_host":"",)"
              R"("smtp_port":465,"sent_mailbox":null,"uidvalidity":null,"last_uid":0,"signature":"",)"
              R"("cred_kind":"app_password"})");
}

TEST_F(StoreTest, IntegersKeepTheirLowBits) {
    // port 65536 + 993, uidvalidity 2^32 + 5, last_uid -1, smtp_port -1.
    exec("INSERT INTO accounts (id, email, host, port, uidvalidity, last_uid, smtp_port) VALUES "
         "(1, 'a@example.com', 'h', 66529, 4294967301, -1, -1)");
    auto a = load_account(db_, 1);
    ASSERT_TRUE(a.ok() && a->has_value());
    // Values too large for the field are cut to its width and not refused: 66529 - 65536 = 993 and
    // 4294967301 - 4294967296 = 5. A stored -1 becomes the largest value of the field, 4294967295
    // in 32 bits and 65535 in 16.
    EXPECT_EQ((*a)->port, 993);
    EXPECT_EQ((*a)->uidvalidity, 5u);
    EXPECT_EQ((*a)->last_uid, 4294967295u);
    EXPECT_EQ((*a)->smtp_port, 65535);

    exec("INSERT INTO mailboxes (id, account_id, name, uidvalidity, last_uid, history_uid) VALUES "
         "(1, 1, 'INBOX', -2, 4294967296, 8589934599)");
    auto m = load_mailbox(db_, 1);
    ASSERT_TRUE(m.ok() && m->has_value());
    // The same rule for folders: -2 wraps to 4294967294, 2^32 leaves 0, and 8589934599 is 2 * 2^32
    // + 7, which leaves 7.
    EXPECT_EQ((*m)->uidvalidity, 4294967294u);
    EXPECT_EQ((*m)->last_uid, 0u);
    EXPECT_EQ((*m)->history_uid, 7u);
}

TEST_F(StoreTest, LoadMailboxMapsEveryColumn) {
    exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.com', 'h', 993)");
    // The flags hold 2 and 5 on purpose: a number other than 0 reads as true, not just 1. The
    // folder name must come back in the encoded form it was stored in, not decoded.
    exec("INSERT INTO mailboxes (id, account_id, name, role, delimiter, selectable, uidvalidity, last_uid, history_uid, "
         "history_done) VALUES (4, 1, 'Sendt &APg-', 'sent', '.', 2, 99, 300, 120, 5), "
         "(5, 1, '[Gmail]', 'other', NULL, 0, NULL, 0, 0, 0)");
    auto m = load_mailbox(db_, 4);
    ASSERT_TRUE(m.ok() && m->has_value());
    MailboxRow want{4, 1, "Sendt &APg-", "sent", std::string("."), true, 99u, 300u, 120u, true};
    EXPECT_EQ(**m, want);

    auto n = load_mailbox(db_, 5);
    ASSERT_TRUE(n.ok() && n->has_value());
    EXPECT_FALSE((*n)->delimiter.has_value());
    EXPECT_FALSE((*n)->selectable);
    EXPECT_FALSE((*n)->uidvalidity.has_value());
    EXPECT_FALSE((*n)->history_done);

    auto missing = load_mailbox(db_, 6);
    ASSERT_TRUE(missing.ok());
    EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, QueryMailboxRowReadsOnlyTheFirstRow) {
    exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.com', 'h', 993)");
    // Two folders share the role, so the query matches both. The result must be the first in the
    // query's own order, id 7, and the second row is no error.
    exec("INSERT INTO mailboxes (id, account_id, name, role) VALUES (7, 1, 'Trash', 'trash'), (8, 1, 'Deleted', 'trash')");
    const std::string sql =
        "SELECT " + std::string(kMailboxColumns) + " FROM mailboxes WHERE account_id = ?1 AND role = ?2 ORDER BY id";
    auto m = query_mailbox_row(db_, sql, int64_t{1}, std::string("trash"));
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->id, 7);
    EXPECT_EQ(m->name, "Trash");

    // Unlike load_mailbox, which gives an empty optional, this function has no way to return
    // "nothing", so an absent row is an error that callers recognise with is_no_row_error.
    auto none = query_mailbox_row(db_, sql, int64_t{1}, "junk");
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(is_no_row_error(none.error()));
    EXPECT_EQ(classify_error(none.error()), ErrorClass::Local);

    // A statement that cannot run must not look like an absent row, or a caller would take a
    // broken query for a missing folder.
    auto bad = query_mailbox_row(db_, "SELECT nonsense FROM nowhere");
    ASSERT_FALSE(bad.ok());
    EXPECT_FALSE(is_no_row_error(bad.error()));
}

TEST_F(LooseStoreTest, WrongStorageClassFailsNamingTheColumn) {
    struct Row { const char* values; const char* column; };
    // Each row is a good account with one column of the wrong class.
    const std::vector<Row> rows = {
        {"('1', 'a', 'h', 993, 'INBOX', NULL, 0, 's', 465, NULL, '', 'app_password')", "id"},
        {"(1, NULL, 'h', 993, 'INBOX', NULL, 0, 's', 465, NULL, '', 'app_password')", "email"},
        {"(1, 'a', 5, 993, 'INBOX', NULL, 0, 's', 465, NULL, '', 'app_password')", "host"},
        {"(1, 'a', 'h', 993.0, 'INBOX', NULL, 0, 's', 465, NULL, '', 'app_password')", "port"},
        {"(1, 'a', 'h', 993, X'00', NULL, 0, 's', 465, NULL, '', 'app_password')", "mailbox"},
        {"(1, 'a', 'h', 993, 'INBOX', '42', 0, 's', 465, NULL, '', 'app_password')", "uidvalidity"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, NULL, 's', 465, NULL, '', 'app_password')", "last_uid"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, 0, NULL, 465, NULL, '', 'app_password')", "smtp_host"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, 0, 's', '465', NULL, '', 'app_password')", "smtp_port"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, 0, 's', 465, 3, '', 'app_password')", "sent_mailbox"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, 0, 's', 465, NULL, NULL, 'app_password')", "signature"},
        {"(1, 'a', 'h', 993, 'INBOX', NULL, 0, 's', 465, NULL, '', 1)", "cred_kind"},
    };
    // Each round starts from an empty table with one good and one bad row, so the error can only
    // come from the column under test.
    for (const auto& r : rows) {
        ASSERT_TRUE(db_.exec("DELETE FROM accounts").ok());
        ASSERT_TRUE(db_.exec(std::string("INSERT INTO accounts VALUES ") + kGoodAccount).ok());
        ASSERT_TRUE(db_.exec(std::string("INSERT INTO accounts VALUES ") + r.values).ok()) << r.values;
        // One bad row fails the whole list.
        auto all = load_accounts(db_);
        ASSERT_FALSE(all.ok()) << r.column;
        // The parentheses are part of the search, so "(port)" is not found inside "(smtp_port)",
        // nor "(host)" inside "(smtp_host)".
        EXPECT_NE(all.error().text.find(std::string("(") + r.column + ")"), std::string::npos) << all.error().text;
        EXPECT_EQ(classify_error(all.error()), ErrorClass::Local);
        // Looking up id 9 reads only that row, so a damaged account beside it does not stop a good
        // one from loading.
        auto good = load_account(db_, 9);
        EXPECT_TRUE(good.ok() && good->has_value()) << r.column;
        // The text '1' is not equal to the number 1 in an untyped column, so a lookup of id 1
        // finds no row there and has nothing to fail on. Only the list reaches that bad id.
        if (std::string(r.column) != "id") {
            auto one = load_account(db_, 1);
            EXPECT_FALSE(one.ok()) << r.column;
        }
    }
    // With the good row alone the list loads, which shows that the failures above came from the
    // bad rows and not from the untyped table.
    ASSERT_TRUE(db_.exec("DELETE FROM accounts").ok());
    ASSERT_TRUE(db_.exec(std::string("INSERT INTO accounts VALUES ") + kGoodAccount).ok());
    auto good = load_accounts(db_);
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(good->size(), 1u);
}

TEST_F(LooseStoreTest, WrongStorageClassInFolderRows) {
    struct Row { const char* values; const char* column; };
    // X'41' is a blob even though its byte is a printable letter, and 47 is a number even though
    // it is the code of "/". The storage class decides, not what the value could be read as.
    const std::vector<Row> rows = {
        {"(1.5, 1, 'INBOX', 'inbox', '/', 1, 7, 10, 1, 0)", "id"},
        {"(1, NULL, 'INBOX', 'inbox', '/', 1, 7, 10, 1, 0)", "account_id"},
        {"(1, 1, X'41', 'inbox', '/', 1, 7, 10, 1, 0)", "name"},
        {"(1, 1, 'INBOX', NULL, '/', 1, 7, 10, 1, 0)", "role"},
        {"(1, 1, 'INBOX', 'inbox', 47, 1, 7, 10, 1, 0)", "delimiter"},
        {"(1, 1, 'INBOX', 'inbox', '/', NULL, 7, 10, 1, 0)", "selectable"},
        {"(1, 1, 'INBOX', 'inbox', '/', 1, 'x', 10, 1, 0)", "uidvalidity"},
        {"(1, 1, 'INBOX', 'inbox', '/', 1, 7, '10', 1, 0)", "last_uid"},
        {"(1, 1, 'INBOX', 'inbox', '/', 1, 7, 10, NULL, 0)", "history_uid"},
        {"(1, 1, 'INBOX', 'inbox', '/', 1, 7, 10, 1, 'true')", "history_done"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(db_.exec("DELETE FROM mailboxes").ok());
        ASSERT_TRUE(db_.exec(std::string("INSERT INTO mailboxes VALUES ") + r.values).ok()) << r.values;
        // Reads without a WHERE clause, since the id or account_id may itself be the bad value and
        // would then not match a lookup.
        auto m = query_mailbox_row(db_, "SELECT " + std::string(kMailboxColumns) + " FROM mailboxes");
        ASSERT_FALSE(m.ok()) << r.column;
        // A row that exists but cannot be read must stay distinct from no row at all, or damaged
        // data would pass for a missing folder.
        EXPECT_FALSE(is_no_row_error(m.error()));
        EXPECT_NE(m.error().text.find(std::string("(") + r.column + ")"), std::string::npos) << m.error().text;
    }
    ASSERT_TRUE(db_.exec("DELETE FROM mailboxes").ok());
    ASSERT_TRUE(db_.exec(std::string("INSERT INTO mailboxes VALUES ") + kGoodMailbox).ok());
    auto m = load_mailbox(db_, 1);
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->delimiter, "/");
}

TEST(MailboxRole, NamesAndDisplayOrder) {
    // The order of this list is itself the expectation: the index of each role must be its display
    // position, from 0 for inbox to 7 for other. A new role has to be put in at its place.
    const std::vector<std::pair<MailboxRole, const char*>> roles = {
        {MailboxRole::Inbox, "inbox"}, {MailboxRole::Drafts, "drafts"}, {MailboxRole::Sent, "sent"},
        {MailboxRole::Archive, "archive"}, {MailboxRole::Junk, "junk"}, {MailboxRole::Trash, "trash"},
        {MailboxRole::All, "all"}, {MailboxRole::Other, "other"},
    };
    for (size_t i = 0; i < roles.size(); ++i) {
        EXPECT_STREQ(mailbox_role_name(roles[i].first), roles[i].second);
        EXPECT_EQ(mailbox_role_from_name(roles[i].second), roles[i].first);
        EXPECT_EQ(mailbox_role_order(roles[i].second), static_cast<int>(i));
    }
    // Names are matched with regard to case, and one that is not known becomes Other without an
    // error, so "Inbox" is not the inbox.
    EXPECT_EQ(mailbox_role_from_name("Inbox"), MailboxRole::Other);
    EXPECT_EQ(mailbox_role_from_name(""), MailboxRole::Other);
}
