// Activation, runs and switching off with the real keyring (GNOME Keyring in this test's own
// D-Bus session) and the fake focus service (plain HTTP on loopback; HTTPS is the client test's).
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "focus/focus_settings.h"
#include "platform/keyring_entry.h"
#include "support/command_fixture.h"
#include "support/focus_server.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testsrv::FakeFocusServer;
using nlohmann::json;

namespace {

// Drives the app through its commands from activation to refusal or switching off, and checks what
// reaches the keyring, the database and the service. SetUp points the app at the fake server,
// installs a host whose emit callback queues events, and seeds ten threads. A test then issues a
// command, takes the run's event with next_event, and calls wait_idle before it looks at tables,
// requests or the token. The mutex m guards the event queue, which the callback fills and
// next_event reads.
class FocusService : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
        HostServices host;
        host.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard<std::mutex> l(m);
            events.emplace_back(name, payload);
            cv.notify_all();
        };
        f.app().set_host(std::move(host));
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
               "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox');");
        // Message i sits alone in thread i and is i minutes old, so message 1 is the newest. Ten
        // threads give the ten cards the tests count, and a batch size of eight splits them into 8
        // and 2.
        for (int i = 1; i <= 10; ++i)
            f.exec("INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, body) VALUES (" +
                   std::to_string(i) + ", 1, 1, " + std::to_string(i) + ", " + std::to_string(i) + ", " +
                   std::to_string(now - 60 * i) + ", 'Kan du svare i dag?')");
    }
    // The keyring outlives the fixture, so a token left behind would still be there for the next
    // test. The result is ignored, since a test may have removed the token already.
    void TearDown() override {
        ::unsetenv("LUNARO_AI_API_URL");
        (void)delete_focus_token();
    }
    // Not-found gives nullopt quietly. Another read error also gives nullopt, but fails the test
    // through the expectation.
    std::optional<std::string> keyring_token() {
        auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
        EXPECT_TRUE(entry.ok());
        auto secret = (*entry)->read();
        if (!secret) {
            EXPECT_TRUE(secret.error().is_keyring_not_found()) << secret.error().text;
            return std::nullopt;
        }
        return *secret;
    }
    // The next event, waiting for it.
    std::pair<std::string, nlohmann::ordered_json> next_event() {
        std::unique_lock<std::mutex> l(m);
        // The predicate compares the queue's size with the cursor, so an event that arrived before
        // this call is returned at once and not missed.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return events.size() > seen; })) << "no event";
        // After a timeout the caller gets an empty event name, and no element past the end is
        // read.
        if (events.size() <= seen) return {};
        return events[seen++];
    }
    void wait_idle() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // An event in the queue does not prove that the run has ended, so the flag itself is
        // polled. On timeout the loop just ends, and the caller's own checks must show the
        // problem.
        while (*f.state().focus_running.lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    FakeFocusServer server{false};
    AppFixture f;
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    // Index of the first event not yet handed out; events stay in the vector, so a test takes them
    // in order of arrival.
    size_t seen = 0;
};

TEST_F(FocusService, ActivationRunsAndARefusedTokenEndsFocus) {
    server.set_tokens({{"kode", " enhed-tok "}});
    // The server is given the code without blanks, while the command sends it with one on each
    // side.
    auto status = f.value("activate_focus", json{{"inviteCode", " kode "}});
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(keyring_token(), " enhed-tok ") << "stored verbatim in the keyring";

    auto updated = next_event();
    ASSERT_EQ(updated.first, "focus-updated") << updated.second.dump();
    EXPECT_EQ(updated.second["active"], 10);
    wait_idle();
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM focus_items"), 10);
    auto classify = server.requests();
    ASSERT_EQ(classify.size(), 3u);  // activate, then batches of 8 and 2
    // The scheme's own blank is followed by the token's leading one, hence two blanks in the
    // expected header.
    EXPECT_EQ(classify[1].header("authorization"), "Bearer  enhed-tok ");
    EXPECT_EQ(f.value("focus_status", json::object())["active"], 10);

    // The service stops accepting the token: the next run switches focus off and removes it.
    server.set_tokens(json::object());
    // Thread 11 has no card yet, which gives the refresh something new to send with the refused
    // token.
    f.exec("INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date) VALUES (11, 1, 1, 11, 1, strftime('%s','now'))");
    f.value("refresh_focus", json::object());
    auto failed = next_event();
    ASSERT_EQ(failed.first, "focus-failed");
    EXPECT_EQ(failed.second["message"], "Fokus-adgangen er udløbet; aktivér med en ny invitation (ugyldig adgang)");
    wait_idle();
    EXPECT_FALSE(keyring_token().has_value());
    auto off = f.value("focus_status", json::object());
    EXPECT_EQ(off["enabled"], false);
    EXPECT_EQ(off["last_error"], failed.second["message"]);
    EXPECT_EQ(off["active"], 10) << "cards stay";
}

TEST_F(FocusService, DisableRemovesTheTokenFromTheKeyring) {
    server.set_tokens({{"kode", "tok"}});
    f.value("activate_focus", json{{"inviteCode", "kode"}});
    next_event();
    wait_idle();
    // Without this check the test could pass on a token that was never stored.
    ASSERT_EQ(keyring_token(), "tok");
    EXPECT_EQ(f.value("disable_focus", json::object()), nullptr);
    EXPECT_FALSE(keyring_token().has_value());
    EXPECT_EQ(f.value("focus_status", json::object())["enabled"], false);
    EXPECT_EQ(f.value("disable_focus", json::object()), nullptr) << "again, without a token";
}

}  // namespace
