/*
 * Drives the background synchronisation, first one cycle by itself and then the whole loop, over a
 * fresh database. Waits, focus requests and folder synchronisations are replaced by functions that
 * append a line to one log, and emitted events go there too, so a test compares the order of
 * everything as plain strings. The loop ends when a wait answers false: a test sets waits_left and
 * adds accounts before it calls run_loop, which returns after the last wait. The log and
 * waits_left share one mutex.
 */
#include "sync/background_sync.h"


#include <algorithm>
#include <mutex>
#include <vector>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/imap_servers.h"
#include "support/command_fixture.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::ScratchDir;

namespace {

// Host services with only the event emission set.
HostServices emitting(std::function<void(const std::string&, const nlohmann::ordered_json&)> emit) {
    HostServices h;
    h.emit = std::move(emit);
    return h;
}

// SQLite stores the text in the port column although it is no number, so the row can be inserted
// but not read back as an account. The cycle must then stop with a single line.
TEST(BackgroundSyncCycle, UnreadableAccountsGiveOneLineAndNoEvent) {
    ScratchDir dir;
    Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
    exec_or_fail(db, "INSERT INTO accounts (email, host, port) VALUES ('a@x.dk', 'imap.x.dk', 'ikke et tal')");
    // Kept in a local variable as well as handed to the app, so the test can look at the state
    // after the cycle.
    auto state = std::make_shared<AppState>();
    *state->db.lock() = std::move(db);
    AppHandle app;
    app.manage(state);
    int events = 0;
    app.set_host(emitting([&](const std::string&, const nlohmann::json&) { ++events; }));

    ::testing::internal::CaptureStderr();
    background_sync_cycle(app);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("baggrundssynk kunne ikke læse konti: ", 0), 0u) << err;
    // One newline in the whole output means that the message was written once and nothing followed
    // it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(events, 0);
    // No focus run was begun, since there was no account to ask for.
    EXPECT_FALSE(*state->focus_running.lock());
}



// The loop with every wait, focus request, folder synchronisation and event written to one log.
class Loop : public ::testing::Test {
protected:
    void SetUp() override {
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{a.email, "pw"});
        };
        // The payload is written with its keys in the order they were added, so the expected lines
        // can be compared as text.
        fx.app().set_host(emitting([this](const std::string& name, const nlohmann::ordered_json& payload) {
                                           std::lock_guard<std::mutex> l(m);
                                           log.push_back("event " + name + " " + payload.dump());
                                       }));
        // Counts down after the comparison: with waits_left at 1 the first wait answers true and
        // the second false. That gives two wait lines with one cycle between them.
        env.wait = [this](std::chrono::seconds s) {
            std::lock_guard<std::mutex> l(m);
            log.push_back("wait " + std::to_string(s.count()));
            return waits_left-- > 0;
        };
        env.request_focus_run = [this](const AppHandle&) {
            std::lock_guard<std::mutex> l(m);
            log.push_back("focus");
        };
        // The clock stands still, which is why elapsed_ms is 0 in the expected summary.
        env.run.now = [] { return std::chrono::steady_clock::time_point{}; };
        env.run.pause = [](std::chrono::seconds) {};
        env.run.sync_folder = [this](const AppHandle& app, const AccountInfo& a, const LoginCredential&,
                                     const MailboxRow& mb, bool progress, unsigned,
                                     RunSession&) -> CommandResult<SyncResult> {
            {
                // The lock ends with this block, so the log's mutex is not held while the locks of
                // the app's state are taken below.
                std::lock_guard<std::mutex> l(m);
                log.push_back("sync " + a.email + " " + mb.name + (progress ? " progress" : ""));
            }
            // The account is marked while its run lasts.
            EXPECT_EQ(app.state().syncing_accounts.lock()->count(a.id), 1u);
            // Deletes the account's row and then fails the way a later insert for that account
            // would. Taking the database lock here relies on the run not holding it during a
            // folder synchronisation.
            if (a.email == removing) {
                // The user removes the account while its run is on the network.
                auto db = app.state().db.lock();
                EXPECT_TRUE(db->exec("DELETE FROM accounts WHERE id = " + std::to_string(a.id)).ok());
                CommandError e;
                e.cls = ErrorClass::Local;
                e.detail = "FOREIGN KEY constraint failed";
                return e;
            }
            // Auth is a class that the run does not retry, so the account gives one sync line and
            // not three.
            if (a.email == failing) {
                CommandError e;
                e.cls = ErrorClass::Auth;
                e.detail = "login afvist";
                return e;
            }
            SyncResult r;
            r.fetched = r.stored = 1;
            r.new_subjects = {"hej"};
            return r;
        };
    }
    // Gives the account a single folder, the inbox, which is due without a uidvalidity. The folder
    // listing fails on the closed port, and the run uses this row.
    void account(int id, const std::string& email) {
        fx.exec("INSERT INTO accounts (id, email, host, port) VALUES (" + std::to_string(id) + ", '" + email +
                "', '127.0.0.1', " + std::to_string(port) + ")");
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");
    }
    // Returns once a wait has answered false, so waits_left, failing and removing must be set
    // before the call.
    void run_loop() {
        ::testing::internal::CaptureStderr();
        run_background_sync(fx.app(), env);
        err = ::testing::internal::GetCapturedStderr();
    }

    lunaro::testing::AppFixture fx;
    BackgroundSyncEnv env;
    std::mutex m;
    std::vector<std::string> log;
    // The default gives one cycle: wait, cycle, wait. A test that needs n cycles sets n and finds
    // n + 1 wait lines.
    int waits_left = 1;
    std::string failing;
    std::string removing;
    std::string err;
    uint16_t port = testsrv::closed_port();
};

// The summary of one run over one folder. mailboxes is the run's own count; the zeros are fields
// that the script leaves unset.
const std::string kSummary =
    "{\"fetched\":1,\"stored\":1,\"new_subjects\":[\"hej\"],\"resynced\":false,\"mailboxes\":1,\"html_backfilled\":0,"
    "\"elapsed_ms\":0,\"bytes_header\":0,\"bytes_body\":0,\"ms_structural\":0,\"ms_body\":0,\"fetches_structural\":0,"
    "\"fetches_body\":0,\"connections\":0}";

// The wait comes before the first cycle, so starting the loop does not synchronise at once. Two
// cycles over two accounts make four runs between three waits.
TEST_F(Loop, WaitsFirstThenRunsEveryAccountInTurnWithItsEventAndAFocusRequest) {
    account(1, "a@x.dk");
    account(2, "b@x.dk");
    waits_left = 2;
    run_loop();
    // Each run's end names its number: the runs are numbered in the order they began.
    auto cycle = [](int first_run) {
        // Builds the line for the end of a run. It comes before background-sync-completed for the
        // same account, and whole is true because no single folder was asked for.
        auto ended = [](int account, int run) {
            return "event account-sync-ended {\"account_id\":" + std::to_string(account) + ",\"run\":" +
                   std::to_string(run) + ",\"whole\":true,\"summary\":" + kSummary + "}";
        };
        return std::vector<std::string>{
            "sync a@x.dk INBOX",
            ended(1, first_run),
            "event background-sync-completed {\"account_id\":1,\"summary\":" + kSummary + "}",
            "focus",
            "sync b@x.dk INBOX",
            ended(2, first_run + 1),
            "event background-sync-completed {\"account_id\":2,\"summary\":" + kSummary + "}",
            "focus",
        };
    };
    std::vector<std::string> want = {"wait 60"};
    for (const auto& line : cycle(1)) want.push_back(line);
    want.push_back("wait 60");
    // The first cycle used the runs 1 and 2, so the numbers go on from 3 instead of starting
    // again.
    for (const auto& line : cycle(3)) want.push_back(line);
    want.push_back("wait 60");
    EXPECT_EQ(log, want);
    // The marks must be gone afterwards, or the accounts would count as busy in the next cycle.
    EXPECT_TRUE(fx.state().syncing_accounts.lock()->empty());
}

TEST_F(Loop, SkipsABusyAccountSilentlyAndReportsAFailureWithItsClass) {
    account(1, "a@x.dk");
    account(2, "b@x.dk");
    account(3, "c@x.dk");
    failing = "c@x.dk";
    // Holds account 1 as a run in progress for as long as the variable lives. It also takes run
    // number 1, so the accounts 2 and 3 get the numbers 2 and 3.
    auto held = begin_account_sync(fx.app(), 1);
    ASSERT_TRUE(held);
    run_loop();
    // Two waits and four lines each for b and c. The busy account adds nothing, not even a focus
    // request.
    ASSERT_EQ(log.size(), 10u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "wait 60");
    EXPECT_EQ(log[1], "sync b@x.dk INBOX");
    EXPECT_EQ(log[2].rfind("event account-sync-ended {\"account_id\":2,\"run\":2,", 0), 0u) << log[2];
    EXPECT_EQ(log[4], "focus");
    EXPECT_EQ(log[5], "sync c@x.dk INBOX");
    // The keys stand in the order of the payload, as both sides are compared as text. The detail
    // has the folder name before it, as in any failed folder of a run.
    const nlohmann::ordered_json error = {{"class", "auth"},
                                          {"retryable", false},
                                          {"action", error_class_action(ErrorClass::Auth, false)},
                                          {"detail", "INBOX: login afvist"}};
    EXPECT_EQ(log[6], "event account-sync-ended " +
                          nlohmann::ordered_json({{"account_id", 3}, {"run", 3}, {"whole", true}, {"error", error}}).dump());
    // Cuts the line at its first brace, as the event name before it holds none.
    auto failed = nlohmann::ordered_json::parse(log[7].substr(log[7].find('{')));
    EXPECT_EQ(log[7].rfind("event background-sync-failed ", 0), 0u);
    EXPECT_EQ(failed.dump(), nlohmann::ordered_json({{"account_id", 3}, {"error", error}}).dump());
    // The focus request follows a failed run as well as a successful one.
    EXPECT_EQ(log[8], "focus");
    EXPECT_EQ(log[9], "wait 60");
    EXPECT_EQ(fx.state().syncing_accounts.lock()->count(1), 1u);  // the holder's mark is untouched
}

// The first account's row disappears during its run, so the resulting error concerns an account
// that no longer exists. The loop must stay silent about it and still complete the second account.
TEST_F(Loop, AnAccountRemovedDuringItsRunReportsNoFailure) {
    account(1, "a@x.dk");
    account(2, "b@x.dk");
    removing = "a@x.dk";
    run_loop();
    for (const auto& line : log) EXPECT_EQ(line.find("background-sync-failed"), std::string::npos) << line;
    EXPECT_EQ(std::count(log.begin(), log.end(),
                         "event background-sync-completed {\"account_id\":2,\"summary\":" + kSummary + "}"),
              1);
}

// Three cycles without an account give four waits and nothing between them: no event, no focus
// request and no error line.
TEST_F(Loop, WithoutAccountsACycleAsksForNothing) {
    waits_left = 3;
    run_loop();
    EXPECT_EQ(log, (std::vector<std::string>{"wait 60", "wait 60", "wait 60", "wait 60"}));
    EXPECT_TRUE(err.empty()) << err;
}

}  // namespace
