// The focus switch, the outcome record, the status read and the token's removal.
#include "focus/focus_settings.h"

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "platform/keyring.h"
#include "platform/keyring_entry.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;

namespace {

// Tests the stored focus state directly against a fresh database, and the token's removal against
// replaceable credential stores. The fixture opens a new database file for each test, and status()
// reads the settings row and the card count back through load_focus_status. Tests change the state
// with set_focus_enabled, record_focus_outcome or plain SQL, then compare the status read
// afterwards. The token tests use no database; they install a process-wide credential store first,
// because delete_focus_token takes no store as an argument.
class FocusSettings : public ::testing::Test {
protected:
    void SetUp() override { db = lunaro::testing::open_fresh_database(dir.path() / "t.db"); }
    FocusStatus status() {
        auto s = load_focus_status(db);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text);
        // A failed load has already been reported above; the default value lets the caller go on
        // without reading a result that is not there.
        return s.ok() ? *s : FocusStatus{};
    }
    // Declared before db, so the database handle is destroyed first and its directory object after
    // it.
    ScratchDir dir;
    Db db;
};

TEST_F(FocusSettings, SwitchingAndOutcomesClearOrKeepTheError) {
    // The members are, in order, enabled, active, last_success and last_error. A fresh database
    // therefore starts switched off, with no success and no error.
    EXPECT_EQ(status(), (FocusStatus{false, 0, std::nullopt, ""}));
    ASSERT_TRUE(record_focus_outcome(db, false, "Fokus-serveren kan ikke nås lige nu: timeout").ok());
    ASSERT_TRUE(set_focus_enabled(db, true).ok());
    // Switching on has cleared the recorded timeout, and the failure has left last_success unset.
    EXPECT_EQ(status(), (FocusStatus{true, 0, std::nullopt, ""}));

    ASSERT_TRUE(record_focus_outcome(db, true, "ignored").ok());
    FocusStatus ok = status();
    ASSERT_TRUE(ok.last_success.has_value());
    // The margin of five seconds allows for the clock moving on between the write and this read.
    EXPECT_LE(std::abs(*ok.last_success - query_int(db, "SELECT CAST(strftime('%s','now') AS INTEGER)")), 5);
    // SQLite's strftime returns text, so this pins down that the column really holds a number.
    EXPECT_EQ(query_int(db, "SELECT typeof(last_success) = 'integer' FROM focus_settings"), 1);

    ASSERT_TRUE(record_focus_outcome(db, false, "Fokus-adgangen er udløbet; aktivér med en ny invitation (nej)").ok());
    ASSERT_TRUE(set_focus_enabled(db, false).ok());
    ASSERT_TRUE(record_focus_outcome(db, false, "fejl").ok());
    FocusStatus off = status();
    EXPECT_FALSE(off.enabled);
    EXPECT_EQ(off.last_error, "fejl");
    // The time has survived two failures and the switching off between them.
    EXPECT_EQ(off.last_success, ok.last_success) << "a failure keeps the last success";
    // Comparing the dumped text also fixes the order of the keys and that last_success is written
    // as a bare number.
    EXPECT_EQ(to_json(off).dump(),
              R"({"enabled":false,"active":0,"last_success":)" + std::to_string(*ok.last_success) + R"(,"last_error":"fejl"})");
}

TEST_F(FocusSettings, ActiveCountsCardsShownWithoutFyi) {
    // Six cards cover the cases. An override takes precedence over the state the model gave, and
    // NULL leaves that state in force. Messages exist for threads 10 to 13 and 15 but not for 14.
    exec_or_fail(db,
                 "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
                 "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'Arkiv', 'archive');"
                 "INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id) VALUES (1, 1, 1, 1, 10), (2, 1, 1, 2, 11),"
                 " (3, 1, 2, 1, 12), (4, 1, 1, 3, 13), (5, 1, 1, 4, 15);"
                 "INSERT INTO message_ops (message_id, op) VALUES (3, 'delete');"
                 "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action,"
                 " model, analyzed_at, override_state) VALUES"
                 " (1, 10, 'v', 'answer', 1, 'low', '', 'none', 'm', 1, NULL),"    // counts
                 " (1, 11, 'v', 'fyi', 1, 'low', '', 'none', 'm', 1, 'answer'),"   // corrected out of fyi: counts
                 " (1, 12, 'v', 'waiting', 1, 'low', '', 'none', 'm', 1, NULL),"   // queued, archived mail: counts
                 " (1, 13, 'v', 'answer', 1, 'low', '', 'none', 'm', 1, 'fyi'),"   // corrected to fyi
                 " (1, 14, 'v', 'deadline', 1, 'low', '', 'none', 'm', 1, NULL),"  // thread without mail
                 " (1, 15, 'v', 'fyi', 1, 'low', '', 'none', 'm', 1, NULL)");
    // Threads 10, 11 and 12 count. Threads 13 and 15 are fyi once overrides are applied, and 14
    // has no message.
    EXPECT_EQ(status().active, 3);
}

TEST_F(FocusSettings, MissingRowIsAnError) {
    // An empty table must not read as "switched off"; the second half removes the table itself,
    // which fails inside SQLite.
    exec_or_fail(db, "DELETE FROM focus_settings");
    auto s = load_focus_status(db);
    ASSERT_FALSE(s.ok());
    exec_or_fail(db, "DROP TABLE focus_settings");
    EXPECT_EQ(load_focus_status(db).ok(), false);
    EXPECT_EQ(set_focus_enabled(db, true).error().kind, ErrorKind::Sqlite);
}

TEST(FocusToken, DeletingAMissingOrStoredTokenSucceeds) {
    set_credential_store(make_memory_credential_store());
    // Nothing has been written yet, so a missing token counts as removed.
    EXPECT_TRUE(delete_focus_token().ok());
    auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE((*entry)->write("tok").ok());
    ASSERT_TRUE(delete_focus_token().ok());
    // The entry was opened before the deletion and still sees it, so it reads the store and not a
    // copy of its own.
    EXPECT_TRUE((*entry)->read().error().is_keyring_not_found());
}

// A store whose opening, or whose deletion, fails.
class BrokenStore : public CredentialStore {
public:
    // With true the store fails on opening; with false it opens, and the entry's operations fail
    // instead.
    explicit BrokenStore(bool open_fails) : open_fails_(open_fails) {}
    Result<std::unique_ptr<CredentialEntry>> open(const std::string&, const std::string&, const std::string&) override {
        if (open_fails_) return Error::keyring("ingen forbindelse");
        return std::unique_ptr<CredentialEntry>(new Entry());
    }

private:
    // The entry reports a locked keyring, which must not be taken for a missing token, as that
    // would turn the removal into a success.
    struct Entry : CredentialEntry {
        Result<std::string> read() override { return Error::keyring("låst"); }
        Status write(const std::string&) override { return Error::keyring("låst"); }
        Status remove() override { return Error::keyring("låst"); }
    };
    bool open_fails_;
};

TEST(FocusToken, StoreFailuresNameTheStep) {
    set_credential_store(std::make_shared<BrokenStore>(true));
    Status opened = delete_focus_token();
    ASSERT_FALSE(opened.ok());
    // The chain runs from the outermost step to the cause: opening for Fokus, opening the named
    // entry, then the store's own message.
    EXPECT_EQ(error_chain_text(opened.error()),
              "kunne ikke åbne nøgleringen til Fokus — kunne ikke åbne nøgleringen for focus:device — ingen forbindelse");
    set_credential_store(std::make_shared<BrokenStore>(false));
    Status removed = delete_focus_token();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(error_chain_text(removed.error()), "kunne ikke fjerne Fokus-adgangen — låst");
    EXPECT_EQ(classify_error(removed.error()), ErrorClass::Local);
    // The store is shared by the whole process, so a working one is put back for the tests that
    // follow.
    set_credential_store(make_memory_credential_store());
}

}  // namespace
