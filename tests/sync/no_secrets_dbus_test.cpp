// After adding accounts and synchronising them in full, no password, token or login line is in
// any byte of the database, its WAL, standard error, the event stream or the diagnostics report.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "accounts/credentials.h"
#include "accounts/microsoft_tokens.h"
#include "base/base64.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using nlohmann::json;

namespace {

// Takes one password account and one token account through adding, synchronising, a failing run
// and a diagnostics report, then searches all that came out for the secrets. Events are collected
// through the host's emit, standard error through a redirected descriptor, and command answers in
// a list; the database, its WAL and the report are read from disk at the end. The Microsoft
// settings and descriptor 2 belong to the whole process, so both are replaced before the runs and
// put back after them. The secrets are sought as plain text and, for the logins, in base64 as
// well.
const std::string kUser = "sara@example.test";
const std::string kPassword = "Hemmelig-kode-7391";
const std::string kOauthUser = "ms@example.test";
const std::string kAccessToken = "AT-adgang-5521-token";
const std::string kRefreshToken = "RT-fornyelse-8842-token";

std::string mail(const std::string& subject, const std::string& msgid) {
    return "From: Afsender <afsender@example.test>\r\nTo: sara@example.test\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + msgid +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nIndhold.\r\n";
}

// Every byte of standard error written between start() and stop(), also by other threads.
class StderrFile {
public:
    explicit StderrFile(std::filesystem::path p) : path_(std::move(p)) {}
    // Works on descriptor 2 itself, so output that bypasses the stderr stream is caught too. The
    // flush first sends older buffered text to its old destination. Once dup2 has run, descriptor
    // 2 keeps the file open and fd can be closed.
    void start() {
        fflush(stderr);
        // This duplicate is the only way back to the old standard error.
        saved_ = dup(2);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    // Needs a start() before it. The flush comes before the descriptor is put back, or text still
    // buffered would miss the file.
    std::string stop() {
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        return lunaro::testing::read_file(path_);
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

TEST(NoSecrets, AfterAddingAndSynchronisingNoSecretIsWrittenAnywhere) {
    testsrv::Dovecot dovecot({{kUser, kPassword}}, {{kOauthUser, kAccessToken}});
    testsrv::FakeTokenServer tokens(json::array({{{"status", 200}, {"body", "{\"access_token\":\"" + kAccessToken + "\"}"}}}));
    // Kept so the settings can be put back after the runs; only the authority changes, which sends
    // token requests to the local server.
    const MicrosoftSettings saved = microsoft_settings();
    MicrosoftSettings ms = saved;
    ms.authority = tokens.authority();
    set_microsoft_settings(ms);
    // The account row inserted further down holds no token, so the refresh token must be stored
    // under its address before the first run.
    ASSERT_TRUE(MicrosoftOAuthSource().save(kOauthUser, kRefreshToken).ok());
    for (const auto& who : {kUser, kOauthUser})
        for (int i = 0; i < 3; ++i) {
            const std::string n = std::to_string(i);
            dovecot.deliver(who, "INBOX", mail("Besked " + n, "s" + n + "." + who));
            dovecot.deliver(who, "Archive", mail("Arkiv " + n, "a" + n + "." + who));
        }

    lunaro::testing::AppFixture fx;
    std::mutex m;
    std::string events;
    HostServices host;
    // Locked because events may come from other threads. The replace handler keeps dump() from
    // throwing on text that is not valid UTF-8.
    host.emit = [&](const std::string& name, const nlohmann::ordered_json& payload) {
        std::lock_guard<std::mutex> l(m);
        events += name + " " + payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    };
    fx.app().set_host(host);
    StderrFile err(fx.dir() / "stderr.txt");
    // Started before the account is added, as the password enters the program with that command.
    err.start();

    auto added = fx.call("add_account", {{"email", kUser}, {"host", "127.0.0.1"}, {"port", dovecot.tls_port()},
                                         {"mailbox", "INBOX"}, {"smtpHost", "127.0.0.1"}, {"smtpPort", 465},
                                         {"password", kPassword}});
    ASSERT_TRUE(added.reply && added.reply->ok) << (added.reply ? added.reply->error.dump() : "no answer");
    fx.exec("INSERT INTO accounts (email, host, port, cred_kind) VALUES ('" + kOauthUser + "', '127.0.0.1', " +
            std::to_string(dovecot.tls_port()) + ", 'oauth2')");
    // The row id is read while this statement is being built, before its own insert changes
    // last_insert_rowid().
    fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(fx.db().last_insert_rowid()) +
            ", 'INBOX', 'inbox')");

    std::vector<std::string> answers;
    // The ids follow the order of adding in a new database: 1 is the password account, 2 the token
    // account.
    for (int64_t account : {1, 2}) {
        auto r = fx.call("sync_account", {{"accountId", account}});
        ASSERT_TRUE(r.reply && r.reply->ok) << (r.reply ? r.reply->error.dump() : "no answer");
        // The test inserts no Archive row, so the folder can be looked up only after the
        // whole-account run has found it.
        auto archive = lunaro::testing::query_int(
            fx.db(), "SELECT id FROM mailboxes WHERE name = 'Archive' AND account_id = " + std::to_string(account));
        auto one = fx.call("sync_mailbox", {{"accountId", account}, {"mailboxId", archive}});
        ASSERT_TRUE(one.reply && one.reply->ok);
        answers.push_back(r.reply->value.dump() + one.reply->value.dump());
    }
    // A failing run too: its error texts must not carry the secret either.
    auto wrong = fx.call("sync_mailbox", {{"accountId", 1}, {"mailboxId", 999}});
    ASSERT_TRUE(wrong.reply && !wrong.reply->ok);
    answers.push_back(wrong.reply->error.dump());
    fx.app().state().picked_paths.remember(PickKind::Write, (fx.dir() / "diagnose.txt").string());  // the save dialog's answer
    auto diag = fx.call("save_diagnostics", {{"path", (fx.dir() / "diagnose.txt").string()}});
    ASSERT_TRUE(diag.reply && diag.reply->ok) << diag.reply->error.dump();
    // Stopped only after the report is saved, so whatever that command writes is searched as well.
    const std::string stderr_text = err.stop();
    set_microsoft_settings(saved);
    (void)MicrosoftOAuthSource().remove(kOauthUser);
    (void)AppPasswordSource().remove(kUser);

    EXPECT_EQ(lunaro::testing::query_int(fx.db(), "SELECT COUNT(*) FROM messages"), 12);
    // Account 2 ran twice, once in full and once for Archive; the password account asks for no
    // token.
    EXPECT_EQ(tokens.requests().size(), 2u);  // one refresh per run of the Microsoft account

    // Read while the fixture still has the database open, since SQLite normally removes the WAL
    // when the last connection closes.
    std::string db_bytes = lunaro::testing::read_file(fx.dir() / "lunaro.db");
    std::string wal_bytes = lunaro::testing::read_file(fx.dir() / "lunaro.db-wal");
    // A search in an empty text would pass without proving anything, so the files must have
    // content first.
    ASSERT_FALSE(db_bytes.empty());
    ASSERT_FALSE(wal_bytes.empty());  // the WAL still holds the synchronisation's pages
    const std::string report = lunaro::testing::read_file(fx.dir() / "diagnose.txt");
    ASSERT_FALSE(report.empty());
    std::string replies;
    for (const auto& a : answers) replies += a;
    ASSERT_NE(events.find("sync-progress"), std::string::npos);

    // The last entry is the XOAUTH2 login answer, encoded whole. Its literal is split after \x01
    // because the a of auth is a hex digit and would become part of the escape.
    const std::vector<std::string> secrets = {
        kPassword,
        kAccessToken,
        kRefreshToken,
        base64_encode(kPassword),
        base64_encode("user=" + kOauthUser + "\x01" "auth=Bearer " + kAccessToken + "\x01\x01"),
    };
    const std::vector<std::pair<std::string, const std::string*>> places = {
        {"database", &db_bytes}, {"WAL", &wal_bytes},       {"standard error", &stderr_text},
        {"events", &events},     {"diagnostics", &report}, {"answers", &replies},
    };
    // find() goes by the string's length, so zero bytes in the database pages do not end the
    // search early.
    for (const auto& s : secrets)
        for (const auto& [where, text] : places) EXPECT_EQ(text->find(s), std::string::npos) << s << " in " << where;
}

}  // namespace
