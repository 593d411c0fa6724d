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
#include "support/notification_mock.h"

using namespace lunaro;
using lunaro::testing::query_int;
using lunaro::testing::query_text;

namespace {

// Follows new mail from a Dovecot delivery to a desktop notification and back through a click. The
// fixture installs a host whose notify goes to the libnotify notifier and whose emit collects
// events. Each sync() sends the sync_account command to a pool thread, while the test thread
// serves the main loop that both the notification and the click need. The pool thread and the test
// thread share the event list, so it is used under m_. The one test builds on its own earlier
// runs: the first only fills the inbox, and the later ones each announce one mail.
const testsrv::MailUser kUser{"nina@example.test", "nina-pw"};

std::string message(const std::string& subject, const std::string& msgid) {
    return "From: Afsender <afsender@example.test>\r\nTo: nina@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + msgid +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej.\r\n";
}

class NewMailNotifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(server.start());

        notifier_ = host::make_libnotify_notifier("Lunaro");
        // Answers with the fixed test password whatever account asks, so the login needs no stored
        // secret.
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{a.email, kUser.password});
        };
        // The lambda takes a raw pointer because std::function needs a copyable target, which a
        // captured unique_ptr would prevent. notifier_ keeps the ownership.
        host::Notifier* n = notifier_.get();
        HostServices h;
        // May run on the pool thread, hence the lock. Each event becomes its name, a space and
        // compact JSON; ordered_json keeps the keys in the order they were inserted, so a test can
        // compare the whole text.
        h.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard<std::mutex> l(m_);
            // What a click sends; the runs' progress and ends are told by other tests.
            if (name != "sync-progress" && name != "account-sync-ended") events_.push_back(name + " " + payload.dump());
        };
        h.notify = [n](const std::string& t, const std::string& b, std::function<void()> click) {
            return n->notify(t, b, std::move(click));
        };
        // A focused window would hold the notification back.
        h.window_has_focus = [] { return false; };
        fx.app().set_host(std::move(h));
    }
    // Runs the command on its pool thread while this thread serves the main loop, which shows
    // the notification.
    CommandReply sync(int64_t account) {
        // The callback shares ownership of both objects, so one that comes after the wait has
        // ended still writes to live memory. It fills reply before it sets done, and the atomic
        // makes the finished reply visible to this thread.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto reply = std::make_shared<CommandReply>();
        EXPECT_TRUE(dispatch_command(fx.app(), "sync_account", {{"accountId", account}}, [done, reply](CommandReply r) {
            *reply = std::move(r);
            *done = true;
        }));
        server.iterate_until([&] { return done->load(); });
        EXPECT_TRUE(*done);
        return *reply;
    }
    // Hands out a copy made under the lock, so callers compare it without holding m_.
    std::vector<std::string> events() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }

    lunaro::testing::AppFixture fx;
    testsrv::MockNotificationServer server;  // after fx: stopped first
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
    EXPECT_TRUE(server.shown().empty());  // the inbox's first synchronisation announces nothing

    // Only the first of these two mails may show up: the Archive one must add neither a second
    // notification nor a second line.
    dovecot.deliver(kUser.email, "INBOX", message("Tilbud <b>&</b> mere", "n2@x.test"));
    dovecot.deliver(kUser.email, "Archive", message("Ikke i indbakken", "n3@x.test"));
    CommandReply second = sync(1);
    ASSERT_TRUE(second.ok) << second.error.dump();
    auto s = server.shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].summary, "Ny mail");
    EXPECT_EQ(s[0].body, "\u2022 Tilbud &lt;b&gt;&amp;&lt;/b&gt; mere");  // sender text is never markup

    ASSERT_NO_FATAL_FAILURE(server.click(1));
    server.iterate_until([&] { return !events().empty(); });
    // Looked up by Message-ID, as the click must carry the database's row id and not a number from
    // the server.
    const int64_t newest = query_int(fx.db(), "SELECT id FROM messages WHERE message_id = 'n2@x.test'");
    EXPECT_EQ(events(), (std::vector<std::string>{"open-message {\"account_id\":1,\"message_id\":" +
                                                  std::to_string(newest) + "}"}));

    // The notice is cleaned and cut; the stored subject keeps what the mail says.
    const std::string tail(10 * 1024, 'x');
    // The encoded word holds a bell (=07) and an escape (=1B), and its underscore stands for a
    // space.
    dovecot.deliver(kUser.email, "INBOX", message("=?utf-8?q?Faktura=07_nr=2E=1B?= " + tail, "n4@x.test"));
    CommandReply third = sync(1);
    ASSERT_TRUE(third.ok) << third.error.dump();
    s = server.shown();
    ASSERT_EQ(s.size(), 2u);
    // "Faktura nr. " takes 12 characters once the two controls are gone, so 108 of the tail fill
    // the 120 allowed before the ellipsis.
    EXPECT_EQ(s[1].body, "\u2022 Faktura nr. " + tail.substr(0, 108) + "\u2026");
    EXPECT_EQ(query_text(fx.db(), "SELECT subject FROM messages WHERE message_id = 'n4@x.test'"),
              "Faktura\x07 nr.\x1b " + tail);
}

}  // namespace
