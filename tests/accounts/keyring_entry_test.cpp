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
        Entry(std::unique_ptr<CredentialEntry> inner, bool locked) : inner_(std::move(inner)), locked_(locked) {}
        Result<std::string> read() override {
            if (locked_) return Error::keyring("samlingen er låst");
            return inner_->read();
        }
        Status write(const std::string& s) override { return inner_->write(s); }
        Status remove() override { return inner_->remove(); }

    private:
        std::unique_ptr<CredentialEntry> inner_;
        bool locked_;
    };
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user) override {
        if (user == "afvist") return Error::keyring("ugyldigt navn");
        auto e = LUNARO_TRY(inner->open(service, user));
        return std::unique_ptr<CredentialEntry>(new Entry(std::move(e), locked && service == LUNARO_APP_ID));
    }
    std::shared_ptr<CredentialStore> inner = make_memory_credential_store();
    bool locked = false;
};

class KeyringEntry : public ::testing::Test {
protected:
    void SetUp() override { set_credential_store(store); }
    std::shared_ptr<TroubledStore> store = std::make_shared<TroubledStore>();
};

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
