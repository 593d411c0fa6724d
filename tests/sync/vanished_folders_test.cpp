// Folders renamed or removed on the server: the local copy follows the server's folder list.
// Whole runs against a private Dovecot (folders renamed and deleted with doveadm) and, for the
// Sent copy, a real SMTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "reading/message_lists.h"
#include "reading/op_queue.h"
#include "reading/search.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"
#include "sync/account_sync.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;

namespace {

const std::vector<testsrv::MailUser> kUsers = {
    {"ane@example.test", "ane-pw"}, {"bo@example.test", "bo-pw"}, {"cai@example.test", "cai-pw"},
    {"dan@example.test", "dan-pw"},
};

testsrv::Dovecot* g_dovecot = nullptr;

std::string mail(const std::string& subject, int n, bool attachment = false) {
    std::string m = "From: Afsender <afsender@example.test>\r\nTo: modtager@example.test\r\nSubject: " + subject +
                    "\r\nDate: Mon, 7 Dec 2026 1" + std::to_string(n % 10) + ":00:00 +0100\r\nMessage-ID: <mappe-" +
                    std::to_string(n) + "@example.test>\r\nMIME-Version: 1.0\r\n";
    if (!attachment) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\nHej " + subject + ".\r\n";
    return m +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Se bilaget " + subject + ".\r\n--b\r\nContent-Type: application/pdf; name=\"plan.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"plan.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQK\r\n--b--\r\n";
}

class VanishedFolders : public ::testing::Test {
protected:
    static void SetUpTestSuite() { g_dovecot = new testsrv::Dovecot(kUsers); }
    static void TearDownTestSuite() {
        delete g_dovecot;
        g_dovecot = nullptr;
    }

    void SetUp() override {
        fx.state().load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
            for (const auto& u : kUsers)
                if (u.email == a.email) return LoginCredential(PasswordCredential{u.email, u.password});
            return Error::classified(ErrorClass::Auth, "ingen adgangskode");
        };
        HostServices host;
        host.emit = [](const std::string&, const nlohmann::ordered_json&) {};
        host.window_has_focus = [] { return false; };
        host.notify = [](const std::string&, const std::string&, std::function<void()>) -> Status { return {}; };
        fx.app().set_host(std::move(host));
    }

    int64_t add_account(const testsrv::MailUser& u, const std::string& extra_columns = "",
                        const std::string& extra_values = "") {
        fx.exec("INSERT INTO accounts (email, host, port" + extra_columns + ") VALUES ('" + u.email +
                "', '127.0.0.1', " + std::to_string(g_dovecot->tls_port()) + extra_values + ")");
        const int64_t id = fx.db().last_insert_rowid();
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");
        return id;
    }
    int64_t folder(int64_t account, const std::string& name) {
        return query_int(fx.db(), "SELECT id FROM mailboxes WHERE account_id = " + std::to_string(account) +
                                      " AND name = '" + name + "'");
    }
    void run(int64_t account, std::optional<int64_t> box = std::nullopt) {
        SyncRunEnv env = default_sync_run_env();
        env.pause = [](std::chrono::seconds) {};
        auto r = perform_sync(fx.app(), account, box, false, env);
        ASSERT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
    }
    std::vector<std::string> subjects(int64_t box) {
        auto rows = list_messages(fx.state(), box, 100, 0);
        EXPECT_TRUE(rows.ok());
        std::vector<std::string> out;
        if (rows.ok())
            for (const auto& r : *rows) out.push_back(r.subject);
        std::sort(out.begin(), out.end());
        return out;
    }
    size_t found(int64_t account, const std::string& words) {
        auto hits = search_messages(fx.state(), {account}, words, 50);
        EXPECT_TRUE(hits.ok());
        return hits.ok() ? hits->size() : 0;
    }
    std::vector<std::string> failed(int64_t account) {
        auto texts = failed_ops(fx.state(), account);
        EXPECT_TRUE(texts.ok());
        return texts.ok() ? *texts : std::vector<std::string>{};
    }

    // How many messages the server holds in a folder.
    long on_server(const std::string& email, const std::string& box) {
        const std::string out = g_dovecot->doveadm({"-f", "flow", "search", "-u", email, "mailbox", box, "ALL"});
        return std::count(out.begin(), out.end(), '\n');
    }

    AppFixture fx;
};

// Renamed on the server: the old folder's copies leave the store with their attachments, cached
// files' rows and queued operations (listed as given up), the folder under its new name is
// fetched, and each message is found once.
TEST_F(VanishedFolders, AfterARenameEachMessageIsFoundOnce) {
    const auto& u = kUsers[0];
    g_dovecot->deliver(u.email, "INBOX", mail("Velkommen", 1));
    g_dovecot->deliver(u.email, "Projekter", mail("Byggemøde", 2));
    g_dovecot->deliver(u.email, "Projekter", mail("Tegninger", 3, true));
    g_dovecot->deliver(u.email, "Projekter", mail("Budget", 4));
    const int64_t account = add_account(u);
    run(account);
    const int64_t old_box = folder(account, "Projekter");
    fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE id = " + std::to_string(old_box));
    run(account);
    ASSERT_EQ(subjects(old_box), (std::vector<std::string>{"Budget", "Byggemøde", "Tegninger"}));
    fx.exec("INSERT INTO attachment_cache (attachment_id, path, bytes, accessed_at) SELECT id, '/tmp/plan.pdf', 9, 1 "
            "FROM attachments");
    const int64_t budget = query_int(fx.db(), "SELECT id FROM messages WHERE subject = 'Budget'");
    auto moved = move_messages(fx.state(), {budget}, folder(account, "INBOX"));
    ASSERT_TRUE(moved.ok());
    ASSERT_EQ(moved.value().queued, 1u);

    g_dovecot->doveadm({"mailbox", "rename", "-u", u.email, "Projekter", "Projekter 2026"});
    // One run: the folder under its new name is fetched in the same run that drops the old one.
    run(account);
    const int64_t new_box = folder(account, "Projekter 2026");

    for (const char* subject : {"Byggemøde", "Tegninger", "Budget", "Velkommen"}) EXPECT_EQ(found(account, subject), 1u) << subject;
    EXPECT_EQ(subjects(new_box), (std::vector<std::string>{"Budget", "Byggemøde", "Tegninger"}));
    EXPECT_TRUE(subjects(old_box).empty());
    auto threads = query_threads(fx.state(), {old_box, new_box, folder(account, "INBOX")}, 50, 0, true);
    ASSERT_TRUE(threads.ok());
    size_t shown = 0;
    for (const auto& t : *threads) shown += t.messages.size();
    EXPECT_EQ(shown, 4u);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(old_box)), 0);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM message_ops"), 0);
    // The row stays, out of the folder list, and keeps what a return needs.
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM mailboxes WHERE present = 0 AND last_uid = 0 AND uidvalidity "
                                 "IS NOT NULL AND id = " + std::to_string(old_box)),
              1);
    EXPECT_EQ(failed(account), std::vector<std::string>{"Budget: mappen Projekter findes ikke længere på serveren"});
    // Decided once: later runs add nothing.
    run(account);
    EXPECT_EQ(failed(account).size(), 1u);
    EXPECT_EQ(found(account, "Budget"), 1u);
}

// A move into a folder deleted on the server: given up with the folder's display name, and the
// message shows again where it is, also on the server.
TEST_F(VanishedFolders, AMoveIntoADeletedFolderIsGivenUpAndTheMessageShowsAgain) {
    const auto& u = kUsers[1];
    g_dovecot->deliver(u.email, "INBOX", mail("Referat", 11));
    g_dovecot->deliver(u.email, "INBOX", mail("Dagsorden", 12));
    g_dovecot->deliver(u.email, "INBOX", mail("Bliver", 13));
    g_dovecot->doveadm({"mailbox", "create", "-u", u.email, "M\xC3\xB8" "de & noter"});
    const int64_t account = add_account(u);
    run(account);
    const int64_t inbox = folder(account, "INBOX");
    const int64_t target = folder(account, "M&APg-de &- noter");
    ASSERT_NE(target, 0);
    std::vector<int64_t> ids;
    for (const char* s : {"Referat", "Dagsorden"})
        ids.push_back(query_int(fx.db(), std::string("SELECT id FROM messages WHERE subject = '") + s + "'"));
    auto moved = move_messages(fx.state(), ids, target);
    ASSERT_TRUE(moved.ok());
    ASSERT_EQ(moved.value().queued, 2u);
    ASSERT_EQ(subjects(inbox), std::vector<std::string>{"Bliver"});

    g_dovecot->doveadm({"mailbox", "delete", "-u", u.email, "M\xC3\xB8" "de & noter"});
    // The inbox alone (no folder list): the replay fails; for one move the fifth time.
    fx.exec("UPDATE message_ops SET attempts = 4 WHERE message_id = " + std::to_string(ids[0]));
    run(account, inbox);
    const std::vector<std::string> replayed = failed(account);
    ASSERT_EQ(replayed.size(), 1u);
    const std::string prefix = "Referat: kunne ikke flytte til M\xC3\xB8" "de & noter: ";
    EXPECT_EQ(replayed[0].substr(0, prefix.size()), prefix) << replayed[0];
    EXPECT_EQ(replayed[0].find("&APg-"), std::string::npos) << replayed[0];

    // The folder list shows the folder gone: both moves are decided, the messages are back.
    run(account);
    EXPECT_EQ(failed(account),
              (std::vector<std::string>{replayed[0], "Dagsorden: kunne ikke flytte til M\xC3\xB8" "de & noter: mappen "
                                                     "findes ikke længere på serveren"}));
    EXPECT_EQ(subjects(inbox), (std::vector<std::string>{"Bliver", "Dagsorden", "Referat"}));
    EXPECT_EQ(found(account, "Referat"), 1u);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM message_ops"), 0);
    EXPECT_EQ(on_server(u.email, "INBOX"), 3);
}

// A server whose folder list leaves out a folder it still has, run after run: the folder's mail
// stays for as long as SELECT finds it; a folder SELECT says does not exist goes at once.
TEST_F(VanishedFolders, AFolderLeftOutOfListsKeepsItsMailWhileItExists) {
    testsrv::FakeImap fake("list-left-out");
    const int64_t account = add_account(kUsers[3]);
    fx.exec("UPDATE accounts SET port = " + std::to_string(fake.port()) + " WHERE id = " + std::to_string(account));
    for (const char* name : {"Arbejde", "Findes ikke"})
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(account) + ", '" + name + "', 'other')");
    fx.exec("INSERT INTO messages (account_id, mailbox_id, uid, subject) SELECT account_id, id, 1, 'Post i ' || name "
            "FROM mailboxes WHERE name <> 'INBOX'");
    const int64_t kept = folder(account, "Arbejde");
    const int64_t gone = folder(account, "Findes ikke");
    for (int run_no = 1; run_no <= 3; ++run_no) {
        SCOPED_TRACE(run_no);
        run(account);
        EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(kept)), 1);
        EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(gone)), 0);
        EXPECT_EQ(query_int(fx.db(), "SELECT present FROM mailboxes WHERE id = " + std::to_string(kept)), 0);
    }
    const auto received = fake.received();
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const std::string& l) { return l.find(" SELECT \"Arbejde\"") != std::string::npos ||
                                                              l.find(" SELECT Arbejde") != std::string::npos; }),
              3)
        << "asked in every run";
}

// The account's Sent folder renamed on the server: the server's folder of role sent takes its
// place at the next folder list, and the next send saves its copy there.
TEST_F(VanishedFolders, AfterTheSentFolderWasRenamedTheNextSendSavesItsCopy) {
    const auto& u = kUsers[2];
    testsrv::SmtpOptions o;
    o.users = {{u.email, u.password}};
    testsrv::SmtpServer smtp(o);
    g_dovecot->deliver(u.email, "Sendt post", mail("Tidligere sendt", 21));
    const int64_t account = add_account(u, ", smtp_host, smtp_port, sent_mailbox",
                                        ", '" + smtp.host() + "', " + std::to_string(smtp.port()) + ", 'Sendt post'");
    run(account);
    ASSERT_EQ(query_text(fx.db(), "SELECT sent_mailbox FROM accounts"), "Sendt post");

    g_dovecot->doveadm({"mailbox", "rename", "-u", u.email, "Sendt post", "Sendt post 2025"});
    run(account);
    EXPECT_EQ(query_text(fx.db(), "SELECT sent_mailbox FROM accounts"), "Sent");

    const nlohmann::json args = {{"accountId", account}, {"to", "modtager@example.test"}, {"cc", ""}, {"bcc", ""},
                                 {"subject", "Efter navneskiftet"}, {"body", "Hej"}, {"inReplyTo", ""}, {"refs", ""},
                                 {"attachments", nlohmann::json::array()}};
    EXPECT_EQ(fx.value("send_message", args), nlohmann::json({{"saved_to_sent", true}}));
    EXPECT_EQ(smtp.messages().size(), 1u);
    const std::string copy = g_dovecot->doveadm({"fetch", "-u", u.email, "hdr.subject", "mailbox", "Sent", "all"});
    EXPECT_NE(copy.find("Efter navneskiftet"), std::string::npos) << copy;
}

}  // namespace
