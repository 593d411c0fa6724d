// Desktop notifications through libnotify against a mock notification server on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>

#include "host/services.h"

using namespace lunaro::host;

namespace {

class NotificationServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus_, nullptr) << "no session bus (run inside dbus-session.sh)";
        // A mock of an earlier test may still be leaving: wait until the name is free, so that
        // the owner found below is this test's own mock.
        wait_for([&] { return owner_pid() == 0; });
        ASSERT_EQ(owner_pid(), 0u) << "an earlier notification server still owns the name";
        const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
        ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                                  &mock_pid_, nullptr));
        wait_for([&] { return owner_pid() == static_cast<guint32>(mock_pid_); });
        ASSERT_EQ(owner_pid(), static_cast<guint32>(mock_pid_)) << "the mock notification server did not start";
        // The bus announced the new owner before it answered the lookup above: let libnotify's
        // proxy (on this thread's main context) take the change in before the test notifies.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    void TearDown() override {
        if (mock_pid_) {
            // The server closes what it showed, so that no notification of this test outlives it
            // (a later server numbers its notifications from 1 again).
            const size_t count = shown().size();
            for (guint32 id = 1; id <= count; ++id) {
                GVariantBuilder b;
                g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
                g_variant_builder_add(&b, "v", g_variant_new_uint32(id));
                g_variant_builder_add(&b, "v", g_variant_new_uint32(3));
                if (GVariant* r = mock_call("EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications",
                                                                        "NotificationClosed", "uu", &b), "()"))
                    g_variant_unref(r);
            }
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            kill(mock_pid_, SIGTERM);
            int status = 0;
            waitpid(mock_pid_, &status, 0);
            g_spawn_close_pid(mock_pid_);
            wait_for([&] { return owner_pid() == 0; });
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (bus_) g_object_unref(bus_);
        g_main_context_release(nullptr);
    }

    // The process id of the name's owner; 0 while nobody owns it.
    guint32 owner_pid() {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!r) return 0;
        guint32 pid = 0;
        g_variant_get(r, "(u)", &pid);
        g_variant_unref(r);
        return pid;
    }

    void wait_for(const std::function<bool()>& done) {
        for (int i = 0; i < 400 && !done(); ++i) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    }

    GVariant* mock_call(const char* method, GVariant* args, const char* type) {
        return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.DBus.Mock", method, args, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }

    struct Shown {
        std::string summary, body;
        std::vector<std::string> actions;
    };
    std::vector<Shown> shown() {
        std::vector<Shown> out;
        GVariant* r = mock_call("GetCalls", nullptr, "(a(tsav))");
        if (!r) return out;
        GVariantIter* calls = nullptr;
        g_variant_get(r, "(a(tsav))", &calls);
        guint64 t;
        const gchar* name;
        GVariantIter* args;
        while (g_variant_iter_loop(calls, "(t&sav)", &t, &name, &args)) {
            if (std::string(name) != "Notify") continue;
            std::vector<GVariant*> a;
            GVariant* v;
            while (g_variant_iter_next(args, "v", &v)) a.push_back(v);
            if (a.size() >= 6) {
                Shown s{g_variant_get_string(a[3], nullptr), g_variant_get_string(a[4], nullptr), {}};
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

    void iterate_until(const std::function<bool()>& done) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    GDBusConnection* bus_ = nullptr;
    GPid mock_pid_ = 0;
};

TEST_F(NotificationServer, ShowsMailTextsAsPlainTextAndReportsTheClick) {
    auto notifier = make_libnotify_notifier("Lunaro");
    std::atomic<int> clicks{0};
    ASSERT_TRUE(notifier->notify("Ny post fra A & B", "<b>Faktura</b> & <a href=\"x\">link</a>", [&] { clicks++; }).ok());

    auto s = shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].summary, "Ny post fra A & B");
    EXPECT_EQ(s[0].body, "&lt;b&gt;Faktura&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;");
    EXPECT_EQ(s[0].actions, (std::vector<std::string>{"default", "Åbn"}));

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(1));
    g_variant_builder_add(&b, "v", g_variant_new_string("default"));
    GVariant* r = mock_call("EmitSignal", g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &b), "()");
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    iterate_until([&] { return clicks.load() > 0; });
    EXPECT_EQ(clicks.load(), 1);
}

TEST_F(NotificationServer, WorkerThreadsNotifyThroughTheMainLoop) {
    auto notifier = make_libnotify_notifier("Lunaro");
    std::atomic<bool> finished{false};
    bool ok = false;
    std::thread worker([&] {
        ok = notifier->notify("Lunaro", "2 nye beskeder", nullptr).ok();
        finished = true;
    });
    iterate_until([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(ok);
    auto s = shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, "2 nye beskeder");
    EXPECT_TRUE(s[0].actions.empty());
}

}  // namespace
