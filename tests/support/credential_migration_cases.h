// Cases of the legacy credential move, run against any credential store: a test file includes
// this and instantiates CredentialMigration with a factory for its store.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/keyring_entry.h"
#include "accounts/legacy_credentials.h"
#include "core/store/migrations.h"
#include "platform/keyring.h"

namespace lunaro::testing {

using StoreFactory = std::function<std::shared_ptr<CredentialStore>()>;

class CredentialMigration : public ::testing::TestWithParam<StoreFactory> {
protected:
    void SetUp() override {
        previous_ = credential_store();
        set_credential_store(GetParam()());
        // A key of its own per test, so runs against a persistent store cannot meet each other.
        key_ = std::string("migr-") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "@x.dk";
        clear(LUNARO_APP_ID);
        clear(LUNARO_LEGACY_APP_ID);
    }
    void TearDown() override {
        clear(LUNARO_APP_ID);
        clear(LUNARO_LEGACY_APP_ID);
        set_credential_store(previous_);
    }

    void clear(const char* service) {
        auto e = open_keyring_entry(service, key_);
        ASSERT_TRUE(e.ok());
        (void)(*e)->remove();
    }
    void put(const char* service, const std::string& secret) {
        auto e = open_keyring_entry(service, key_);
        ASSERT_TRUE(e.ok());
        auto st = (*e)->write(secret);
        ASSERT_TRUE(st.ok()) << st.error().text;
    }
    // The secret, or "<none>" when the store answers "no entry".
    std::string get(const char* service) {
        auto e = open_keyring_entry(service, key_);
        if (!e.ok()) return "<open failed>";
        auto r = (*e)->read();
        if (r.ok()) return *r;
        return r.error().is_keyring_not_found() ? "<none>" : "<error " + r.error().text + ">";
    }

    std::string key_;
    std::shared_ptr<CredentialStore> previous_;
};

TEST_P(CredentialMigration, LegacyEntryMovesToTheCurrentService) {
    put(LUNARO_LEGACY_APP_ID, "gammel hemmelighed æøå");
    migrate_legacy_credential(key_);
    EXPECT_EQ(get(LUNARO_APP_ID), "gammel hemmelighed æøå");
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID), "<none>");
    // Moving again finds nothing to do.
    migrate_legacy_credential(key_);
    EXPECT_EQ(get(LUNARO_APP_ID), "gammel hemmelighed æøå");
}

TEST_P(CredentialMigration, ExistingCurrentEntryIsNeverOverwritten) {
    put(LUNARO_APP_ID, "ny");
    put(LUNARO_LEGACY_APP_ID, "gammel");
    migrate_legacy_credential(key_);
    EXPECT_EQ(get(LUNARO_APP_ID), "ny");
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID), "gammel");
}

TEST_P(CredentialMigration, NothingStoredAnywhereChangesNothing) {
    migrate_legacy_credential(key_);
    EXPECT_EQ(get(LUNARO_APP_ID), "<none>");
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID), "<none>");
}

}  // namespace lunaro::testing
