#include "platform/keyring_entry.h"

#include <gtest/gtest.h>

#include "accounts/legacy_credentials.h"
#include "core/store/migrations.h"
#include "support/credential_migration_cases.h"

using namespace lunaro;
using lunaro::testing::CredentialMigration;

namespace {

INSTANTIATE_TEST_SUITE_P(MemoryStore, CredentialMigration,
                         ::testing::Values(lunaro::testing::StoreFactory(make_memory_credential_store)));

// Refuses to open one user name; reads of the current service fail like a locked keyring.
class TroubledStore : public CredentialStore {
public:
    class Entry : public CredentialEntry {
    public:
        Entry(std::unique_ptr<CredentialEntry> inner, bool locked, bool refuse_writes)
            : inner_(std::move(inner)), locked_(locked), refuse_writes_(refuse_writes) {}
        Result<std::string> read() override {
            if (locked_) return Error::keyring("samlingen er låst");
            return inner_->read();
        }
        Status write(const std::string& s) override {
            if (refuse_writes_) return Error::keyring("samlingen er skrivebeskyttet");
            return inner_->write(s);
        }
        Status remove() override { return inner_->remove(); }

    private:
        std::unique_ptr<CredentialEntry> inner_;
        bool locked_;
        bool refuse_writes_;
    };
    using CredentialStore::open;
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user,
                                                  const std::string& data_folder) override {
        if (user == "afvist") return Error::keyring("ugyldigt navn");
        auto e = LUNARO_TRY(inner->open(service, user, data_folder));
        return std::unique_ptr<CredentialEntry>(
            new Entry(std::move(e), locked && service == LUNARO_APP_ID, refuse_folder_writes && !data_folder.empty()));
    }
    std::shared_ptr<CredentialStore> inner = make_memory_credential_store();
    bool locked = false;
    bool refuse_folder_writes = false;
};

class KeyringEntry : public ::testing::Test {
protected:
    void SetUp() override { set_credential_store(store); }
    void TearDown() override { set_keyring_data_folder({}); }
    // The secret of one exact entry (an empty folder: the earlier form), or "<none>".
    std::string at(const std::string& folder, const std::string& user = "a@x.dk") {
        auto r = (*store->inner->open(LUNARO_APP_ID, user, folder))->read();
        return r.ok() ? *r : r.error().is_keyring_not_found() ? "<none>" : "<error>";
    }
    void put(const std::string& folder, const std::string& secret, const std::string& user = "a@x.dk") {
        ASSERT_TRUE((*store->inner->open(LUNARO_APP_ID, user, folder))->write(secret).ok());
    }
    std::string read_as(const std::string& folder, const std::string& user = "a@x.dk") {
        set_keyring_data_folder(folder);
        auto r = (*open_keyring_entry(user))->read();
        return r.ok() ? *r : r.error().is_keyring_not_found() ? "<none>" : "<error>";
    }
    std::shared_ptr<TroubledStore> store = std::make_shared<TroubledStore>();
};

// Each data folder has its own entry of one address: writing and removing in one leaves the
// other's, and an entry of an earlier version (without a data folder) is taken over by the
// folder that reads it first, for every kind of key alike.
TEST_F(KeyringEntry, EachDataFolderHasItsOwnEntryAndTheFirstToReadAnEarlierOneTakesItOver) {
    for (const std::string user : {"a@x.dk", "oauth2:a@x.dk", "focus:device"}) {
        SCOPED_TRACE(user);
        set_keyring_data_folder("aaaa");
        ASSERT_TRUE((*open_keyring_entry(user))->write("A").ok());
        set_keyring_data_folder("bbbb");
        ASSERT_TRUE((*open_keyring_entry(user))->write("B").ok());
        EXPECT_EQ(read_as("aaaa", user), "A");
        EXPECT_EQ(read_as("bbbb", user), "B");
        EXPECT_EQ(at("", user), "<none>");
        ASSERT_TRUE((*open_keyring_entry(user))->remove().ok());  // as bbbb
        EXPECT_EQ(read_as("aaaa", user), "A");
        EXPECT_EQ(read_as("bbbb", user), "<none>");

        put("", "tidligere", user);
        EXPECT_EQ(read_as("aaaa", user), "A") << "a folder's own entry comes first";
        EXPECT_EQ(at("", user), "tidligere");
        EXPECT_EQ(read_as("bbbb", user), "tidligere");
        EXPECT_EQ(at("bbbb", user), "tidligere") << "taken over";
        EXPECT_EQ(at("", user), "<none>");
        EXPECT_EQ(read_as("cccc", user), "<none>") << "a third folder finds none left";
        EXPECT_EQ(at("aaaa", user), "A");
        store->inner = make_memory_credential_store();
    }
}

TEST_F(KeyringEntry, ATakeOverThatCannotBeWrittenStillAnswersAndKeepsTheEarlierEntry) {
    put("", "tidligere");
    store->refuse_folder_writes = true;
    EXPECT_EQ(read_as("aaaa"), "tidligere");
    EXPECT_EQ(at(""), "tidligere");
    EXPECT_EQ(at("aaaa"), "<none>");
    store->refuse_folder_writes = false;
    EXPECT_EQ(read_as("aaaa"), "tidligere");
    EXPECT_EQ(at("aaaa"), "tidligere");
    EXPECT_EQ(at(""), "<none>");
}

// The start-up check takes nothing over, so a data folder that does not use an entry (the focus
// token of a folder without focus) never takes it from the one that does.
TEST_F(KeyringEntry, TheLegacyMoveTakesNothingOver) {
    put("", "tidligere", "focus:device");
    set_keyring_data_folder("aaaa");
    EXPECT_EQ(*keyring_entry_held("focus:device"), true);
    EXPECT_EQ(*keyring_entry_held("b@x.dk"), false);
    ASSERT_TRUE((*store->inner->open(LUNARO_LEGACY_APP_ID, "focus:device"))->write("vemba").ok());
    migrate_legacy_credential("focus:device");
    EXPECT_EQ(at("", "focus:device"), "tidligere");
    EXPECT_EQ(at("aaaa", "focus:device"), "<none>");
    // A former application's entry comes over as one without a data folder, for the first user.
    ASSERT_TRUE((*store->inner->open(LUNARO_LEGACY_APP_ID, "b@x.dk"))->write("vemba").ok());
    migrate_legacy_credential("b@x.dk");
    EXPECT_EQ(at("", "b@x.dk"), "vemba");
    EXPECT_EQ(at("aaaa", "b@x.dk"), "<none>");
    EXPECT_EQ(read_as("bbbb", "b@x.dk"), "vemba");
    EXPECT_EQ(at("bbbb", "b@x.dk"), "vemba");
}

TEST_F(KeyringEntry, OpensUnderTheApplicationIdentifier) {
    auto e = open_keyring_entry("oauth2:a@x.dk");
    ASSERT_TRUE(e.ok());
    ASSERT_TRUE((*e)->write("token").ok());
    EXPECT_EQ(*(*store->inner->open(LUNARO_APP_ID, "oauth2:a@x.dk"))->read(), "token");
}

TEST_F(KeyringEntry, RefusalCarriesTheUserInItsContext) {
    auto e = open_keyring_entry("afvist");
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text, "kunne ikke åbne nøgleringen for afvist");
    ASSERT_NE(e.error().cause, nullptr);
    EXPECT_EQ(e.error().cause->kind, ErrorKind::Keyring);
    EXPECT_EQ(open_keyring_entry(LUNARO_LEGACY_APP_ID, "afvist").error().text, "kunne ikke åbne nøgleringen for afvist");
}

TEST_F(KeyringEntry, LegacySecretWaitsWhileTheCurrentEntryCannotBeRead) {
    ASSERT_TRUE((*store->inner->open(LUNARO_APP_ID, "a@x.dk"))->write("ny").ok());
    ASSERT_TRUE((*store->inner->open(LUNARO_LEGACY_APP_ID, "a@x.dk"))->write("gammel").ok());
    store->locked = true;
    migrate_legacy_credential("a@x.dk");
    EXPECT_EQ(*(*store->inner->open(LUNARO_APP_ID, "a@x.dk"))->read(), "ny");
    EXPECT_EQ(*(*store->inner->open(LUNARO_LEGACY_APP_ID, "a@x.dk"))->read(), "gammel");
    // Once the keyring answers again, the current entry is seen and kept.
    store->locked = false;
    migrate_legacy_credential("a@x.dk");
    EXPECT_EQ(*(*store->inner->open(LUNARO_APP_ID, "a@x.dk"))->read(), "ny");
}

}  // namespace
