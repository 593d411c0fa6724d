// Synchronisation through the dispatcher against a private Dovecot: what a run stores, what it
// answers, what reaches the server, and the local changes that must survive a run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "reading/op_queue.h"
#include "reading/reading_commands.h"
#include "platform/imap_session.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "sync/background_sync.h"
#include "sync/op_life.h"
#include "sync/replay.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using nlohmann::json;

namespace {

// Host services with only the event emission set.
HostServices emitting(std::function<void(const std::string&, const nlohmann::ordered_json&)> emit) {
    HostServices h;
    h.emit = std::move(emit);
    return h;
}

const std::vector<testsrv::MailUser> kUsers = {
    {"ann@example.test", "ann-pw"}, {"bob@example.test", "bob-pw"}, {"cat@example.test", "cat-pw"},
    {"dan@example.test", "dan-pw"}, {"eve@example.test", "eve-pw"}, {"fay@example.test", "fay-pw"},
    {"gus@example.test", "gus-pw"}, {"hal@example.test", "hal-pw"}, {"ivy@example.test", "ivy-pw"},
    {"jon@example.test", "jon-pw"}, {"kim@example.test", "kim-pw"}, {"lis@example.test", "lis-pw"},
    {"max@example.test", "max-pw"}, {"ned@example.test", "ned-pw"}, {"ole@example.test", "ole-pw"},
    {"pia@example.test", "pia-pw"},
};

testsrv::Dovecot* g_dovecot = nullptr;

std::string message(const std::string& subject, const std::string& msgid, const std::string& in_reply_to = "",
                    bool attachment = false) {
    std::string m = "From: Afsender <afsender@example.test>\r\nTo: modtager@example.test\r\nSubject: " + subject +
                    "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + msgid + ">\r\n";
    if (!in_reply_to.empty()) m += "In-Reply-To: <" + in_reply_to + ">\r\nReferences: <" + in_reply_to + ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    if (!attachment) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\nHej med dig.\r\n";
    return m +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Se bilaget.\r\n--b\r\nContent-Type: application/pdf; name=\"faktura.pdf\"\r\nContent-Disposition: "
           "attachment; filename=\"faktura.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
}

// The server's view of a user's folder, through our own IMAP session.
class ServerView {
public:
    ServerView(const testsrv::MailUser& user, const std::string& folder, const testsrv::Dovecot* server = nullptr) {
        AccountInfo a;
        a.host = "127.0.0.1";
        a.port = (server ? server : g_dovecot)->tls_port();
        auto s = open_imap_session(a, PasswordCredential{user.email, user.password});
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : error_chain_text(s.error()));
        if (!s.ok()) return;
        session_ = std::move(s).value();
        auto sel = session_->select(folder);
        EXPECT_TRUE(sel.ok()) << folder;
    }
    ~ServerView() {
        if (session_) (void)session_->logout();
    }
    std::set<uint32_t> all() { return search(mailimap_search_key_new_all()); }
    std::set<uint32_t> seen() { return search(mailimap_search_key_new(MAILIMAP_SEARCH_KEY_SEEN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr)); }
    std::set<uint32_t> deleted() { return search(mailimap_search_key_new(MAILIMAP_SEARCH_KEY_DELETED, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr)); }
    void mark_seen(uint32_t uid) { EXPECT_TRUE(session_->uid_store_flags({{uid, uid}}, true, {"\\Seen"}).ok()); }

private:
    std::set<uint32_t> search(mailimap_search_key* key) {
        std::set<uint32_t> out;
        if (session_) {
            auto r = session_->uid_search(key);
            EXPECT_TRUE(r.ok());
            if (r.ok()) out.insert(r->begin(), r->end());
        }
        mailimap_search_key_free(key);
        return out;
    }
    ImapSession session_;
};

class SyncAgainstDovecot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_dovecot = new testsrv::Dovecot(kUsers); }
    static void TearDownTestSuite() {
        delete g_dovecot;
        g_dovecot = nullptr;
    }

    void SetUp() override {
        // The password as the credential store would hand it over; these tests need no keyring.
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            for (const auto& u : kUsers)
                if (u.email == a.email) return LoginCredential(PasswordCredential{u.email, u.password});
            return Error::classified(ErrorClass::Auth, "ingen adgangskode");
        };
        fx.app().set_host(emitting([this](const std::string& name, const nlohmann::ordered_json& payload) {
                                           std::function<void(const nlohmann::ordered_json&)> hook;
                                           {
                                               std::lock_guard<std::mutex> l(m);
                                               events.emplace_back(name, payload);
                                               hook = on_progress;
                                           }
                                           if (hook && name == "sync-progress") hook(payload);
                                       }));
    }

    int64_t add_account(const testsrv::MailUser& u, const testsrv::Dovecot* server = nullptr) {
        fx.exec("INSERT INTO accounts (email, host, port) VALUES ('" + u.email + "', '127.0.0.1', " +
                std::to_string((server ? server : g_dovecot)->tls_port()) + ")");
        int64_t id = fx.db().last_insert_rowid();
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");
        return id;
    }
    int64_t folder_id(int64_t account, const std::string& name) {
        return query_int(fx.db(), "SELECT id FROM mailboxes WHERE account_id = " + std::to_string(account) +
                                      " AND name = '" + name + "'");
    }
    int64_t message_id(int64_t mailbox, uint32_t uid) {
        return query_int(fx.db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(mailbox) +
                                      " AND uid = " + std::to_string(uid));
    }
    int64_t count(const std::string& sql) { return query_int(fx.db(), sql); }

    // The replay of the inbox's one queued operation as a run sends it, up to its command: the mark
    // is committed, then the program ends. `after` acts on the same session before it logs out.
    void replay_until_the_program_ends(const testsrv::Dovecot& server, const testsrv::MailUser& u, int64_t inbox,
                                       SentStep expected, const std::function<void(ImapConnection&)>& after = {}) {
        AccountInfo at;
        at.host = "127.0.0.1";
        at.port = server.tls_port();
        auto s = open_imap_session(at, PasswordCredential{u.email, u.password});
        ASSERT_TRUE(s.ok());
        ASSERT_TRUE((*s)->select("INBOX").ok());
        auto queued = read_queued_ops(fx.db(), inbox);
        ASSERT_TRUE(queued.ok());
        ASSERT_EQ(queued->size(), 1u);
        const SendMark mark = [&](const std::vector<const QueuedOp*>& ops, SentStep step, const CopiedUids& copied,
                                  const BeforeSending& before) -> Status {
            EXPECT_EQ(step, expected);
            EXPECT_EQ(before.originals.size(), 1u);
            LUNARO_TRY(mark_sent(fx.db(), ops, step, copied, before));
            return Error::classified(ErrorClass::Local, "the program ends here");
        };
        EXPECT_FALSE(replay_queued_ops(**s, *queued, mark).ok());
        if (after) after(**s);
        (void)(*s)->logout();
    }
    std::vector<std::string> event_names() {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.first);
        return out;
    }

    AppFixture fx;
    std::mutex m;
    std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
    std::function<void(const nlohmann::ordered_json&)> on_progress;
};

TEST_F(SyncAgainstDovecot, ANewAccountGetsItsInboxThenEachFolderItIsAskedFor) {
    const auto& u = kUsers[0];
    g_dovecot->deliver(u.email, "INBOX", message("Møde i morgen", "a1@x.test"));
    g_dovecot->deliver(u.email, "INBOX", message("Re: Møde i morgen", "a2@x.test", "a1@x.test"));
    g_dovecot->deliver(u.email, "INBOX", message("Faktura 7", "a3@x.test", "", true));
    g_dovecot->deliver(u.email, "Archive", message("Gammel sag", "a4@x.test"));
    const int64_t acc = add_account(u);

    auto first = fx.value("sync_account", {{"accountId", acc}});
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fetched", "stored", "new_subjects", "resynced", "mailboxes",
                                              "html_backfilled", "elapsed_ms", "bytes_header", "bytes_body",
                                              "ms_structural", "ms_body", "fetches_structural", "fetches_body",
                                              "connections"}));
    EXPECT_EQ(first["fetched"], 3);
    EXPECT_EQ(first["stored"], 3);
    EXPECT_EQ(first["mailboxes"], 1);  // only the inbox is due on a new account
    EXPECT_EQ(first["resynced"], false);
    EXPECT_EQ(first["connections"], 1);
    EXPECT_EQ(first["fetches_structural"], 1);
    EXPECT_GT(first["bytes_header"].get<int64_t>(), 0);
    // An account's first run finds what was there before: none of it is new mail.
    EXPECT_EQ(first["new_subjects"], json::array());

    // The folder list was refreshed with roles; the inbox carries its UID state.
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
    EXPECT_EQ(query_text(fx.db(), "SELECT role FROM mailboxes WHERE id = " + std::to_string(archive)), "archive");
    EXPECT_EQ(query_text(fx.db(), "SELECT role FROM mailboxes WHERE account_id = " + std::to_string(acc) +
                                      " AND name = 'Sent'"),
              "sent");
    EXPECT_EQ(count("SELECT last_uid FROM mailboxes WHERE id = " + std::to_string(inbox)), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM mailboxes WHERE uidvalidity IS NOT NULL"), 1);
    // Threads, attachments and flags.
    EXPECT_EQ(count("SELECT COUNT(DISTINCT thread_id) FROM messages WHERE mailbox_id = " + std::to_string(inbox)), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id WHERE m.subject = "
                    "'Faktura 7' AND a.filename = 'faktura.pdf'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen = 0 AND html_fetched = 1"), 3);
    // Progress went to the page, the first one before anything was fetched.
    auto names = event_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names[0], "sync-progress");
    EXPECT_EQ(events[0].second["fetched"], 0);
    EXPECT_EQ(events[0].second["total"], 3);

    // A folder never synchronised comes with sync_mailbox, without a folder-list refresh.
    auto one = fx.value("sync_mailbox", {{"accountId", acc}, {"mailboxId", archive}});
    EXPECT_EQ(one["stored"], 1);
    EXPECT_EQ(one["mailboxes"], 1);
    EXPECT_EQ(one["new_subjects"], json::array());  // nor is a folder's first run

    // From now on a whole-account run takes both folders, in role order; nothing is stored twice.
    g_dovecot->deliver(u.email, "Archive", message("Ny i arkivet", "a5@x.test"));
    g_dovecot->deliver(u.email, "INBOX", message("Ny i indbakken", "a6@x.test"));
    auto again = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(again["mailboxes"], 2);
    EXPECT_EQ(again["stored"], 2);
    EXPECT_EQ(again["new_subjects"], json::array({"Ny i indbakken", "Ny i arkivet"}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
    auto quiet = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(quiet["stored"], 0);
    EXPECT_EQ(quiet["fetched"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 6);
}

TEST_F(SyncAgainstDovecot, ASecondCallWhileTheFirstRunsIsAnsweredBusy) {
    const auto& u = kUsers[1];
    g_dovecot->deliver(u.email, "INBOX", message("Hej", "b1@x.test"));
    const int64_t acc = add_account(u);

    std::promise<CommandReply> first;
    {
        // The first run waits for the database lock right after taking the account's mark.
        auto db = fx.state().db.lock();
        ASSERT_TRUE(dispatch_command(fx.app(), "sync_account", {{"accountId", acc}},
                                     [&](CommandReply r) { first.set_value(std::move(r)); }));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (fx.state().syncing_accounts.lock()->count(acc) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        auto second = fx.call("sync_mailbox", {{"accountId", acc}, {"mailboxId", 1}});
        ASSERT_TRUE(second.reply);
        ASSERT_FALSE(second.reply->ok);
        EXPECT_EQ(second.reply->error["class"], "busy");
        EXPECT_EQ(second.reply->error["detail"], "kontoen synkroniseres allerede i baggrunden");
    }
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    CommandReply r = f.get();
    ASSERT_TRUE(r.ok) << r.error.dump();
    EXPECT_EQ(r.value["stored"], 1);
    EXPECT_TRUE(fx.state().syncing_accounts.lock()->empty());
}

TEST_F(SyncAgainstDovecot, ReadFlagsAndQueuedOperationsReachTheServer) {
    const auto& u = kUsers[2];
    for (int i = 1; i <= 5; ++i)
        g_dovecot->deliver(u.email, "INBOX", message("Besked " + std::to_string(i), "c" + std::to_string(i) + "@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
    ASSERT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(inbox)), 5);

    fx.value("set_seen", {{"id", message_id(inbox, 1)}, {"seen", true}});
    fx.value("set_seen", {{"id", message_id(inbox, 2)}, {"seen", true}});
    fx.exec("INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (" +
            std::to_string(message_id(inbox, 3)) + ", 'archive', " + std::to_string(archive) + ")");
    fx.exec("INSERT INTO message_ops (message_id, op) VALUES (" + std::to_string(message_id(inbox, 4)) + ", 'purge')");
    {
        ServerView other_client(u, "INBOX");
        other_client.mark_seen(5);
    }

    fx.value("sync_account", {{"accountId", acc}});
    ServerView server(u, "INBOX");
    EXPECT_EQ(server.all(), (std::set<uint32_t>{1, 2, 5}));
    EXPECT_EQ(server.seen(), (std::set<uint32_t>{1, 2, 5}));
    EXPECT_EQ(ServerView(u, "Archive").all().size(), 1u);
    // Locally: the operations are gone with their messages, the flags are clean, and the read
    // mark made by the other client was pulled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(inbox)), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(inbox) +
                    " AND seen = 1 AND seen_dirty = 0"),
              3);
}

TEST_F(SyncAgainstDovecot, ChangesMadeWhileARunIsOnTheNetworkSurviveIt) {
    const auto& u = kUsers[3];
    for (int i = 1; i <= 3; ++i)
        g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(i), "d" + std::to_string(i) + "@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive"), junk = folder_id(acc, "Junk");
    const int64_t m1 = message_id(inbox, 1), m2 = message_id(inbox, 2), m3 = message_id(inbox, 3);

    fx.value("set_seen", {{"id", m1}, {"seen", true}});
    fx.exec("INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (" + std::to_string(m2) + ", 'archive', " +
            std::to_string(archive) + ")");
    g_dovecot->deliver(u.email, "INBOX", message("Sag 4", "d4@x.test"));
    std::atomic<bool> changed{false};
    on_progress = [&](const nlohmann::ordered_json&) {
        if (changed.exchange(true)) return;
        // The run has read what is pending and is talking to the server: the user changes
        // their mind about both, and marks a third message.
        EXPECT_TRUE(set_seen_command(fx.state(), m1, false).ok());
        EXPECT_TRUE(set_seen_command(fx.state(), m3, true).ok());
        auto moved = move_messages(fx.state(), {m2}, junk);
        EXPECT_TRUE(moved.ok() && moved.value().queued == 1);
    };
    fx.value("sync_account", {{"accountId", acc}});
    ASSERT_TRUE(changed);
    on_progress = nullptr;

    // What was sent happened on the server ...
    EXPECT_EQ(ServerView(u, "INBOX").seen(), (std::set<uint32_t>{1}));
    EXPECT_EQ(ServerView(u, "Archive").all().size(), 1u);
    // ... and the newer local choices are still pending, not overwritten by the outcome.
    EXPECT_EQ(query_text(fx.db(), "SELECT seen || ',' || seen_dirty FROM messages WHERE id = " + std::to_string(m1)),
              "0,1");
    EXPECT_EQ(query_text(fx.db(), "SELECT seen || ',' || seen_dirty FROM messages WHERE id = " + std::to_string(m3)),
              "1,1");
    EXPECT_EQ(query_text(fx.db(), "SELECT op || ',' || revision FROM message_ops WHERE message_id = " +
                                      std::to_string(m2)),
              "move,2");
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(m2)), 1);

    // The next run carries them to the server.
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "INBOX").seen(), (std::set<uint32_t>{3}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen_dirty = 1"), 0);
}

TEST_F(SyncAgainstDovecot, TheBackgroundLoopReportsEachAccountAndARevokedPasswordAsAuth) {
    const auto& good = kUsers[4];
    const auto& revoked = kUsers[5];
    g_dovecot->deliver(good.email, "INBOX", message("Baggrund", "e1@x.test"));
    const int64_t a1 = add_account(good), a2 = add_account(revoked);
    // The server no longer takes the stored password of the second account.
    g_dovecot->set_password(revoked.email, "et-helt-nyt-kodeord");
    // Dovecot looks at its password file at most once a second.
    for (const time_t written = time(nullptr); time(nullptr) == written;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::vector<std::string> log;
    int waits = 0;
    BackgroundSyncEnv env = default_background_sync_env();
    env.wait = [&](std::chrono::seconds s) {
        log.push_back("wait " + std::to_string(s.count()));
        return waits++ < 1;
    };
    env.request_focus_run = [&](const AppHandle&) { log.push_back("focus"); };
    env.run.pause = [&](std::chrono::seconds s) { log.push_back("pause " + std::to_string(s.count())); };
    ::testing::internal::CaptureStderr();
    run_background_sync(fx.app(), env);
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(log, (std::vector<std::string>{"wait 60", "focus", "focus", "wait 60"}));
    std::lock_guard<std::mutex> l(m);
    // No progress events from the background; each run's end, then its report.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].first, "account-sync-ended");
    EXPECT_EQ(events[0].second["account_id"], a1);
    EXPECT_EQ(events[0].second["summary"], events[1].second["summary"]);
    EXPECT_EQ(events[1].first, "background-sync-completed");
    EXPECT_EQ(events[1].second["account_id"], a1);
    EXPECT_EQ(events[1].second["summary"]["stored"], 1);
    EXPECT_EQ(events[2].first, "account-sync-ended");
    EXPECT_EQ(events[2].second["account_id"], a2);
    EXPECT_EQ(events[2].second["error"], events[3].second["error"]);
    EXPECT_EQ(events[3].first, "background-sync-failed");
    EXPECT_EQ(events[3].second["account_id"], a2);
    EXPECT_EQ(events[3].second["error"]["class"], "auth");
    EXPECT_EQ(events[3].second["error"]["retryable"], false);
    EXPECT_EQ(events[3].second["error"]["detail"].get<std::string>().rfind("INBOX: ", 0), 0u);
}

TEST_F(SyncAgainstDovecot, HtmlOfOlderMessagesIsFetchedAheadWithoutMarkingThemRead) {
    const auto& u = kUsers[6];
    g_dovecot->deliver(u.email, "INBOX",
                       "From: a@example.test\r\nSubject: Nyhedsbrev\r\nMessage-ID: <g1@x.test>\r\nMIME-Version: "
                       "1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hej <b>alle</b></p>\r\n");
    g_dovecot->deliver(u.email, "INBOX", message("Kun tekst", "g2@x.test"));
    const int64_t acc = add_account(u);
    auto first = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(first["html_backfilled"], 0);  // new mail comes with its HTML
    // Rows whose HTML state is not known, as an older store holds them.
    fx.exec("UPDATE messages SET html_fetched = 0, body_html = ''");

    auto second = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(second["html_backfilled"], 2);
    EXPECT_NE(query_text(fx.db(), "SELECT body_html FROM messages WHERE message_id = 'g1@x.test'").find("<b>alle</b>"),
              std::string::npos);
    // A text-only message gets the HTML made from its text.
    EXPECT_NE(query_text(fx.db(), "SELECT body_html FROM messages WHERE message_id = 'g2@x.test'").find("Hej med dig."),
              std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE html_fetched = 1"), 2);
    EXPECT_TRUE(ServerView(u, "INBOX").seen().empty());
    auto third = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(third["html_backfilled"], 0);

    // The folder made anew on the server while the run is under way: the look-ahead, which
    // selects it after the fetch, writes nothing into rows of the folder it knew.
    fx.exec("UPDATE messages SET html_fetched = 0, body_html = ''");
    g_dovecot->deliver(u.email, "INBOX", message("Ny", "g3@x.test"));
    const int64_t validity = count("SELECT uidvalidity FROM mailboxes WHERE name = 'INBOX'");
    std::atomic<bool> renewed{false};
    on_progress = [&](const nlohmann::ordered_json& p) {
        // After the new message is stored: the fetch is over, the look-ahead still to come.
        if (p["total"] == 0 || p["fetched"] != p["total"] || renewed.exchange(true)) return;
        g_dovecot->doveadm({"mailbox", "update", "-u", u.email, "--uid-validity", std::to_string(validity + 1), "INBOX"});
    };
    auto fourth = fx.value("sync_account", {{"accountId", acc}});
    on_progress = nullptr;
    ASSERT_TRUE(renewed);
    EXPECT_EQ(fourth["resynced"], false);
    EXPECT_EQ(fourth["html_backfilled"], 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE html_fetched = 0 AND body_html = ''"), 2);
}

TEST_F(SyncAgainstDovecot, AnUndoneMoveNeverReachesTheServerAndAReplayedOneCannotBeUndone) {
    const auto& u = kUsers[7];
    for (int i = 1; i <= 3; ++i)
        g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(i), "h" + std::to_string(i) + "@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), junk = folder_id(acc, "Junk");
    const int64_t m1 = message_id(inbox, 1), m2 = message_id(inbox, 2);
    auto inbox_ids = [&] {
        std::set<int64_t> ids;
        for (const auto& item : fx.value("list_messages", {{"mailboxId", inbox}, {"limit", 50}, {"offset", 0}}))
            ids.insert(item["id"].get<int64_t>());
        return ids;
    };

    // Moved, then taken back before any synchronisation: the server never hears of it.
    auto moved = fx.value("move_messages", {{"messageIds", {m1}}, {"targetMailboxId", junk}});
    EXPECT_EQ(moved["queued"], 1);
    EXPECT_EQ(inbox_ids().count(m1), 0u);
    EXPECT_EQ(fx.value("undo_ops", {{"batch", moved["batch"]}}), 1);
    EXPECT_EQ(inbox_ids().count(m1), 1u);
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "INBOX").all(), (std::set<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(ServerView(u, "Junk").all().empty());
    EXPECT_EQ(inbox_ids().count(m1), 1u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);

    // Archived and carried out by the next run: the undo answers 0 and changes nothing.
    auto archived = fx.value("archive_messages", {{"messageIds", {m2}}});
    EXPECT_EQ(archived["queued"], 1);
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "INBOX").all(), (std::set<uint32_t>{1, 3}));
    EXPECT_EQ(ServerView(u, "Archive").all().size(), 1u);
    EXPECT_EQ(fx.value("undo_ops", {{"batch", archived["batch"]}}), 0);
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "INBOX").all(), (std::set<uint32_t>{1, 3}));
    EXPECT_EQ(ServerView(u, "Archive").all().size(), 1u);
    EXPECT_EQ(inbox_ids().count(m2), 0u);
}

TEST_F(SyncAgainstDovecot, AnOperationTheRunHasReadCannotBeUndoneAndIsCarriedOut) {
    struct Case {
        const char* name;
        const char* cmd;
        json args;  // besides the message
        size_t archived;
    };
    const Case cases[] = {
        {"archive", "archive_messages", json::object(), 1},
        {"permanent delete", "purge_messages", {{"confirmed", true}}, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& u = kUsers[8 + i];
        for (int n = 1; n <= 2; ++n)
            g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(n), c.name + std::to_string(n) + "@x.test"));
        const int64_t acc = add_account(u);
        fx.value("sync_account", {{"accountId", acc}});
        const int64_t m1 = message_id(folder_id(acc, "INBOX"), 1);
        json args = c.args;
        args["messageIds"] = {m1};
        const int64_t batch = fx.value(c.cmd, args)["batch"];

        std::optional<uint64_t> undone;
        on_progress = [&](const nlohmann::ordered_json&) {
            if (undone) return;
            // The user presses undo while the run carries the action out.
            auto n = undo_ops(fx.state(), batch);
            undone = n.ok() ? *n : 99;
        };
        fx.value("sync_account", {{"accountId", acc}});
        on_progress = nullptr;
        ASSERT_TRUE(undone);
        EXPECT_EQ(*undone, 0u);  // "already carried out on the server"
        // ... and so it is, there and here.
        EXPECT_EQ(ServerView(u, "INBOX").all(), (std::set<uint32_t>{2}));
        EXPECT_EQ(ServerView(u, "Archive").all().size(), c.archived);
        // The archived row followed the message to its UID there; the purged one is gone.
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(m1)), c.archived);
        EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(m1) + " AND mailbox_id = " +
                        std::to_string(folder_id(acc, "Archive"))),
                  c.archived);
        EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
    }
}

TEST_F(SyncAgainstDovecot, AChoiceMadeWhileTheRunCarriesOutTheEarlierOneIsCarriedOutByTheNext) {
    struct Case {
        const char* name;
        bool undo_first;
    };
    const Case cases[] = {{"chosen again", false}, {"undone, then chosen again", true}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& u = kUsers[10 + i];
        for (int n = 1; n <= 2; ++n)
            g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(n), u.email + std::to_string(n)));
        const int64_t acc = add_account(u);
        fx.value("sync_account", {{"accountId", acc}});
        const int64_t inbox = folder_id(acc, "INBOX"), junk = folder_id(acc, "Junk");
        const int64_t m1 = message_id(inbox, 1);
        const int64_t batch = fx.value("archive_messages", {{"messageIds", {m1}}})["batch"];

        std::atomic<bool> chosen{false};
        on_progress = [&](const nlohmann::ordered_json&) {
            if (chosen.exchange(true)) return;
            // The archive is on its way to the server: the user moves the message to Junk instead.
            if (c.undo_first) (void)undo_ops(fx.state(), batch);
            auto moved = move_messages(fx.state(), {m1}, junk);
            EXPECT_TRUE(moved.ok() && moved.value().queued == 1);
        };
        fx.value("sync_mailbox", {{"accountId", acc}, {"mailboxId", inbox}});
        on_progress = nullptr;
        ASSERT_TRUE(chosen);
        EXPECT_EQ(ServerView(u, "Archive").all().size(), 1u);
        // The newer choice is still to be carried out, the message still out of sight.
        EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops WHERE message_id = " + std::to_string(m1) +
                        " AND attempts = 0"),
                  1);
        EXPECT_EQ(fx.value("failed_ops", {{"accountId", acc}}), json::array());

        fx.value("sync_account", {{"accountId", acc}});
        EXPECT_TRUE(ServerView(u, "Archive").all().empty());
        EXPECT_EQ(ServerView(u, "Junk").all().size(), 1u);
        EXPECT_EQ(ServerView(u, "INBOX").all(), (std::set<uint32_t>{2}));
        EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
    }
}

// Moved into the inbox, which the run synchronises before the folder the move starts from: the
// row follows the message to the UID the server named, so it stays listed and found.
TEST_F(SyncAgainstDovecot, AMoveIntoAFolderSynchronisedEarlierStaysListed) {
    const auto& u = kUsers[13];
    g_dovecot->deliver(u.email, "INBOX", message("Velkommen", "n1@x.test"));
    g_dovecot->deliver(u.email, "Archive", message("Fra arkivet", "n2@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
    fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE id = " + std::to_string(archive));
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t moved = message_id(archive, 1);
    fx.value("move_messages", {{"messageIds", {moved}}, {"targetMailboxId", inbox}});
    fx.value("sync_account", {{"accountId", acc}});

    EXPECT_EQ(ServerView(u, "INBOX").all().size(), 2u);
    std::set<int64_t> listed;
    for (const auto& item : fx.value("list_messages", {{"mailboxId", inbox}, {"limit", 50}, {"offset", 0}}))
        listed.insert(item["id"].get<int64_t>());
    EXPECT_EQ(listed, (std::set<int64_t>{message_id(inbox, 1), moved}));
    auto found = fx.value("search_messages", {{"accountIds", {acc}}, {"query", "arkivet"}, {"limit", 10}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["id"], moved);
    // The next run fetches nothing twice.
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(inbox)), 2);
}

// The program ends right after its archiving's MOVE left; the server carries it out just after a
// like message (the same Message-ID, another text) landed in the target. The next runs prove the
// real copy by its size and INTERNALDATE, which the server's MOVE kept: the row follows that copy,
// never the like message, and nothing is listed.
TEST_F(SyncAgainstDovecot, AMoveWhoseAnswerWasLostIsToldFromALikeMessageByWhatItIs) {
    const auto& u = kUsers[14];
    g_dovecot->deliver(u.email, "INBOX", message("Faktura", "o1@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
    const int64_t moved = message_id(inbox, 1);
    fx.value("archive_messages", {{"messageIds", {moved}}});
    replay_until_the_program_ends(*g_dovecot, u, inbox, SentStep::Move);
    AccountInfo server;
    server.host = "127.0.0.1";
    server.port = g_dovecot->tls_port();
    const PasswordCredential login{u.email, u.password};
    g_dovecot->deliver(u.email, "Archive", message("Faktura (kopi)", "o1@x.test"));
    {
        auto s = open_imap_session(server, login);
        ASSERT_TRUE(s.ok());
        // The like message first takes its UID (the server sees the delivered file), then the move.
        auto seen = (*s)->status("Archive");
        ASSERT_TRUE(seen.ok());
        ASSERT_EQ(seen->uidnext, 2u);
        ASSERT_TRUE((*s)->select("INBOX").ok());
        ASSERT_TRUE((*s)->uid_move({{1, 1}}, "Archive").ok());
        (void)(*s)->logout();
    }

    fx.value("sync_account", {{"accountId", acc}});
    fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE id = " + std::to_string(archive));
    fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(fx.value("failed_ops", {{"accountId", acc}}), json::array());
    EXPECT_EQ(ServerView(u, "INBOX").all().size(), 0u);
    EXPECT_EQ(ServerView(u, "Archive").all(), (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(query_text(fx.db(), "SELECT mailbox_id || ' ' || uid FROM messages WHERE id = " + std::to_string(moved)),
              std::to_string(archive) + " 2");
    EXPECT_EQ(query_text(fx.db(), "SELECT group_concat(uid || ' ' || subject, ', ') FROM (SELECT uid, subject FROM "
                                  "messages WHERE mailbox_id = " + std::to_string(archive) + " ORDER BY uid)"),
              "1 Faktura (kopi), 2 Faktura");
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sent_ops"), 0);
}

// A message whose Message-ID field is written in an older form mail still carries (a space or a
// comment inside the brackets) is archived on a server with MOVE, one with UIDPLUS only and one
// with neither (the last two announce only what `imap_capability` names), and the command is
// carried out while its answer never reaches the program. Two synchronisations later the message
// is in the archive once, listed once, and nothing is listed; the plain form is the guard. With
// the inbox made anew meanwhile, a copy left beside its original is told as such.
TEST_F(SyncAgainstDovecot, AnArchivedMessageWithAMessageIdInAnOlderFormEndsInTheArchiveOnce) {
    struct Form {
        const char* inside;  // the field between its brackets
        const char* read;    // as the parser reads it, and the store keeps it
        bool reset = false;  // the inbox made anew (a new UIDVALIDITY) before the next runs
    };
    const std::vector<Form> forms = {
        {"plain@x.test", "plain@x.test"},
        {"sp @ x.test", "sp@x.test"},
        {"after@(c)x.test", "after@x.test"},
        {"inner(c)@x.test", "inner@x.test"},
        {"sp @ x.test", "sp@x.test", true},
    };
    struct Kind {
        const char* name;
        std::vector<std::string> settings;
        bool move;
        bool flagged_original;  // neither MOVE nor UIDPLUS: the original stays, flagged \Deleted
    };
    const std::string caps = "imap_capability = IMAP4rev1 SASL-IR LOGIN-REFERRALS ID ENABLE IDLE LITERAL+";
    const std::vector<Kind> kinds = {
        {"move", {}, true, false},
        {"uidplus", {caps + " UIDPLUS"}, false, false},
        {"none", {caps}, false, true},
    };
    std::vector<testsrv::MailUser> users;
    for (const auto& k : kinds)
        for (size_t f = 0; f < forms.size(); ++f) {
            const std::string email = std::string(k.name) + std::to_string(f) + "@example.test";
            users.push_back({email, email + "-pw"});
        }
    fx.state().load_credential = [users](const AccountInfo& a) -> Result<LoginCredential> {
        for (const auto& u : users)
            if (u.email == a.email) return LoginCredential(PasswordCredential{u.email, u.password});
        return Error::classified(ErrorClass::Auth, "ingen adgangskode");
    };
    size_t next_user = 0;
    for (const auto& k : kinds) {
        testsrv::Dovecot server(std::vector<testsrv::MailUser>(users.begin() + next_user,
                                                               users.begin() + next_user + forms.size()),
                                {}, k.settings);
        for (const auto& f : forms) {
            const testsrv::MailUser& u = users[next_user++];
            SCOPED_TRACE(std::string(k.name) + " <" + f.inside + ">" + (f.reset ? " made anew" : ""));
            server.deliver(u.email, "INBOX", message("Faktura", f.inside));
            const int64_t acc = add_account(u, &server);
            fx.value("sync_account", {{"accountId", acc}});
            const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
            fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE id = " + std::to_string(archive));
            const int64_t moved = message_id(inbox, 1);
            ASSERT_EQ(query_text(fx.db(), "SELECT message_id FROM messages WHERE id = " + std::to_string(moved)), f.read);
            fx.value("archive_messages", {{"messageIds", {moved}}});
            // The server carries the command out, and its answer reaches no one.
            replay_until_the_program_ends(server, u, inbox, k.move ? SentStep::Move : SentStep::Copy,
                                          [&](ImapConnection& s) {
                                              if (k.move) EXPECT_TRUE(s.uid_move({{1, 1}}, "Archive").ok());
                                              else EXPECT_TRUE(s.uid_copy({{1, 1}}, "Archive").ok());
                                          });
            if (f.reset) {
                const int64_t validity = query_int(fx.db(), "SELECT uidvalidity FROM mailboxes WHERE id = " + std::to_string(inbox));
                server.doveadm({"mailbox", "update", "-u", u.email, "--uid-validity", std::to_string(validity + 1000), "INBOX"});
            }
            // Made anew, the inbox still holds the original a COPY left there: nothing is removed
            // from the new generation, and the text says so.
            const bool left_beside = f.reset && !k.move;

            fx.value("sync_account", {{"accountId", acc}});
            fx.value("sync_account", {{"accountId", acc}});
            EXPECT_EQ(fx.value("failed_ops", {{"accountId", acc}}),
                      left_beside ? json::array({"Faktura: mappen INBOX blev nulstillet på serveren, så beskeden blev "
                                                 "kopieret til Archive, men ikke fjernet fra INBOX"})
                                  : json::array());
            EXPECT_EQ(ServerView(u, "Archive", &server).all().size(), 1u);
            ServerView in_inbox(u, "INBOX", &server);
            EXPECT_EQ(in_inbox.all().size(), k.flagged_original || left_beside ? 1u : 0u);
            EXPECT_EQ(in_inbox.deleted().size(), k.flagged_original && !left_beside ? 1u : 0u);
            EXPECT_EQ(query_text(fx.db(), "SELECT group_concat(mailbox_id) FROM (SELECT mailbox_id FROM messages WHERE "
                                          "subject = 'Faktura' AND server_deleted = 0 AND account_id = " +
                                          std::to_string(acc) + " ORDER BY mailbox_id DESC)"),
                      std::to_string(archive) + (left_beside ? "," + std::to_string(inbox) : ""));
            EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
            EXPECT_EQ(count("SELECT COUNT(*) FROM sent_ops"), 0);
        }
    }
}

// What the user moved is no new mail where it arrives: the run that fetches the copies reports
// none (the page's count and the background's report read `new_subjects`) and shows no
// notification, into the archive as into the inbox; mail that really arrives is both.
TEST_F(SyncAgainstDovecot, TwoMessagesTheUserMovedAreNoNewMailWhereTheyArrive) {
    const auto& u = kUsers[15];
    for (int n = 1; n <= 3; ++n)
        g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(n), "o" + std::to_string(n) + "@x.test"));
    g_dovecot->deliver(u.email, "Archive", message("Gammel sag", "o4@x.test"));
    const int64_t acc = add_account(u);
    std::vector<std::string> notices;
    HostServices host;
    host.emit = [](const std::string&, const nlohmann::ordered_json&) {};
    host.window_has_focus = [] { return false; };
    host.notify = [&](const std::string& title, const std::string&, std::function<void()>) -> Status {
        std::lock_guard<std::mutex> l(m);
        notices.push_back(title);
        return {};
    };
    fx.app().set_host(std::move(host));
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX"), archive = folder_id(acc, "Archive");
    EXPECT_EQ(fx.value("sync_mailbox", {{"accountId", acc}, {"mailboxId", archive}})["stored"], 1);
    auto notices_now = [&] {
        std::lock_guard<std::mutex> l(m);
        return notices;
    };

    // Two moved from the inbox to the archive: the run replays the move in the inbox, then
    // fetches the two copies in the archive.
    fx.value("move_messages", {{"messageIds", {message_id(inbox, 1), message_id(inbox, 2)}}, {"targetMailboxId", archive}});
    auto moved = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "Archive").all().size(), 3u);
    EXPECT_EQ(moved["stored"], 2);
    EXPECT_EQ(moved["new_subjects"], json::array());
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(archive)), 3);

    // Archived back into the inbox, which the run synchronises before the archive: the next run
    // fetches the copies there, which is where a notification would be shown.
    const int64_t back1 = query_int(fx.db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(archive) +
                                                 " AND subject = 'Sag 1'");
    const int64_t back2 = query_int(fx.db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(archive) +
                                                 " AND subject = 'Sag 2'");
    fx.value("move_messages", {{"messageIds", {back1, back2}}, {"targetMailboxId", inbox}});
    auto replayed = fx.value("sync_account", {{"accountId", acc}});
    auto arrived = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(ServerView(u, "INBOX").all().size(), 3u);
    EXPECT_EQ(replayed["new_subjects"], json::array());
    EXPECT_EQ(arrived["new_subjects"], json::array());
    EXPECT_EQ(replayed["stored"].get<int>() + arrived["stored"].get<int>(), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(inbox)), 3);
    EXPECT_EQ(notices_now(), std::vector<std::string>{});

    // Mail that really arrives is new, and announced.
    g_dovecot->deliver(u.email, "INBOX", message("Helt ny", "o5@x.test"));
    auto fresh = fx.value("sync_account", {{"accountId", acc}});
    EXPECT_EQ(fresh["new_subjects"], json::array({"Helt ny"}));
    EXPECT_EQ(notices_now(), std::vector<std::string>{"Ny mail"});
}

TEST_F(SyncAgainstDovecot, ChangesAFolderResetDropsAreListedAsNotCarriedOut) {
    const auto& u = kUsers[12];
    for (int n = 1; n <= 3; ++n)
        g_dovecot->deliver(u.email, "INBOX", message("Sag " + std::to_string(n), "m" + std::to_string(n) + "@x.test"));
    const int64_t acc = add_account(u);
    fx.value("sync_account", {{"accountId", acc}});
    const int64_t inbox = folder_id(acc, "INBOX");
    auto by_subject = [&](const std::string& subject) {
        return count("SELECT id FROM messages WHERE mailbox_id = " + std::to_string(inbox) + " AND subject = '" + subject + "'");
    };
    fx.value("archive_messages", {{"messageIds", {by_subject("Sag 1")}}});
    fx.value("set_seen", {{"id", by_subject("Sag 2")}, {"seen", true}});
    // The folder's UIDVALIDITY is no longer the one stored: its local copy starts over.
    fx.exec("UPDATE mailboxes SET uidvalidity = uidvalidity + 1 WHERE id = " + std::to_string(inbox));

    auto run = fx.value("sync_mailbox", {{"accountId", acc}, {"mailboxId", inbox}});
    EXPECT_EQ(run["resynced"], true);
    EXPECT_EQ(fx.value("failed_ops", {{"accountId", acc}}),
              json({"Sag 1: mappen INBOX blev nulstillet på serveren, så handlingen blev ikke udført",
                    "Sag 2: mappen INBOX blev nulstillet på serveren, så markeringen som læst blev ikke udført"}));
    // Nothing of either reached the server.
    EXPECT_EQ(ServerView(u, "INBOX").all().size(), 3u);
    EXPECT_TRUE(ServerView(u, "INBOX").seen().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM message_ops"), 0);
}

}  // namespace
