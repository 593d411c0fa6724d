// The synchronisation commands: busy answers, the mark released on every way out, the answer's shape.
#include "sync/sync_commands.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/command_fixture.h"
#include "support/imap_servers.h"

using namespace lunaro;
using lunaro::testing::AppFixture;

namespace {

class SyncCommands : public ::testing::Test {
protected:
    void SetUp() override {
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{a.email, "pw"});
        };
        fx.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', '127.0.0.1', 1)");
        fx.exec("INSERT INTO mailboxes (id, account_id, name, role) VALUES (11, 1, 'INBOX', 'inbox')");
    }
    bool marked(int64_t id) { return fx.state().syncing_accounts.lock()->count(id) == 1; }

    AppFixture fx;
};

TEST_F(SyncCommands, AMarkedAccountIsAnsweredBusyAndTheHolderKeepsItsMark) {
    auto held = begin_account_sync(fx.app(), 1);
    ASSERT_TRUE(held);
    for (auto [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"sync_account", {{"accountId", 1}}}, {"sync_mailbox", {{"accountId", 1}, {"mailboxId", 11}}}}) {
        auto e = fx.error(name, args);
        EXPECT_EQ(e["class"], "busy");
        EXPECT_EQ(e["retryable"], true);
        EXPECT_EQ(e["detail"], "kontoen synkroniseres allerede i baggrunden");
        // The run to wait for: its end is told by this number.
        EXPECT_EQ(e["run"], held->run());
        EXPECT_TRUE(marked(1));
    }
}

// Every run tells its end once its mark is gone, with its number, whether it covered the whole
// account, and its outcome; numbers rise from run to run, and a busy answer is no run.
TEST_F(SyncCommands, EachRunTellsItsEndWithItsNumberOnceTheMarkIsGone) {
    std::vector<nlohmann::ordered_json> ends;
    HostServices host;
    host.emit = [&](const std::string& name, const nlohmann::ordered_json& payload) {
        EXPECT_EQ(name, "account-sync-ended");
        EXPECT_FALSE(marked(1)) << "told before the mark was released";
        ends.push_back(payload);
    };
    fx.app().set_host(host);
    SyncRunEnv env = default_sync_run_env();
    env.pause = [](std::chrono::seconds) {};
    bool fail = false;
    env.sync_folder = [&](const AppHandle&, const AccountInfo&, const LoginCredential&, const MailboxRow&, bool,
                          unsigned, RunSession&) -> CommandResult<SyncResult> {
        if (fail) return CommandError{"afvist", false, ErrorClass::Auth, {}};
        SyncResult r;
        r.stored = 3;
        r.new_subjects = {"a", "b", "c"};
        return r;
    };
    ::testing::internal::CaptureStderr();  // the account run's folder list finds no server
    ASSERT_TRUE(run_guarded_sync(fx.app(), 1, std::nullopt, env).ok());
    ASSERT_TRUE(run_guarded_sync(fx.app(), 1, 11, env).ok());
    fail = true;
    ASSERT_FALSE(run_guarded_sync(fx.app(), 1, 11, env).ok());
    {
        auto held = begin_account_sync(fx.app(), 1);
        ASSERT_TRUE(held);
        EXPECT_EQ(run_guarded_sync(fx.app(), 1, std::nullopt, env).error().busy_run, held->run());
        held->release();
    }
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_EQ(ends.size(), 3u);
    for (size_t i = 0; i < ends.size(); ++i) {
        EXPECT_EQ(ends[i]["account_id"], 1);
        EXPECT_EQ(ends[i]["whole"], i == 0) << ends[i].dump();
        if (i > 0) {
            EXPECT_GT(ends[i]["run"].get<uint64_t>(), ends[i - 1]["run"].get<uint64_t>());
        }
    }
    EXPECT_EQ(ends[0]["summary"]["stored"], 3);
    EXPECT_EQ(ends[0]["summary"]["new_subjects"].size(), 3u);
    EXPECT_FALSE(ends[0].contains("error"));
    EXPECT_EQ(ends[2]["error"]["class"], "auth");
    EXPECT_FALSE(ends[2].contains("summary"));
}

TEST_F(SyncCommands, AFailedRunReleasesTheMark) {
    auto e = fx.error("sync_mailbox", {{"accountId", 1}, {"mailboxId", 99}});
    EXPECT_EQ(e["class"], "unknown");  // a wrong argument, not the local disk
    EXPECT_EQ(e["detail"], "ingen mappe med id 99");
    EXPECT_FALSE(marked(1));
    // The next command for the account is not answered busy.
    auto again = fx.error("sync_mailbox", {{"accountId", 1}, {"mailboxId", 98}});
    EXPECT_EQ(again["detail"], "ingen mappe med id 98");
}

// A server out of reach, or one that asks us to wait: the background synchronisation tries the
// folders it covers again by itself; a folder it leaves out is fetched again only when the user
// opens it again.
TEST_F(SyncCommands, AServerOutOfReachOrAskingToWaitIsAdvisedByWhatTriesAgain) {
    testsrv::FakeImap limited("limit");  // LOGIN answered NO [LIMIT]
    fx.exec("INSERT INTO mailboxes (id, account_id, name, role, uidvalidity) VALUES (12, 1, 'Sent', 'sent', 5)");
    fx.exec("INSERT INTO mailboxes (id, account_id, name, role) VALUES (13, 1, 'Arkiv 2019', 'other')");
    SyncRunEnv env = default_sync_run_env();
    env.pause = [](std::chrono::seconds) {};
    const struct {
        std::string cls;
        uint16_t port;
        std::string left_out;  // the advice for a folder account runs leave out
    } servers[] = {
        {"network", testsrv::closed_port(), "Mappen blev ikke hentet. Tjek din internetforbindelse, og åbn mappen igen."},
        {"rate_limit", limited.port(), "Serveren beder os vente. Vent lidt, og åbn mappen igen."},
    };
    for (const auto& server : servers) {
        SCOPED_TRACE(server.cls);
        fx.exec("UPDATE accounts SET port = " + std::to_string(server.port));
        const ErrorClass cls = server.cls == "network" ? ErrorClass::Network : ErrorClass::RateLimit;
        const std::string retried = ACTION_TEXTS[static_cast<size_t>(cls)];
        const struct {
            std::optional<int64_t> folder;
            std::string action;
        } cases[] = {
            {std::nullopt, retried},
            {11, retried},
            {12, retried},
            {13, server.left_out},
        };
        for (const auto& c : cases) {
            ::testing::internal::CaptureStderr();  // the failed folder list and the retries
            auto r = run_guarded_sync(fx.app(), 1, c.folder, env);
            (void)::testing::internal::GetCapturedStderr();
            ASSERT_FALSE(r.ok());
            const auto e = serialize_command_error(r.error());
            EXPECT_EQ(e["class"], server.cls) << e.dump();
            EXPECT_EQ(e["action"], c.action) << e.dump();
        }
    }
}

TEST_F(SyncCommands, ARunThatThrowsIsAnsweredAsBrokenAndReleasesTheMark) {
    SyncRunEnv env = default_sync_run_env();
    env.sync_folder = [this](const AppHandle&, const AccountInfo&, const LoginCredential&, const MailboxRow&, bool,
                             unsigned, RunSession&) -> CommandResult<SyncResult> {
        EXPECT_TRUE(marked(1));
        throw std::runtime_error("uventet");
    };
    auto r = run_guarded_sync(fx.app(), 1, 11, env);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().cls, ErrorClass::Local);
    EXPECT_EQ(r.error().detail, "synkroniseringen brød sammen: uventet");
    EXPECT_FALSE(marked(1));
}

TEST_F(SyncCommands, ProgressIsOnAndTheAnswerIsTheResultObject) {
    SyncRunEnv env = default_sync_run_env();
    bool progress = false;
    env.sync_folder = [&](const AppHandle&, const AccountInfo&, const LoginCredential&, const MailboxRow&, bool p,
                          unsigned, RunSession&) -> CommandResult<SyncResult> {
        progress = p;
        SyncResult r;
        r.fetched = 2;
        return r;
    };
    auto r = run_guarded_sync(fx.app(), 1, 11, env);
    ASSERT_TRUE(r.ok()) << r.error().detail;
    EXPECT_TRUE(progress);
    EXPECT_EQ(r.value().fetched, 2u);
    EXPECT_EQ(r.value().mailboxes, 1u);
    EXPECT_FALSE(marked(1));
}

}  // namespace
