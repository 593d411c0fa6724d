// New inbox mail found by a synchronisation against Dovecot is announced through the host's
// libnotify layer to a mock notification server; a click emits open-message.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "core/dispatcher.h"
#include "host/services.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"

using namespace lunaro;
using lunaro::testing::query_int;

namespace {

const testsrv::MailUser kUser{"nina@example.test", "nina-pw"};

std::string message(const std::string& subject, const std::string& msgid) {
    return "From: Afsender <afsender@example.test>\r\nTo: nina@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + msgid +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej.\r\n";
}

class NewMailNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(g_main_context_acquire(nullptr));
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        ASSERT_NE(bus_, nullptr) << "no session bus (run inside dbus-session.sh)";
        const gchar* argv[] = {"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon", nullptr};
        ASSERT_TRUE(g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                  &mock_pid_, nullptr));
        for (int i = 0; i < 200 && !has_owner(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(has_owner()) << "the mock notification server did not start";

        notifier_ = host::make_libnotify_notifier("Lunaro");
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{a.email, kUser.password});
        };
        host::Notifier* n = notifier_.get();
        HostServices h;
        h.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard<std::mutex> l(m_);
            if (name != "sync-progress") events_.push_back(name + " " + payload.dump());
        };
        h.notify = [n](const std::string& t, const std::string& b, std::function<void()> click) {
            return n->notify(t, b, std::move(click));
        };
        h.window_has_focus = [] { return false; };
        fx.app().set_host(std::move(h));
    }
    void TearDown() override {
        if (mock_pid_) kill(mock_pid_, SIGTERM);
        if (bus_) g_object_unref(bus_);
        g_main_context_release(nullptr);
    }

    bool has_owner() {
        GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!r) return false;
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
        return owned;
    }
    GVariant* mock_call(const char* method, GVariant* args, const char* type) {
        return g_dbus_connection_call_sync(bus_, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                           "org.freedesktop.DBus.Mock", method, args, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    }
    // (summary, body) of every Notify call the mock received.
    std::vector<std::pair<std::string, std::string>> shown() {
        std::vector<std::pair<std::string, std::string>> out;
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
            if (a.size() >= 6) out.emplace_back(g_variant_get_string(a[3], nullptr), g_variant_get_string(a[4], nullptr));
            for (auto* x : a) g_variant_unref(x);
        }
        g_variant_iter_free(calls);
        g_variant_unref(r);
        return out;
    }
    // Runs the command on its pool thread while this thread serves the main loop, which shows
    // the notification.
    CommandReply sync(int64_t account) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto reply = std::make_shared<CommandReply>();
        EXPECT_TRUE(dispatch_command(fx.app(), "sync_account", {{"accountId", account}}, [done, reply](CommandReply r) {
            *reply = std::move(r);
            *done = true;
        }));
        iterate_until([&] { return done->load(); });
        EXPECT_TRUE(*done);
        return *reply;
    }
    void iterate_until(const std::function<bool()>& ready) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!ready() && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }

    lunaro::testing::AppFixture fx;
    GDBusConnection* bus_ = nullptr;
    GPid mock_pid_ = 0;
    std::unique_ptr<host::Notifier> notifier_;
    std::mutex m_;
    std::vector<std::string> events_;
};

TEST_F(NewMailNotifications, SecondInboxRunAnnouncesTheNewMailAndAClickOpensTheLastStored) {
    testsrv::Dovecot dovecot({kUser});
    dovecot.deliver(kUser.email, "INBOX", message("Velkommen", "n1@x.test"));
    fx.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, '" + kUser.email + "', '127.0.0.1', " +
            std::to_string(dovecot.tls_port()) + ")");
    fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (1, 'INBOX', 'inbox')");

    CommandReply first = sync(1);
    ASSERT_TRUE(first.ok) << first.error.dump();
    EXPECT_EQ(first.value["stored"], 1);
    EXPECT_TRUE(shown().empty());  // the inbox's first synchronisation announces nothing

    dovecot.deliver(kUser.email, "INBOX", message("Tilbud <b>&</b> mere", "n2@x.test"));
    dovecot.deliver(kUser.email, "Archive", message("Ikke i indbakken", "n3@x.test"));
    CommandReply second = sync(1);
    ASSERT_TRUE(second.ok) << second.error.dump();
    auto s = shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].first, "Ny mail");
    EXPECT_EQ(s[0].second, "\u2022 Tilbud &lt;b&gt;&amp;&lt;/b&gt; mere");  // sender text is never markup

    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("av"));
    g_variant_builder_add(&b, "v", g_variant_new_uint32(1));
    g_variant_builder_add(&b, "v", g_variant_new_string("default"));
    GVariant* r = mock_call("EmitSignal",
                            g_variant_new("(sssav)", "org.freedesktop.Notifications", "ActionInvoked", "us", &b), "()");
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    iterate_until([&] { return !events().empty(); });
    const int64_t newest = query_int(fx.db(), "SELECT id FROM messages WHERE message_id = 'n2@x.test'");
    EXPECT_EQ(events(), (std::vector<std::string>{"open-message {\"account_id\":1,\"message_id\":" +
                                                  std::to_string(newest) + "}"}));
}

}  // namespace
