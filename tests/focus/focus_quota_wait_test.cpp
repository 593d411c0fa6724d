// The wait after the service's 429: when it ends, how its Retry-After is read, and that no run
// asks the service before its end however often runs are asked for, also after a restart (the
// real store reopened by the program's own start-up, the fake focus service over HTTP).
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/lib.h"
#include "focus/focus_client.h"
#include "focus/focus_run.h"
#include "focus/focus_settings.h"
#include "platform/keyring.h"
#include "platform/keyring_entry.h"
#include "support/focus_server.h"
#include "support/imap_servers.h"
#include "support/scratch_dir.h"
#include "sync/background_sync.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;
using lunaro::testsrv::FakeFocusServer;
using nlohmann::json;

namespace {

// The process's time zone for one test.
class LocalZone {
public:
    explicit LocalZone(const char* zone) {
        if (const char* was = ::getenv("TZ")) was_ = was;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~LocalZone() {
        if (was_) ::setenv("TZ", was_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> was_;
};

// 2026-03-28 is the last Saturday before summer time: Copenhagen's midnight that ends it is
// 23:00 UTC, the next one 22:00 UTC.
constexpr int64_t kSaturday2330 = 1774737000;   // 2026-03-28 23:30 CET = 22:30 UTC
constexpr int64_t kSundayMidnight = 1774738800; // 2026-03-29 00:00 CET
constexpr int64_t kMondayMidnight = 1774821600; // 2026-03-30 00:00 CEST

TEST(FocusQuotaWait, EndsAtLocalMidnightOrLaterWithinTomorrow) {
    LocalZone zone("Europe/Copenhagen");
    struct Case {
        const char* what;
        int64_t now;
        std::string retry_after;
        int64_t end;
    };
    const Case cases[] = {
        {"no Retry-After: the next local midnight", kSaturday2330, "", kSundayMidnight},
        {"a shorter wait than to midnight", kSaturday2330, "60", kSundayMidnight},
        {"seconds that end within tomorrow", kSaturday2330, "3600", kSaturday2330 + 3600},
        {"the last second of tomorrow (a day of 23 hours)", kSaturday2330, std::to_string(kMondayMidnight - 1 - kSaturday2330),
         kMondayMidnight - 1},
        {"the day after tomorrow is not believed", kSaturday2330, std::to_string(kMondayMidnight - kSaturday2330),
         kSundayMidnight},
        {"an HTTP-date within tomorrow", kSaturday2330, "Sun, 29 Mar 2026 10:00:00 GMT", 1774778400},
        {"the RFC 850 form", kSaturday2330, "Sunday, 29-Mar-26 10:00:00 GMT", 1774778400},
        {"the asctime form", kSaturday2330, "Sun Mar 29 10:00:00 2026", 1774778400},
        {"an HTTP-date in the past", kSaturday2330, "Sat, 28 Mar 2026 10:00:00 GMT", kSundayMidnight},
        {"an HTTP-date next week", kSaturday2330, "Sat, 04 Apr 2026 10:00:00 GMT", kSundayMidnight},
        {"more than ten digits", kSaturday2330, "00000000003600", kSundayMidnight},
        {"a negative number", kSaturday2330, "-3600", kSundayMidnight},
        {"words", kSaturday2330, "i morgen", kSundayMidnight},
        {"blanks around the seconds", kSaturday2330, " \t3600 ", kSaturday2330 + 3600},
        {"one minute after midnight: the next one", kSundayMidnight + 60, "", kMondayMidnight},
    };
    for (const auto& c : cases) EXPECT_EQ(focus_quota_wait_end(c.now, c.retry_after), c.end) << c.what;

    LocalZone utc("UTC");
    EXPECT_EQ(focus_quota_wait_end(kSaturday2330, ""), 1774742400) << "the user's own midnight: 2026-03-29 00:00 UTC";
}

// The user is told "i morgen": a stored wait that reaches further (the clock was set back since
// the 429) ends at the end of tomorrow, and is stored so, so that it does end.
TEST(FocusQuotaWait, AStoredWaitEndsByTheEndOfTomorrow) {
    LocalZone zone("Europe/Copenhagen");
    ScratchDir dir;
    Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
    exec_or_fail(db, "UPDATE focus_settings SET enabled = 1");
    struct Case {
        const char* what;
        int64_t stored;
        std::optional<int64_t> wait;  // at kSaturday2330
        int64_t kept;                 // in the store afterwards
    };
    const Case cases[] = {
        {"none", 0, std::nullopt, 0},
        {"passed", kSaturday2330 - 1, std::nullopt, kSaturday2330 - 1},
        {"to midnight", kSundayMidnight, kSundayMidnight, kSundayMidnight},
        {"the last second of tomorrow", kMondayMidnight - 1, kMondayMidnight - 1, kMondayMidnight - 1},
        {"the end of tomorrow", kMondayMidnight, kMondayMidnight, kMondayMidnight},
        {"a second beyond", kMondayMidnight + 1, kMondayMidnight, kMondayMidnight},
        {"a year ahead", kSaturday2330 + 365 * 86'400, kMondayMidnight, kMondayMidnight},
    };
    for (const auto& c : cases) {
        exec_or_fail(db, "UPDATE focus_settings SET quota_wait_until = " + std::to_string(c.stored));
        EXPECT_EQ(focus_quota_wait(db, kSaturday2330), c.wait) << c.what;
        EXPECT_EQ(focus_may_run(db, kSaturday2330), !c.wait.has_value()) << c.what;
        EXPECT_EQ(query_int(db, "SELECT quota_wait_until FROM focus_settings"), c.kept) << c.what;
    }
    // The wait that was a year long ends with tomorrow, however often it was read.
    EXPECT_FALSE(focus_may_run(db, kMondayMidnight - 1));
    EXPECT_TRUE(focus_may_run(db, kMondayMidnight));
}

TEST(FocusQuotaWait, ReadsRetryAfterInItsTwoForms) {
    EXPECT_EQ(retry_after_time("120", 1000), 1120);
    EXPECT_EQ(retry_after_time("0", 1000), 1000);
    EXPECT_EQ(retry_after_time("9999999999", 0), 9999999999);
    EXPECT_EQ(retry_after_time("Sun, 06 Nov 1994 08:49:37 GMT", 0), 784111777);
    for (const char* refused : {"", "  ", "12345678901", "1.5", "+5", "soon", "Sun, 06 Nov 1994 08:49:37 GMT                                   x"})
        EXPECT_FALSE(retry_after_time(refused, 0).has_value()) << refused;
}

// The program as a user meets it: the background loop asks for a run after every account's
// synchronisation, and start-up asks once more.
TEST(FocusQuotaWait, HoldsThroughSynchronisationsAndARestart) {
    set_credential_store(make_memory_credential_store());
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    ScratchDir dir;
    const AppPaths paths{dir.path() / "data", dir.path() / "cache"};
    const StartupStarts starts{[](const AppHandle&) { return Status{}; }, start_focus_run};
    auto classify_requests = [&] {
        size_t n = 0;
        for (const auto& r : server.requests()) n += r.path == "/api/v1/ai/focus/classify";
        return n;
    };
    auto wait_idle = [](const AppHandle& app) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (*app.state().focus_running.lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(*app.state().focus_running.lock());
    };

    AppHandle first;
    ASSERT_TRUE(setup_app(first, paths, starts).ok());
    ASSERT_TRUE((*open_keyring_entry(std::string(FOCUS_TOKEN_KEY)))->write("tok").ok());
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    exec_or_fail(*first.state().db.lock(),
                 "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', '127.0.0.1', " +
                     std::to_string(testsrv::closed_port()) +
                     ");"
                     "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox');"
                     "INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, body) VALUES (1, 1, 1, 1, 1, " +
                     std::to_string(now - 60) + ", 'tekst');"
                     "UPDATE focus_settings SET enabled = 1");
    server.script(json::array({{{"status", 429},
                                {"headers", json::array({json::array({"Retry-After", "1"})})},
                                {"body", R"({"error":"kvote"})"}}}));

    first.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential(PasswordCredential{a.email, "pw"});
    };
    BackgroundSyncEnv env;
    int cycles = 4;
    env.wait = [&](std::chrono::seconds) {
        wait_idle(first);  // a run still going would drop the next request for its own reason
        return cycles-- > 0;
    };
    env.request_focus_run = start_focus_run;
    env.run.now = [] { return std::chrono::steady_clock::now(); };
    env.run.pause = [](std::chrono::seconds) {};
    env.run.sync_folder = [](const AppHandle&, const AccountInfo&, const LoginCredential&, const MailboxRow&, bool,
                             unsigned, RunSession&) -> CommandResult<SyncResult> { return SyncResult{}; };
    ::testing::internal::CaptureStderr();
    run_background_sync(first, env);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(classify_requests(), 1u) << "four synchronisations, one request";
    const int64_t wait_until = query_int(*first.state().db.lock(), "SELECT quota_wait_until FROM focus_settings");
    EXPECT_GT(wait_until, now + 1) << "the next local midnight, not the service's one second";
    *first.state().db.lock() = Db();

    // The program starts again over the same store and asks for a run at once.
    AppHandle second;
    ASSERT_TRUE(setup_app(second, paths, starts).ok());
    EXPECT_FALSE(*second.state().focus_running.lock());
    EXPECT_EQ(classify_requests(), 1u);
    EXPECT_EQ(query_int(*second.state().db.lock(), "SELECT quota_wait_until FROM focus_settings"), wait_until);

    // Once the wait has passed, the next request runs.
    exec_or_fail(*second.state().db.lock(), "UPDATE focus_settings SET quota_wait_until = strftime('%s','now') - 1");
    start_focus_run(second);
    wait_idle(second);
    EXPECT_EQ(classify_requests(), 2u);
    EXPECT_EQ(query_int(*second.state().db.lock(), "SELECT quota_wait_until FROM focus_settings"), 0);
    *second.state().db.lock() = Db();
    ::unsetenv("LUNARO_AI_API_URL");
}

}  // namespace
