// A locked keyring against the real Secret Service (its own D-Bus session, dbus-session.sh): a
// secret that cannot be read is not "no entry", so the legacy move never treats the current
// entry as empty. Kept apart from keyring_dbus_test, because the login keyring stays locked.
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/keyring_entry.h"
#include "accounts/legacy_credentials.h"
#include "core/store/migrations.h"
#include "platform/keyring.h"
#include "support/keyring_lock.h"

using namespace lunaro;
using lunaro::testing::lock_login_keyring;

namespace {

// Items with these attributes, locked ones included (searching never unlocks or prompts).
size_t count_items(const char* service, const std::string& user) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    EXPECT_NE(bus, nullptr) << (err ? err->message : "");
    if (!bus) return 0;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "service", service);
    g_variant_builder_add(&b, "{ss}", "user", user.c_str());
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "SearchItems",
                                                  g_variant_new("(a{ss})", &b), G_VARIANT_TYPE("(aoao)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_object_unref(bus);
    EXPECT_NE(reply, nullptr) << (err ? err->message : "");
    if (!reply) return 0;
    GVariant* unlocked = nullptr;
    GVariant* locked = nullptr;
    g_variant_get(reply, "(@ao@ao)", &unlocked, &locked);
    size_t n = g_variant_n_children(unlocked) + g_variant_n_children(locked);
    g_variant_unref(unlocked);
    g_variant_unref(locked);
    g_variant_unref(reply);
    return n;
}

TEST(LockedKeyring, UnreadableEntryIsNotNoEntryAndBlocksTheLegacyMove) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    set_credential_store(make_secret_service_store());
    const std::string key = "låst@eksempel.dk";
    ASSERT_TRUE((*open_keyring_entry(key))->write("ny").ok());
    ASSERT_TRUE((*open_keyring_entry(LUNARO_LEGACY_APP_ID, key))->write("gammel").ok());

    lock_login_keyring();

    auto current = (*open_keyring_entry(key))->read();
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().kind, ErrorKind::Keyring);
    EXPECT_FALSE(current.error().is_keyring_not_found()) << current.error().text;

    // The move stops at the unreadable current entry: the legacy entry is still there (attributes
    // of locked items can be searched without unlocking).
    migrate_legacy_credential(key);
    EXPECT_EQ(count_items(LUNARO_LEGACY_APP_ID, key), 1u);
    EXPECT_EQ(count_items(LUNARO_APP_ID, key), 1u);

    // Deleting a locked entry either deletes it or fails, but never claims there was none.
    Status removed = (*open_keyring_entry(key))->remove();
    if (removed.ok())
        EXPECT_EQ(count_items(LUNARO_APP_ID, key), 0u);
    else
        EXPECT_FALSE(removed.error().is_keyring_not_found()) << removed.error().text;
}

}  // namespace
