// The account run's own rules (folder choice, retries, pauses, sums, failures) over a real
// database, with each folder's synchronisation stood in by a script.
#include "sync/account_sync.h"


#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/imap_servers.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;

namespace {


// Sets the class and the detail and leaves the other fields, such as during_setup, at their
// defaults. The value converts to a CommandResult, so it can stand directly in a script's list of
// answers.
CommandError err(ErrorClass c, std::string detail) {
    CommandError e;
    e.cls = c;
    e.detail = std::move(detail);
    return e;
}

// Gives a finished folder fixed counters, so that a sum over folders can be worked out by hand:
// five folders give 5 × 10 = 50 header bytes. What varies between folders is passed in, and stored
// follows fetched.
SyncResult folder_result(uint32_t fetched, std::vector<std::string> subjects = {}, uint32_t connections = 1,
                         bool resynced = false) {
    SyncResult r;
    r.fetched = fetched;
    r.stored = fetched;
    r.new_subjects = std::move(subjects);
    r.resynced = resynced;
    r.mailboxes = 7;  // a folder's own count is not used by the run
    r.html_backfilled = 1;
    r.elapsed_ms = 999999;  // nor its duration
    r.bytes_header = 10;
    r.bytes_body = 20;
    r.ms_structural = 3;
    r.ms_body = 4;
    r.fetches_structural = 1;
    r.fetches_body = 2;
    r.connections = connections;
    return r;
}

// One attempt at a folder. A folder that is retried appears once per attempt, so the change in its
// parallelism can be read from the list.
struct Call {
    std::string folder;
    unsigned parallelism;
    bool emit_progress;
};

// Folder synchronisations answered from a script per folder name; the last answer repeats.
class ScriptedRun {
public:
    // Keyed by the folder name alone, so folders of the same name in two accounts would share one
    // script.
    std::map<std::string, std::deque<CommandResult<SyncResult>>> answers;
    std::vector<Call> calls;
    std::vector<int> pauses;
    std::chrono::steady_clock::time_point clock{};

    // The lambdas hold a pointer to this object, so it must stay where it is for as long as the
    // environment is in use.
    SyncRunEnv env() {
        SyncRunEnv e;
        // Time moves 1250 ms per reading and stands still otherwise. An elapsed time of 1250
        // therefore means two readings in a row; one further reading between start and end would
        // give 2500.
        e.now = [this] {
            clock += std::chrono::milliseconds(1250);
            return clock;
        };
        // Records the pause and returns at once, so the tests with retries do not really wait.
        e.pause = [this](std::chrono::seconds s) { pauses.push_back(static_cast<int>(s.count())); };
        e.sync_folder = [this](const AppHandle&, const AccountInfo&, const LoginCredential&, const MailboxRow& m, bool p,
                               unsigned par, RunSession&) -> CommandResult<SyncResult> {
            calls.push_back({m.name, par, p});
            // The lookup creates an empty queue for a folder without a script. The next line
            // answers it with a success that fetched nothing but still carries the fixed counters.
            auto& q = answers[m.name];
            if (q.empty()) return folder_result(0);
            // Copied before the pop, which destroys the front element. With the answers error,
            // error, success, the first two attempts each remove one and the success stays for
            // later attempts.
            auto r = q.front();
            if (q.size() > 1) q.pop_front();
            return r;
        };
        return e;
    }
    std::vector<std::string> folders() const {
        std::vector<std::string> out;
        for (const auto& c : calls) out.push_back(c.folder);
        return out;
    }
};

// Runs account 1 over the fixture's database. A test first adds folder rows and scripts and then
// calls run; the recorded calls and pauses gather over several runs in the same test, while
// err_text holds the latest run.
class AccountRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Counts the loads, so a test can tell one load per run from one per folder. A test that
        // sets credential_error makes the load fail with class Auth and that text.
        fx.state().load_credential = [this](const AccountInfo& a) -> Result<LoginCredential> {
            ++credential_loads;
            if (!credential_error.empty()) return Error::classified(ErrorClass::Auth, credential_error);
            return LoginCredential(PasswordCredential{a.email, "pw"});
        };
        // Connecting to this port fails, so a whole-account run cannot refresh the folder list and
        // works on the rows that the test inserted.
        fx.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', '127.0.0.1', " +
                std::to_string(testsrv::closed_port()) + ")");
        fx.exec("INSERT INTO accounts (id, email, host, port) VALUES (2, 'b@x.dk', '127.0.0.1', 1)");
    }
    // The extra columns and values are pasted into the statement, so both start with a comma and
    // must match in number. The name goes in unescaped and must hold no single quote.
    void folder(int64_t id, int64_t account, const std::string& name, const std::string& role,
                const std::string& extra_cols = "", const std::string& extra_vals = "") {
        fx.exec("INSERT INTO mailboxes (id, account_id, name, role" + extra_cols + ") VALUES (" + std::to_string(id) +
                ", " + std::to_string(account) + ", '" + name + "', '" + role + "'" + extra_vals + ")");
    }
    CommandResult<SyncResult> run(std::optional<int64_t> mailbox = std::nullopt, bool progress = true) {
        ::testing::internal::CaptureStderr();
        auto r = perform_sync(fx.app(), 1, mailbox, progress, script.env());
        err_text = ::testing::internal::GetCapturedStderr();
        return r;
    }
    std::vector<std::string> err_lines() const {
        std::vector<std::string> out;
        std::istringstream in(err_text);
        // getline gives no extra empty line after a final newline, so the size of the result is
        // the number of lines written.
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    AppFixture fx;
    ScriptedRun script;
    int credential_loads = 0;
    std::string credential_error;
    std::string err_text;
};

// Due are the inbox, here without a uidvalidity, and folders with a uidvalidity or sync_wanted, as
// long as they are present and selectable. The inbox comes first, then sent, then the others by
// name, which is not the order of insertion.
TEST_F(AccountRun, PicksDueFoldersInRoleOrderAndSumsThem) {
    folder(10, 1, "Zeta", "other", ", uidvalidity", ", 5");
    folder(11, 1, "INBOX", "inbox");
    folder(12, 1, "Sent", "sent", ", uidvalidity", ", 7");
    folder(13, 1, "Never", "other");                                       // not due
    folder(14, 1, "Wanted", "other", ", sync_wanted", ", 1");
    folder(15, 1, "Gone", "archive", ", uidvalidity, present", ", 1, 0");  // not present
    folder(16, 1, "Parent", "other", ", uidvalidity, selectable", ", 1, 0");
    folder(17, 1, "Alpha", "other", ", uidvalidity", ", 5");
    folder(18, 2, "INBOX", "inbox");  // another account
    script.answers["INBOX"] = {folder_result(3, {"i1", "i2"}, 2)};
    script.answers["Sent"] = {folder_result(1, {"s1"}, 4, true)};
    script.answers["Zeta"] = {folder_result(2, {"z1"}, 1)};

    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(script.folders(), (std::vector<std::string>{"INBOX", "Sent", "Alpha", "Wanted", "Zeta"}));
    for (const auto& c : script.calls) {
        EXPECT_EQ(c.parallelism, 4u);
        EXPECT_TRUE(c.emit_progress);
    }
    const SyncResult& s = r.value();
    // 3 + 1 + 2 from the scripts; Alpha and Wanted have none and add 0.
    EXPECT_EQ(s.fetched, 6u);
    EXPECT_EQ(s.stored, 6u);
    EXPECT_EQ(s.new_subjects, (std::vector<std::string>{"i1", "i2", "s1", "z1"}));
    // Sent alone was resynced, and one such folder marks the whole run.
    EXPECT_TRUE(s.resynced);
    // Counts the folders synchronised; adding up what the folders report would give 35.
    EXPECT_EQ(s.mailboxes, 5u);
    EXPECT_EQ(s.html_backfilled, 5u);
    EXPECT_EQ(s.bytes_header, 50u);
    EXPECT_EQ(s.bytes_body, 100u);
    EXPECT_EQ(s.ms_structural, 15u);
    EXPECT_EQ(s.ms_body, 20u);
    EXPECT_EQ(s.fetches_structural, 5u);
    EXPECT_EQ(s.fetches_body, 10u);
    // The largest value, from Sent, and not the sum 2 + 4 + 1 + 1 + 1 = 9.
    EXPECT_EQ(s.connections, 4u);
    EXPECT_EQ(s.elapsed_ms, 1250u);  // the run's own clock, start to end
    // One load serves all five folders.
    EXPECT_EQ(credential_loads, 1);
    // The listing on the closed port failed; the run went on with the stored folders.
    ASSERT_EQ(err_lines().size(), 1u) << err_text;
    // Searching backwards from position 0 makes this a test of the prefix, since the port number
    // that follows differs between runs.
    EXPECT_EQ(err_lines()[0].rfind("kunne ikke opdatere mappelisten: kunne ikke forbinde til 127.0.0.1:", 0), 0u)
        << err_text;
}

// The pauses grow from 1 to 2 seconds and the third attempt succeeds. The connections stay at 4,
// unlike after a rate limit.
TEST_F(AccountRun, NetworkFailuresAreRetriedWithShortPauses) {
    folder(11, 1, "INBOX", "inbox");
    script.answers["INBOX"] = {err(ErrorClass::Network, "forbindelsen blev afbrudt"),
                               err(ErrorClass::Network, "forbindelsen blev afbrudt igen"), folder_result(4)};
    // Naming the folder skips the folder listing, so the retry lines are the whole of the error
    // output.
    auto r = run(11);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(r.value().fetched, 4u);
    EXPECT_EQ(script.pauses, (std::vector<int>{1, 2}));
    EXPECT_EQ(err_lines(), (std::vector<std::string>{
                               "INBOX: forsøg 1 slog fejl (forbindelsen blev afbrudt); venter 1 s med 4 forbindelser",
                               "INBOX: forsøg 2 slog fejl (forbindelsen blev afbrudt igen); venter 2 s med 4 forbindelser",
                           }));
}

// The pauses are 5 and 10 seconds while the parallelism goes 4, 2, 1. The third failure is final
// and no pause follows it, hence three answers but two pauses.
TEST_F(AccountRun, RateLimitHalvesTheConnectionsAndFailsAfterThreeAttempts) {
    folder(11, 1, "INBOX", "inbox");
    folder(12, 1, "Sent", "sent", ", uidvalidity", ", 1");
    script.answers["INBOX"] = {err(ErrorClass::RateLimit, "for mange 1"), err(ErrorClass::RateLimit, "for mange 2"),
                               err(ErrorClass::RateLimit, "for mange 3")};
    script.answers["Sent"] = {folder_result(2)};
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cls, ErrorClass::RateLimit);
    // The text is that of the last attempt, with the folder's name put before it.
    EXPECT_EQ(r.error().detail, "INBOX: for mange 3");
    EXPECT_FALSE(r.error().during_setup);
    EXPECT_EQ(script.pauses, (std::vector<int>{5, 10}));
    ASSERT_EQ(script.calls.size(), 4u);
    EXPECT_EQ(script.calls[0].parallelism, 4u);
    EXPECT_EQ(script.calls[1].parallelism, 2u);
    EXPECT_EQ(script.calls[2].parallelism, 1u);
    EXPECT_EQ(script.calls[3].folder, "Sent");  // the other folders are still synchronised
    EXPECT_EQ(script.calls[3].parallelism, 4u);  // afresh for every folder
    auto lines = err_lines();
    // One line for the failed folder listing and two for the retries; the final failure writes
    // none. The retry lines therefore start at index 1.
    ASSERT_EQ(lines.size(), 3u) << err_text;
    EXPECT_EQ(lines[1], "INBOX: forsøg 1 slog fejl (for mange 1); venter 5 s med 2 forbindelser");
    EXPECT_EQ(lines[2], "INBOX: forsøg 2 slog fejl (for mange 2); venter 10 s med 1 forbindelser");
}

// Two folders fail with different classes and a third succeeds after them. The answer is still the
// failure of INBOX, the first in run order, and not the last one seen.
TEST_F(AccountRun, OtherClassesAreNotRetriedAndTheFirstFailureIsAnswered) {
    folder(11, 1, "INBOX", "inbox");
    folder(12, 1, "Sent", "sent", ", uidvalidity", ", 1");
    folder(13, 1, "Junk", "junk", ", uidvalidity", ", 1");
    script.answers["INBOX"] = {err(ErrorClass::Auth, "login afvist")};
    script.answers["Sent"] = {err(ErrorClass::Protocol, "serveren oplyste ingen UIDVALIDITY")};
    script.answers["Junk"] = {folder_result(1)};
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cls, ErrorClass::Auth);
    EXPECT_EQ(r.error().detail, "INBOX: login afvist");
    // Each name stands once, which shows both that nothing was retried and that the run went on
    // past both failures.
    EXPECT_EQ(script.folders(), (std::vector<std::string>{"INBOX", "Sent", "Junk"}));
    EXPECT_TRUE(script.pauses.empty());
}

// A folder renamed or deleted by another client while the run is under way fails only itself in
// a whole-account run; asked for on its own, its failure is the answer.
TEST_F(AccountRun, AFolderGoneMidRunIsSkipped) {
    folder(11, 1, "INBOX", "inbox");
    folder(12, 1, "Sent", "sent", ", uidvalidity", ", 1");
    folder(13, 1, "Junk", "junk", ", uidvalidity", ", 1");
    const auto gone = err(ErrorClass::MailboxGone, "kunne ikke vælge postkassen Sent: Mailbox doesn't exist");
    script.answers["INBOX"] = {folder_result(1, {"i1"})};
    script.answers["Sent"] = {gone};
    script.answers["Junk"] = {folder_result(2, {"j1"})};
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().detail;
    // The folder that is gone is left out of the count as well as of the sums.
    EXPECT_EQ(r.value().mailboxes, 2u);
    EXPECT_EQ(r.value().new_subjects, (std::vector<std::string>{"i1", "j1"}));
    EXPECT_TRUE(script.pauses.empty());
    // The run succeeds, so this line of error output is where the skipped folder shows.
    EXPECT_NE(err_text.find("Sent: kunne ikke vælge postkassen Sent"), std::string::npos) << err_text;

    script.answers["Sent"] = {gone};
    auto alone = run(12);
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().cls, ErrorClass::MailboxGone);
}

// The row is neither present nor selectable, so a whole-account run would pass it over; asked for
// by its id it is synchronised all the same. It has no script and gets the empty success.
TEST_F(AccountRun, OneFolderRunTakesTheRowAsItIsWithoutRefreshingTheList) {
    folder(13, 1, "Parent", "other", ", present, selectable", ", 0, 0");
    auto r = run(13, false);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_EQ(script.folders(), (std::vector<std::string>{"Parent"}));
    EXPECT_FALSE(script.calls[0].emit_progress);
    EXPECT_EQ(r.value().mailboxes, 1u);
    EXPECT_TRUE(err_text.empty()) << err_text;  // no folder listing was tried
}

// A folder of another account gets the same answer as one that does not exist. The account is
// looked up first: with account 7 and the existing folder 18, the message names the account.
TEST_F(AccountRun, RefusesMissingRowsAndFoldersOfAnotherAccount) {
    folder(18, 2, "INBOX", "inbox");
    struct Case {
        std::optional<int64_t> account;
        int64_t mailbox;
        std::string detail;
    };
    for (const Case& c : std::vector<Case>{
             {1, 18, "ingen mappe med id 18"},
             {1, 99, "ingen mappe med id 99"},
             {7, 18, "ingen konto med id 7"},
         }) {
        // Calls perform_sync directly, because the fixture's run is fixed to account 1.
        auto r = perform_sync(fx.app(), *c.account, c.mailbox, true, script.env());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().cls, ErrorClass::Unknown);  // a wrong argument, not the local disk
        EXPECT_EQ(r.error().detail, c.detail);
        EXPECT_FALSE(r.error().during_setup);
    }
    EXPECT_TRUE(script.calls.empty());
    EXPECT_EQ(lunaro::testing::query_int(fx.db(), "SELECT COUNT(*) FROM messages"), 0);
}

// The credential is loaded before the server is contacted: not even the failed folder listing
// appears in the error output. The detail has no folder name before it, as no folder was reached.
TEST_F(AccountRun, ACredentialFailureTouchesNoFolder) {
    folder(11, 1, "INBOX", "inbox");
    credential_error = "der er ingen adgangskode";
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cls, ErrorClass::Auth);
    EXPECT_EQ(r.error().detail, "der er ingen adgangskode");
    EXPECT_TRUE(script.calls.empty());
    EXPECT_TRUE(err_text.empty()) << err_text;
}

// Having nothing to do is a success. Even the folder named in the account's own mailbox column,
// with the inbox role, is not due while its row is marked as not present.
TEST_F(AccountRun, NoDueFolderGivesAnEmptyResult) {
    folder(13, 1, "Never", "other");
    fx.exec("UPDATE accounts SET mailbox = 'Indbakke' WHERE id = 1");
    fx.exec("INSERT INTO mailboxes (account_id, name, role, present) VALUES (1, 'Indbakke', 'inbox', 0)");
    auto r = run();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(script.calls.empty());
    // Compares the whole result, so a counter that was touched without a folder being synchronised
    // would show up here.
    SyncResult want;
    want.elapsed_ms = 1250;
    EXPECT_EQ(r.value(), want);
}

TEST(SyncResultJson, HasTheFourteenKeysInOrder) {
    SyncResult r;
    r.fetched = 1;
    // The letter outside ASCII must come out as UTF-8 and not as an escape, and an empty subject
    // must keep its place in the list.
    r.new_subjects = {"Møde", ""};
    // 2^40 = 1099511627776 does not fit in 32 bits, so a narrowing on the way to JSON would change
    // the printed number.
    r.elapsed_ms = 1ull << 40;
    auto j = to_json(r);
    std::vector<std::string> keys;
    // Iterating gives the keys in the order they are written out. A JSON object that sorts its
    // keys would begin with bytes_body.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fetched", "stored", "new_subjects", "resynced", "mailboxes",
                                              "html_backfilled", "elapsed_ms", "bytes_header", "bytes_body",
                                              "ms_structural", "ms_body", "fetches_structural", "fetches_body",
                                              "connections"}));
    EXPECT_EQ(j.dump(), "{\"fetched\":1,\"stored\":0,\"new_subjects\":[\"Møde\",\"\"],\"resynced\":false,"
                        "\"mailboxes\":0,\"html_backfilled\":0,\"elapsed_ms\":1099511627776,\"bytes_header\":0,"
                        "\"bytes_body\":0,\"ms_structural\":0,\"ms_body\":0,\"fetches_structural\":0,"
                        "\"fetches_body\":0,\"connections\":0}");
}

}  // namespace
