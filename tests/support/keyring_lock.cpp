/*
 * Locks and unlocks the login collection through blocking D-Bus calls to the secret service on the
 * session bus. Locking takes one call; unlocking first opens a session, whose path then travels
 * with the password in the secret struct. Both functions use fatal gtest assertions, which return
 * from the function they stand in but not from the test that called it.
 */
#include "support/keyring_lock.h"

#include <gio/gio.h>
#include <gtest/gtest.h>


namespace lunaro::testing {

void lock_login_keyring() {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr) << (err ? err->message : "");
    const gchar* paths[] = {"/org/freedesktop/secrets/collection/login", nullptr};
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                  "org.freedesktop.Secret.Service", "Lock",
                                                  g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    // Released before the assertion, which returns from the function when it fails and would skip
    // a release placed after it.
    g_object_unref(bus);
    ASSERT_NE(reply, nullptr) << (err ? err->message : "");
    g_variant_unref(reply);
}

void unlock_login_keyring() {
    // GNOME Keyring's own call for unlocking with the password, over a plain (unencrypted)
    // session of the Secret Service: what its log-in module does, without a prompt.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(bus, nullptr) << (err ? err->message : "");
    GVariant* opened = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.Secret.Service", "OpenSession",
                                                   g_variant_new("(sv)", "plain", g_variant_new_string("")),
                                                   G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!opened) g_object_unref(bus);
    ASSERT_NE(opened, nullptr) << (err ? err->message : "");
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    // The v gives output a reference of its own, released below; &o only borrows the text inside
    // opened, so opened must outlive the last use of session.
    g_variant_get(opened, "(v&o)", &output, &session);
    static const char kPassword[] = "lunaro-test";  // the password dbus-session.sh created it with
    // The length leaves out the terminating NUL: sizeof gives 12, so 11 bytes are sent. The
    // floating value is taken over by the g_variant_new below and needs no unref.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1), "text/plain");
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
        g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    g_variant_unref(output);
    g_variant_unref(opened);
    g_object_unref(bus);
    ASSERT_NE(reply, nullptr) << (err ? err->message : "");
    g_variant_unref(reply);
}

}  // namespace lunaro::testing
