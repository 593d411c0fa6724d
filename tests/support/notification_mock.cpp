/*
 * Runs python-dbusmock as a child process that owns the notification name on the session bus,
 * reads back its call log and makes it emit signals. Calls to the mock are synchronous, while
 * signals reach libnotify only when the default main context is iterated on this thread. Who owns
 * the name is judged by process id, which tells this child from an earlier server. start() must
 * succeed before the log is read or a click is sent, and the destructor undoes as much of it as
 * was done.
 */
#include "support/notification_mock.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

namespace lunaro::testsrv {

namespace {
constexpr const char* kName = "org.freedesktop.Notifications";

// Dispatches what is ready without blocking, and returns once nothing is pending.
void drain_main_context() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}
}  // namespace

void MockNotificationServer::start() {
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    // Remembered so that the destructor releases the context even if an assertion below ends
    // start() early.
    context_ = true;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus_, nullptr) << "no session bus (run inside dbus-session.sh)";
    // The mock of an earlier test may still be leaving: the owner found below must be this one.
    iterate_until([&] { return owner_pid() == 0; }, std::chrono::seconds(10));
    ASSERT_EQ(owner_pid(), 0u) << "an earlier notification server still owns the name";
    const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the process as our child. Without it the waitpid in the
    // destructor would have nothing to wait for.
    ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid_, nullptr));
    iterate_until([&] { return owner_pid() == static_cast<guint32>(pid_); }, std::chrono::seconds(10));
    ASSERT_EQ(owner_pid(), static_cast<guint32>(pid_)) << "the mock notification server did not start";
    // The bus announced the new owner before it answered the lookup above: let libnotify's proxy
    // take the change in before the test notifies.
    drain_main_context();
}

MockNotificationServer::~MockNotificationServer() {
    // A pid means that the bus connection exists too. The close signals must go out and be
    // dispatched before the kill, because it is the mock that emits them.
    if (pid_) {
        const size_t count = shown().size();
        // Ids are taken to run from 1 in call order: two logged Notify calls close 1 and 2.
        for (guint32 id = 1; id <= count; ++id) {
            GVariantBuilder b;
            g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
            g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
            g_variant_builder_add(&b, "v", g_variant_new_uint32(3));
            if (GVariant* r = mock_call("EmitSignal",
                                        g_variant_new("(sssav)", kName, "NotificationClosed", "uu", &b), "()"))
                g_variant_unref(r);
        }
        drain_main_context();
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
        iterate_until([&] { return owner_pid() == 0; }, std::chrono::seconds(10));
    }
    drain_main_context();
    if (bus_) g_object_unref(bus_);
    if (context_) g_main_context_release(nullptr);
}

// Returns 0 when the call yields no reply, which includes a name without an owner. The waits above
// read 0 as a free name.
guint32 MockNotificationServer::owner_pid() {
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "GetConnectionUnixProcessID", g_variant_new("(s)", kName),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    if (!r) return 0;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return pid;
}

// Takes over a floating `args`. The caller must unref the result, which is null on an error, a
// timeout or a reply of another type.
GVariant* MockNotificationServer::mock_call(const char* method, GVariant* args, const char* type) {
    return g_dbus_connection_call_sync(bus_, kName, "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", method,
                                       args, G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

std::vector<ShownNotification> MockNotificationServer::shown() {
    std::vector<ShownNotification> out;
    GVariant* r = mock_call("GetCalls", nullptr, "(a(tsav))");
    if (!r) return out;
    GVariantIter* calls = nullptr;
    g_variant_get(r, "(a(tsav))", &calls);
    guint64 t;
    const gchar* name;
    GVariantIter* args;
    // g_variant_iter_loop frees `args` itself before the next round and `name` is only borrowed,
    // so neither is freed here and the loop must not be left early.
    while (g_variant_iter_loop(calls, "(t&sav)", &t, &name, &args)) {
        if (std::string(name) != "Notify") continue;
        std::vector<GVariant*> a;
        GVariant* v;
        while (g_variant_iter_next(args, "v", &v)) a.push_back(v);
        // Notify carries summary, body and actions as arguments 3, 4 and 5. The strings belong to
        // the variants and are copied before the unref below; g_free releases just the array of
        // pointers.
        if (a.size() >= 6) {
            ShownNotification s{g_variant_get_string(a[3], nullptr), g_variant_get_string(a[4], nullptr), {}};
            gsize n = 0;
            const gchar** acts = g_variant_get_strv(a[5], &n);
            for (gsize i = 0; i < n; ++i) s.actions.push_back(acts[i]);
            g_free(acts);
            out.push_back(std::move(s));
        }
        for (auto* x : a) g_variant_unref(x);
    }
    g_variant_iter_free(calls);
    g_variant_unref(r);
    return out;
}

// Returns once the mock has accepted the request. The caller still has to iterate the main
// context, for example with iterate_until, before libnotify handles the click.
void MockNotificationServer::click(guint32 id, const char* action) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
    g_variant_builder_add(&b, "v", g_variant_new_string(action));
    GVariant* r = mock_call("EmitSignal", g_variant_new("(sssav)", kName, "ActionInvoked", "us", &b), "()");
    ASSERT_NE(r, nullptr) << "the mock took no click";
    g_variant_unref(r);
}

// A timeout is not reported, so callers check their condition again afterwards. The iteration does
// not block, hence the short sleep between rounds.
void MockNotificationServer::iterate_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace lunaro::testsrv
