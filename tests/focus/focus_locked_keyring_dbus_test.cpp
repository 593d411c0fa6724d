// A focus run against the real Secret Service whose login keyring is locked (its own D-Bus
// session): a token that is there but cannot be read fails that run only; Focus stays on, the
// token stays, and the run after the unlock succeeds with it. Kept apart from the other keyring
// tests, because the keyring is locked on purpose.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "focus/focus_run.h"
#include "focus/focus_settings.h"
#include "platform/keyring.h"
#include "platform/keyring_entry.h"
#include "support/focus_server.h"
#include "support/keyring_lock.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;

namespace {

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

TEST(FocusWithLockedKeyring, ALockedKeyringFailsOneRunAndKeepsFocusAndItsToken) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    set_credential_store(make_secret_service_store());
    lunaro::testing::ScratchDir dir;
    AppHandle app;
    auto state = std::make_shared<AppState>();
    *state->db.lock() = lunaro::testing::open_fresh_database(dir.path() / "t.db");
    app.manage(state);
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
    HostServices host;
    host.emit = [&](const std::string& name, const nlohmann::ordered_json& payload) {
        std::lock_guard<std::mutex> l(m);
        events.push_back({name, payload});
        cv.notify_all();
    };
    app.set_host(std::move(host));
    auto sql = [&](const std::string& s) { exec_or_fail(*app.state().db.lock(), s); };
    auto num = [&](const std::string& s) { return query_int(*app.state().db.lock(), s); };
    // Starts a run and answers its event once the run has ended.
    auto run = [&]() -> Event {
        size_t had;
        {
            std::lock_guard<std::mutex> l(m);
            had = events.size();
        }
        start_focus_run(app);
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return events.size() > had; })) << "no event";
        Event e = events.size() > had ? events[had] : Event{};
        l.unlock();
        while (*app.state().focus_running.lock()) std::this_thread::yield();
        return e;
    };

    testsrv::FakeFocusServer server(false);
    server.set_tokens({{"kode", "enheds-token"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    ASSERT_TRUE((*open_keyring_entry(std::string(FOCUS_TOKEN_KEY)))->write("enheds-token").ok());
    sql("UPDATE focus_settings SET enabled = 1");

    lunaro::testing::lock_login_keyring();
    Event failed = run();
    ASSERT_EQ(failed.name, "focus-failed") << failed.payload.dump();
    const std::string message = failed.payload["message"];
    EXPECT_EQ(message.rfind("kunne ikke læse Fokus-adgangen fra nøgleringen: ", 0), 0u) << message;
    EXPECT_EQ(message.find("ny invitation"), std::string::npos) << message;
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1) << "a locked keyring switched Focus off";
    EXPECT_TRUE(server.requests().empty());

    // After the log-in unlocks the keyring, the next run uses the token that stayed in place.
    lunaro::testing::unlock_login_keyring();
    auto token = (*open_keyring_entry(std::string(FOCUS_TOKEN_KEY)))->read();
    ASSERT_TRUE(token.ok()) << "the token was deleted: " << token.error().text;
    EXPECT_EQ(*token, "enheds-token");
    Event next = run();
    EXPECT_EQ(next.name, "focus-updated") << next.payload.dump();
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1);
    ::unsetenv("LUNARO_AI_API_URL");
}

}  // namespace
