// Sessions kept between an account's folder runs, against a private Dovecot whose session
// records show each login and whose `doveadm who` shows the sessions logged in: a backfill of
// many runs logs in once per session it keeps, stores the same rows as runs with sessions of
// their own, and every kept session is logged out in the end. A whole-account run logs in once
// and a failed folder hands the rest a new session; an account never holds more sessions than
// one run uses, whatever its tokens do, and none outlives a password the server refused.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/error_model.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/mail_corpus.h"
#include "support/sync_testbed.h"
#include "sync/account_sync.h"
#include "sync/mailbox_local.h"
#include "sync/session_pool.h"

namespace lunaro {
namespace {

using testing::MessageShape;
using testing::MessageSpec;
using testing::SyncTestbed;
using testsrv::Dovecot;

const std::string kPassword = "hemmelig";

std::string user(int n) { return "kept" + std::to_string(n) + "@example.test"; }

const std::string kOAuthUser = "kept-oauth@example.test";

Dovecot& dovecot() {
    static Dovecot d(
        [] {
            std::vector<testsrv::MailUser> users;
            for (int i = 0; i < 8; ++i) users.push_back({user(i), kPassword});
            return users;
        }(),
        {{kOAuthUser, "*"}});
    return d;
}

// Account 1 of `email` at the test's Dovecot.
AccountInfo account_at_dovecot(const std::string& email) {
    AccountInfo account;
    account.id = 1;
    account.email = email;
    account.host = "127.0.0.1";
    account.port = dovecot().tls_port();
    return account;
}

// The logins of the user the server refused so far (its log).
size_t refused_logins(const std::string& email) {
    std::ifstream in(dovecot().dir() / "srv" / "dovecot.log");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("auth failed") != std::string::npos && line.find("<" + email + ">") != std::string::npos) ++n;
    return n;
}

void deliver_many(const std::string& email, int from, int to) {
    for (int i = from; i <= to; ++i) {
        MessageSpec s;
        s.number = i;
        s.shape = i % 3 == 0 ? MessageShape::Alternative : (i % 3 == 1 ? MessageShape::Plain : MessageShape::WithAttachment);
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
}

size_t session_count() { return dovecot().session_records().size(); }

// Runs until the history is done; answers the number of runs and adds up the sessions the runs
// would open each for itself (the calling one and one per worker).
int backfill(SyncTestbed& bed, size_t& own_sessions) {
    int runs = 0;
    for (;;) {
        auto r = bed.run(4);
        EXPECT_TRUE(r.ok()) << error_chain_text(r.error());
        if (!r.ok()) return runs;
        ++runs;
        own_sessions += 1 + r->connections;
        bed.apply(*r);
        if (r->history_done) return runs;
    }
}

// Every column a stored message has that depends neither on the order chunks were stored in
// nor on the UID the server gave it (two users' copies of one corpus get their UIDs in the order
// the server happens to find the files), by Message-ID.
std::vector<std::string> stored_rows(SyncTestbed& bed) {
    auto st = Stmt::prepare(bed.db(),
                            "SELECT message_id, subject, sender_name, sender_addr, COALESCE(date, -1), seen, has_attachments, "
                            "size, body, body_html, to_addrs, cc_addrs, message_id, refs, in_reply_to, bulk, "
                            "obligation, server_deleted, subject_key, subject_is_reply, "
                            "(SELECT COUNT(*) FROM attachments a WHERE a.message_id = m.id) "
                            "FROM messages m WHERE mailbox_id = ?1 ORDER BY message_id");
    EXPECT_TRUE(st.ok());
    std::vector<std::string> rows;
    if (!st.ok()) return rows;
    EXPECT_TRUE(st->bind_all(bed.mailbox().id).ok());
    for (auto more = st->step(); more.ok() && *more; more = st->step()) {
        std::string row;
        for (int c = 0; c < 21; ++c) {
            const unsigned char* t = sqlite3_column_text(st->handle(), c);
            row += t ? reinterpret_cast<const char*>(t) : "<null>";
            row += '\x1f';
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The session records the server has once `n` sessions beyond `before` ended with LOGOUT;
// waits for the server to write them down.
std::vector<std::vector<std::string>> ended_sessions(size_t before) {
    std::vector<std::vector<std::string>> out;
    for (int attempt = 0; attempt < 300; ++attempt) {
        out.clear();
        const auto records = dovecot().session_records();
        bool all = true;
        for (size_t i = before; i < records.size(); ++i) {
            out.push_back(Dovecot::session_lines(records[i]));
            const auto& lines = out.back();
            if (lines.empty() || lines.back().find("LOGOUT") == std::string::npos) all = false;
        }
        if (all) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
}

bool every_one_logged_out(const std::vector<std::vector<std::string>>& sessions) {
    for (const auto& lines : sessions)
        if (lines.empty() || lines.back().find("LOGOUT") == std::string::npos) return false;
    return true;
}

TEST(KeptSessions, ABackfillOfManyRunsLogsInOncePerKeptSessionAndStoresTheSameRows) {
    deliver_many(user(0), 1, 1250);
    deliver_many(user(1), 1, 1250);

    // Sessions of their own: one login per session per run.
    SyncTestbed own(user(0), kPassword, dovecot().tls_port());
    size_t own_expected = 0;
    size_t before = session_count();
    const int own_runs = backfill(own, own_expected);
    ASSERT_EQ(own_runs, 3);
    EXPECT_EQ(session_count() - before, own_expected);

    SessionPool pool(std::chrono::minutes(10));
    SyncTestbed kept(user(1), kPassword, dovecot().tls_port());
    kept.use_sessions(&pool);
    size_t unused = 0;
    before = session_count();
    ASSERT_EQ(backfill(kept, unused), 3);
    const size_t opened = session_count() - before;
    // Each run's calling session logs in (a changed password shows at once); the at most four
    // workers log in once, in the first run, and are kept.
    EXPECT_GE(opened, 4u);
    EXPECT_LE(opened, 3u + 4u);
    EXPECT_EQ(pool.idle_count(), opened - 3u);

    EXPECT_EQ(kept.count(), 1250);
    const auto a = stored_rows(own);
    const auto b = stored_rows(kept);
    ASSERT_EQ(a.size(), 1250u);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) {
            ADD_FAILURE() << "the rows stored with kept sessions differ, first at\n" << a[i] << "\n" << b[i];
            break;
        }
    EXPECT_EQ(a.size(), b.size());

    // New mail on a later run comes in through a kept session: only the run's own session logs in.
    deliver_many(user(1), 1251, 1260);
    before = session_count();
    auto later = kept.run(4);
    ASSERT_TRUE(later.ok()) << error_chain_text(later.error());
    EXPECT_EQ(later->fetched, 10u);
    EXPECT_EQ(later->connections, 1u);
    EXPECT_EQ(session_count(), before + 1);
    EXPECT_EQ(kept.count(), 1260);
    // The workers started beside the calling session that one chunk did not need are kept too.
    EXPECT_EQ(pool.idle_count(), opened - 3u);

    pool.close_all();
    EXPECT_EQ(pool.idle_count(), 0u);
    const auto sessions = ended_sessions(session_count() - opened);
    EXPECT_EQ(sessions.size(), opened);
    EXPECT_TRUE(every_one_logged_out(sessions));
}

// Which asks take a kept session: its account and login name at its server, a Microsoft token
// renewed since included; one that cannot serve the account any more is logged out, so the new
// session the caller opens takes its place instead of joining it.
TEST(KeptSessions, AKeptSessionServesItsAccountAndLoginNameAndMakesRoomOtherwise) {
    const LoginCredential pw = PasswordCredential{user(2), kPassword};
    const LoginCredential token = OAuth2Credential{kOAuthUser, "token-1"};
    struct Case {
        const char* what;
        LoginCredential kept_with;
        int64_t asking_account;  // the kept session's account is 1
        int port_offset;
        LoginCredential asking_with;
        bool taken;
        bool still_kept;  // not taken, and left kept
    };
    const std::vector<Case> cases = {
        {"the same account and password", pw, 1, 0, pw, true, false},
        {"a renewed access token", token, 1, 0, OAuth2Credential{kOAuthUser, "token-2"}, true, false},
        {"another account", pw, 2, 0, pw, false, true},
        {"another password", pw, 1, 0, PasswordCredential{user(2), "forkert"}, false, false},
        {"another port", pw, 1, 1, pw, false, false},
        {"another login name", token, 1, 0, OAuth2Credential{user(2), "token-2"}, false, false},
        {"a password where a token logged in", token, 1, 0, PasswordCredential{kOAuthUser, kPassword}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string& email = credential_user(c.kept_with);
        SessionPool pool(std::chrono::minutes(10));
        const AccountInfo account = account_at_dovecot(email);
        auto opened = open_imap_session(account, c.kept_with);
        ASSERT_TRUE(opened.ok()) << error_chain_text(opened.error());
        pool.give_back(account, c.kept_with, std::move(*opened));
        ASSERT_EQ(pool.idle_count(), 1u);

        AccountInfo asking = account;
        asking.id = c.asking_account;
        asking.port = static_cast<uint16_t>(asking.port + c.port_offset);
        ImapSession s = pool.take(asking, c.asking_with);
        EXPECT_EQ(s != nullptr, c.taken);
        if (s) {
            EXPECT_TRUE(s->select("INBOX").ok());
        }
        EXPECT_EQ(pool.idle_count(), c.still_kept ? 1u : 0u);
        // Neither taken nor kept: logged out at the server.
        EXPECT_EQ(dovecot().connections_settle_at(email, s || c.still_kept ? 1 : 0), s || c.still_kept ? 1 : 0);
        if (s) (void)s->logout();
        pool.close_all();
        EXPECT_EQ(dovecot().connections_settle_at(email, 0), 0);
    }
}

// A whole-account run on an idle account logs in once and starts no worker; new mail costs no
// login beyond the run's own; a folder that fails on the run's session (it vanished between the
// listing and its turn) hands the folders after it a new session, logged in once more.
TEST(KeptSessions, AWholeAccountRunLogsInOnceAndAFailedFolderHandsTheRestANewSession) {
    const std::string email = user(5);
    const std::vector<std::string> folders = {"Arkiv1", "Arkiv2", "Arkiv3"};
    deliver_many(email, 1, 5);
    int n = 100;
    for (const auto& f : folders)
        for (int i = 0; i < 5; ++i) {
            MessageSpec spec;
            spec.number = n++;
            dovecot().deliver(email, f, testing::make_message(spec));
        }
    testing::AppFixture fx;
    fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential(PasswordCredential{a.email, kPassword});
    };
    fx.exec("INSERT INTO accounts (email, host, port) VALUES ('" + email + "', '127.0.0.1', " +
            std::to_string(dovecot().tls_port()) + ")");
    const int64_t id = fx.db().last_insert_rowid();
    fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");

    SessionPool pool(std::chrono::minutes(10));
    std::function<void(const MailboxRow&)> before_folder = [](const MailboxRow&) {};
    std::vector<std::chrono::seconds> pauses;
    SyncRunEnv env = default_sync_run_env();
    env.sessions = &pool;
    env.pause = [&](std::chrono::seconds s) { pauses.push_back(s); };
    env.sync_folder = [&](const AppHandle& app, const AccountInfo& a, const LoginCredential& c, const MailboxRow& m,
                          bool progress, unsigned p, RunSession& session) -> CommandResult<SyncResult> {
        before_folder(m);
        return sync_one_mailbox(app, a, c, m, progress, p, session);
    };
    auto run = [&] { return perform_sync(fx.app(), id, std::nullopt, false, env); };

    auto first = run();  // the folder list, and the inbox
    ASSERT_TRUE(first.ok()) << first.error().detail;
    fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE name LIKE 'Arkiv%'");
    auto second = run();
    ASSERT_TRUE(second.ok()) << second.error().detail;
    EXPECT_EQ(second.value().mailboxes, 4u);
    EXPECT_EQ(testing::query_int(fx.db(), "SELECT COUNT(*) FROM messages"), 20);

    size_t before = session_count();
    auto idle = run();
    ASSERT_TRUE(idle.ok()) << idle.error().detail;
    EXPECT_EQ(idle.value().mailboxes, 4u);
    EXPECT_EQ(idle.value().fetched, 0u);
    EXPECT_EQ(idle.value().connections, 0u);
    EXPECT_EQ(session_count() - before, 1u);  // the listing and all four folders on one login

    MessageSpec fresh;
    fresh.number = n++;
    dovecot().deliver(email, "Arkiv3", testing::make_message(fresh));
    before = session_count();
    auto arrival = run();
    ASSERT_TRUE(arrival.ok()) << arrival.error().detail;
    EXPECT_EQ(arrival.value().fetched, 1u);
    EXPECT_EQ(arrival.value().connections, 1u);
    EXPECT_EQ(session_count() - before, 1u);  // the worker took a kept session

    fresh.number = n++;
    dovecot().deliver(email, "Arkiv3", testing::make_message(fresh));
    before_folder = [&](const MailboxRow& m) {
        if (m.name == "Arkiv2") dovecot().doveadm({"mailbox", "delete", "-u", email, "Arkiv2"});
    };
    before = session_count();
    auto broken = run();
    // A folder gone while the run was under way fails only itself: the run answers for the rest.
    ASSERT_TRUE(broken.ok()) << broken.error().detail;
    EXPECT_EQ(broken.value().mailboxes, 3u);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(testing::query_int(fx.db(), "SELECT COUNT(*) FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id "
                                          "WHERE b.name = 'Arkiv3'"),
              7);
    ASSERT_EQ(session_count() - before, 2u);
    const auto runs = ended_sessions(before);
    ASSERT_EQ(runs.size(), 2u);
    // The first session carried the listing and the folders up to the failed one, and was logged
    // out; the second went on with the rest.
    const auto& spoiled = runs[0];
    ASSERT_GE(spoiled.size(), 3u);
    EXPECT_NE(spoiled[spoiled.size() - 2].find("SELECT \"Arkiv2\""), std::string::npos) << spoiled[spoiled.size() - 2];
    EXPECT_NE(spoiled.back().find("LOGOUT"), std::string::npos);
    bool listed = false;
    for (const auto& line : spoiled) listed = listed || line.find("LIST") != std::string::npos;
    EXPECT_TRUE(listed);
    EXPECT_NE(runs[1].front().find("SELECT \"Arkiv3\""), std::string::npos) << runs[1].front();
    pool.close_all();
}

// An account of one folder behind a real application state, synchronised by whole-account runs
// that keep their workers' sessions in a pool of the test's own.
struct AccountRuns {
    testing::AppFixture fx;
    SessionPool pool{std::chrono::minutes(10)};
    int64_t id = 0;
    std::vector<std::chrono::seconds> pauses;  // a retried folder: a login was refused

    AccountRuns(const std::string& email, const std::string& cred_kind,
                std::function<Result<LoginCredential>(const AccountInfo&)> credential) {
        fx.state().load_credential = std::move(credential);
        fx.exec("INSERT INTO accounts (email, host, port, cred_kind) VALUES ('" + email + "', '127.0.0.1', " +
                std::to_string(dovecot().tls_port()) + ", '" + cred_kind + "')");
        id = fx.db().last_insert_rowid();
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");
    }
    CommandResult<SyncResult> run() {
        SyncRunEnv env = default_sync_run_env();
        env.sessions = &pool;
        env.pause = [this](std::chrono::seconds s) { pauses.push_back(s); };
        return perform_sync(fx.app(), id, std::nullopt, false, env);
    }
};

// Four chunks of new mail: every run starts all four workers.
constexpr int kFourChunks = 301;

// A Microsoft account's every run logs in with a new access token. Its kept sessions are taken
// again by the next run, never joined by new ones, so ten runs of four workers each stay within
// the server's ten connections per user and address: no login refused, no folder retried.
TEST(KeptSessions, TenRunsWithANewTokenEachStayWithinTheServersConnectionLimit) {
    int loads = 0;
    AccountRuns account(kOAuthUser, "oauth2", [&loads](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential(OAuth2Credential{a.email, "token-" + std::to_string(++loads)});
    });
    deliver_many(kOAuthUser, 1, kFourChunks);
    const int64_t inbox = testing::query_int(account.fx.db(), "SELECT id FROM mailboxes WHERE name = 'INBOX'");
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The local copy forgotten (as forget_mailbox does): each run fetches the folder anew.
        ASSERT_TRUE(reset_mailbox_cache(account.fx.db(), inbox).ok());
        auto r = account.run();
        ASSERT_TRUE(r.ok()) << r.error().detail;
        EXPECT_EQ(r.value().fetched, static_cast<uint32_t>(kFourChunks));
        EXPECT_EQ(r.value().connections, 4u);
        EXPECT_TRUE(account.pauses.empty());
        EXPECT_LE(account.pool.idle_count(account.id), kMostKeptPerAccount);
        // Between runs the server holds the kept ones alone.
        EXPECT_EQ(dovecot().connections_settle_at(kOAuthUser, static_cast<int>(account.pool.idle_count(account.id))),
                  static_cast<int>(account.pool.idle_count(account.id)));
    }
    EXPECT_EQ(loads, 10);
    account.pool.close_all();
    EXPECT_EQ(dovecot().connections_settle_at(kOAuthUser, 0), 0);
}

// The kept sessions of a password the server has since refused are logged out by the next run,
// whose own login the refusal ends: none stays logged in, and the run asks only once.
TEST(KeptSessions, APasswordChangedAtTheServerLeavesNoKeptSessionLoggedIn) {
    const std::string email = user(6);
    AccountRuns account(email, "app_password", [](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential(PasswordCredential{a.email, kPassword});
    });
    deliver_many(email, 1, kFourChunks);
    auto first = account.run();
    ASSERT_TRUE(first.ok()) << first.error().detail;
    ASSERT_EQ(first.value().connections, 4u);
    ASSERT_EQ(account.pool.idle_count(account.id), 4u);
    ASSERT_EQ(dovecot().connections_settle_at(email, 4), 4);

    dovecot().set_password(email, "nyt-kodeord");
    // Until the server has read the new password: a login with it succeeds.
    AccountInfo at;
    at.host = "127.0.0.1";
    at.port = dovecot().tls_port();
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        auto probe = open_imap_session(at, PasswordCredential{email, "nyt-kodeord"});
        if (probe.ok()) (void)(*probe)->logout();
        changed = probe.ok();
        if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(changed);
    deliver_many(email, kFourChunks + 1, kFourChunks + 10);
    const size_t refused_before = refused_logins(email);
    auto second = account.run();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().cls, ErrorClass::Auth) << second.error().detail;
    EXPECT_EQ(account.pool.idle_count(account.id), 0u);
    EXPECT_EQ(dovecot().connections_settle_at(email, 0), 0);
    size_t refused = refused_logins(email) - refused_before;
    for (int i = 0; i < 100 && refused == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        refused = refused_logins(email) - refused_before;
    }
    EXPECT_EQ(refused, 1u);  // the listing's login; the folder did not ask again
}

// At the program's end every kept session is logged out, those handed back after the pool was
// emptied too.
TEST(KeptSessions, SessionsHandedBackAfterTheCloseAreLoggedOut) {
    const std::string email = user(7);
    SessionPool pool(std::chrono::minutes(10));
    const AccountInfo account = account_at_dovecot(email);
    const LoginCredential pw = PasswordCredential{email, kPassword};
    auto kept = open_imap_session(account, pw);
    auto late = open_imap_session(account, pw);
    ASSERT_TRUE(kept.ok() && late.ok());
    pool.give_back(account, pw, std::move(*kept));
    pool.close_all();
    EXPECT_EQ(pool.idle_count(), 0u);
    pool.give_back(account, pw, std::move(*late));  // a worker still running at the close
    EXPECT_EQ(pool.idle_count(), 0u);
    EXPECT_EQ(pool.take(account, pw), nullptr);
    EXPECT_EQ(dovecot().connections_settle_at(email, 0), 0);
}

TEST(KeptSessions, AKeptSessionTheServerEndedIsReplacedByANewOne) {
    deliver_many(user(3), 1, 30);
    SessionPool pool(std::chrono::minutes(10));
    SyncTestbed bed(user(3), kPassword, dovecot().tls_port());
    bed.use_sessions(&pool);
    auto first = bed.run(1);
    ASSERT_TRUE(first.ok()) << error_chain_text(first.error());
    bed.apply(*first);
    ASSERT_EQ(pool.idle_count(), 1u);

    dovecot().doveadm({"kick", user(3)});
    deliver_many(user(3), 31, 35);
    const size_t before = session_count();
    auto second = bed.run(1);
    ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
    EXPECT_EQ(second.value().fetched, 5u);
    EXPECT_EQ(bed.count(), 35);
    EXPECT_EQ(session_count(), before + 2);  // the run's own session and the worker's new one
    EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(KeptSessions, ASessionIdleBeyondTheLimitIsLoggedOut) {
    deliver_many(user(4), 1, 250);
    SessionPool pool(std::chrono::seconds(20));
    SyncTestbed bed(user(4), kPassword, dovecot().tls_port());
    bed.use_sessions(&pool);
    const size_t before = session_count();
    ASSERT_TRUE(bed.run(4).ok());
    const size_t opened = session_count() - before;
    ASSERT_GE(opened, 1u);
    EXPECT_GE(pool.idle_count(), 1u);  // kept at first
    // Nothing calls the pool again: its own clock ends the sessions.
    for (int i = 0; i < 1200 && pool.idle_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pool.idle_count(), 0u);
    const auto sessions = ended_sessions(before);
    EXPECT_EQ(sessions.size(), opened);
    EXPECT_TRUE(every_one_logged_out(sessions));
}

}  // namespace
}  // namespace lunaro
