// Against the real Secret Service (gnome-keyring in a private D-Bus session, dbus-session.sh).
#include "platform/keyring.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "support/credential_migration_cases.h"

using namespace lunaro;
using lunaro::testing::CredentialMigration;

namespace {

class SecretService : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    }
    std::unique_ptr<CredentialEntry> entry(const std::string& service, const std::string& user) {
        auto e = store->open(service, user);
        EXPECT_TRUE(e.ok());
        return e.ok() ? std::move(e).value() : nullptr;
    }
    std::shared_ptr<CredentialStore> store = make_secret_service_store();
};

TEST_F(SecretService, EntryLifecycle) {
    const std::string user = "oauth2:jørgen@eksempel.dk";
    auto missing = entry(LUNARO_APP_ID, user)->read();
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is_keyring_not_found()) << missing.error().text;

    ASSERT_TRUE(entry(LUNARO_APP_ID, user)->write("første").ok());
    ASSERT_TRUE(entry(LUNARO_APP_ID, user)->write("anden løsen").ok());  // replaces
    auto read = entry(LUNARO_APP_ID, user)->read();
    ASSERT_TRUE(read.ok()) << read.error().text;
    EXPECT_EQ(*read, "anden løsen");

    // Service and user both address the entry.
    EXPECT_TRUE(entry(LUNARO_LEGACY_APP_ID, user)->read().error().is_keyring_not_found());
    EXPECT_TRUE(entry(LUNARO_APP_ID, "jørgen@eksempel.dk")->read().error().is_keyring_not_found());

    ASSERT_TRUE(entry(LUNARO_APP_ID, user)->remove().ok());
    auto again = entry(LUNARO_APP_ID, user)->remove();
    ASSERT_FALSE(again.ok());
    EXPECT_TRUE(again.error().is_keyring_not_found());
    EXPECT_TRUE(entry(LUNARO_APP_ID, user)->read().error().is_keyring_not_found());
}

// The entries of two data folders and one without a data folder (an earlier version's), all of one
// service and user: each is read, replaced and removed alone. The Secret Service replaces any
// item whose attributes include the written ones, so writing the earlier form must not replace
// a folder's, nor a folder's write the other folder's.
TEST_F(SecretService, DataFolderEntriesAndTheEarlierFormAreKeptApart) {
    const std::string user = "delt@eksempel.dk";
    auto at = [&](const std::string& folder) {
        auto e = store->open(LUNARO_APP_ID, user, folder);
        EXPECT_TRUE(e.ok());
        auto r = (*e)->read();
        return r.ok() ? *r : r.error().is_keyring_not_found() ? std::string("<none>") : "<error " + r.error().text + ">";
    };
    auto write = [&](const std::string& folder, const std::string& secret) {
        auto st = (*store->open(LUNARO_APP_ID, user, folder))->write(secret);
        ASSERT_TRUE(st.ok()) << st.error().text;
    };
    write("1111aaaa2222bbbb", "første mappe");
    write("3333cccc4444dddd", "anden mappe");
    write("", "tidligere");
    EXPECT_EQ(at("1111aaaa2222bbbb"), "første mappe");
    EXPECT_EQ(at("3333cccc4444dddd"), "anden mappe");
    EXPECT_EQ(at(""), "tidligere");
    write("", "tidligere igen");  // replaces the earlier form only
    write("1111aaaa2222bbbb", "første igen");
    EXPECT_EQ(at("1111aaaa2222bbbb"), "første igen");
    EXPECT_EQ(at("3333cccc4444dddd"), "anden mappe");
    EXPECT_EQ(at(""), "tidligere igen");

    ASSERT_TRUE((*store->open(LUNARO_APP_ID, user, ""))->remove().ok());
    EXPECT_EQ(at(""), "<none>");
    EXPECT_EQ(at("1111aaaa2222bbbb"), "første igen");
    ASSERT_TRUE((*store->open(LUNARO_APP_ID, user, "1111aaaa2222bbbb"))->remove().ok());
    EXPECT_EQ(at("1111aaaa2222bbbb"), "<none>");
    EXPECT_EQ(at("3333cccc4444dddd"), "anden mappe");
    EXPECT_TRUE((*store->open(LUNARO_APP_ID, user, ""))->remove().error().is_keyring_not_found());
    ASSERT_TRUE((*store->open(LUNARO_APP_ID, user, "3333cccc4444dddd"))->remove().ok());
}

TEST(CredentialStores, SecretHoldingNulIsRefusedNotCut) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    for (auto make : {make_secret_service_store, make_memory_credential_store}) {
        auto store = make();
        const std::string user = "nul@eksempel.dk";
        auto e = store->open(LUNARO_APP_ID, user);
        ASSERT_TRUE(e.ok());
        auto st = (*e)->write(std::string("pass\0word", 9));
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind, ErrorKind::Keyring);
        EXPECT_FALSE(st.error().not_found);
        // Nothing was stored, not even the part before the NUL.
        auto read = (*store->open(LUNARO_APP_ID, user))->read();
        ASSERT_FALSE(read.ok()) << *read;
        EXPECT_TRUE(read.error().is_keyring_not_found());
    }
}

// A name the store cannot hold is a wrong argument, not a fault of the keyring or the disk.
TEST_F(SecretService, InvalidUtf8NameIsRefusedAtOpen) {
    for (const std::string name : {std::string("bad\xff"), std::string("anna\0@eksempel.dk", 17)}) {
        auto e = store->open(LUNARO_APP_ID, name);
        ASSERT_FALSE(e.ok());
        EXPECT_EQ(classify_error(e.error()), ErrorClass::Unknown) << e.error().text;
        EXPECT_FALSE(e.error().is_keyring_not_found());
    }
}

INSTANTIATE_TEST_SUITE_P(SecretServiceStore, CredentialMigration,
                         ::testing::Values(lunaro::testing::StoreFactory(make_secret_service_store)));

}  // namespace
