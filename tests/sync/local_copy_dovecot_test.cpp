// The local copy follows the server: what other clients removed or flagged \Deleted leaves the
// lists, and only new mail is announced. Whole runs against a private Dovecot.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "base/base64.h"
#include "reading/message_lists.h"
#include "reading/search.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"
#include "sync/account_sync.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using lunaro::testing::read_file;

namespace {

const std::vector<testsrv::MailUser> kUsers = {
    {"ida@example.test", "ida-pw"}, {"jon@example.test", "jon-pw"}, {"kim@example.test", "kim-pw"},
    {"lis@example.test", "lis-pw"}, {"max@example.test", "max-pw"}, {"nis@example.test", "nis-pw"},
    {"ole@example.test", "ole-pw"}, {"per@example.test", "per-pw"}, {"rut@example.test", "rut-pw"},
};

testsrv::Dovecot* g_dovecot = nullptr;

std::string mail(const std::string& subject, int n, bool attachment = false) {
    std::string m = "From: Afsender <afsender@example.test>\r\nTo: modtager@example.test\r\nSubject: " + subject +
                    "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\nMessage-ID: <lokal-" + std::to_string(n) +
                    "@example.test>\r\nMIME-Version: 1.0\r\n";
    if (!attachment) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\nHej " + subject + ".\r\n";
    return m +
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
           "Se bilaget " + subject + ".\r\n--b\r\nContent-Type: application/pdf; name=\"faktura.pdf\"\r\n"
           "Content-Disposition: attachment; filename=\"faktura.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
           "JVBERi0xLjQK\r\n--b--\r\n";
}

class LocalCopy : public ::testing::Test {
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
        host.notify = [this](const std::string& title, const std::string&, std::function<void()>) -> Status {
            std::lock_guard<std::mutex> l(m);
            notices.push_back(title);
            return {};
        };
        fx.app().set_host(std::move(host));
    }

    int64_t add_account(const testsrv::MailUser& u) {
        fx.exec("INSERT INTO accounts (email, host, port) VALUES ('" + u.email + "', '127.0.0.1', " +
                std::to_string(g_dovecot->tls_port()) + ")");
        const int64_t id = fx.db().last_insert_rowid();
        fx.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(id) + ", 'INBOX', 'inbox')");
        return id;
    }
    int64_t inbox(int64_t account) {
        return query_int(fx.db(), "SELECT id FROM mailboxes WHERE account_id = " + std::to_string(account) +
                                      " AND name = 'INBOX'");
    }
    SyncResult run(int64_t account, std::optional<int64_t> folder = std::nullopt) {
        SyncRunEnv env = default_sync_run_env();
        env.pause = [](std::chrono::seconds) {};
        auto r = perform_sync(fx.app(), account, folder, false, env);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
        return r.ok() ? r.value() : SyncResult{};
    }
    // Client lines that contain `needle`, over every session so far.
    size_t sent_lines(const std::string& needle) {
        size_t n = 0;
        for (const auto& rec : g_dovecot->session_records())
            for (const auto& line : testsrv::Dovecot::session_lines(rec))
                if (line.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::vector<uint32_t> listed(int64_t mailbox) {
        auto rows = list_messages(fx.state(), mailbox, 100, 0);
        EXPECT_TRUE(rows.ok());
        std::vector<uint32_t> uids;
        if (rows.ok())
            for (const auto& r : *rows) uids.push_back(r.uid);
        std::sort(uids.begin(), uids.end());
        return uids;
    }
    size_t found(int64_t account, const std::string& words) {
        auto hits = search_messages(fx.state(), {account}, words, 50);
        EXPECT_TRUE(hits.ok());
        return hits.ok() ? hits->size() : 0;
    }
    std::vector<std::string> taken_notices() {
        std::lock_guard<std::mutex> l(m);
        auto out = notices;
        notices.clear();
        return out;
    }

    AppFixture fx;
    std::mutex m;
    std::vector<std::string> notices;
};

TEST_F(LocalCopy, MessagesRemovedOnTheServerLeaveTheLocalCopyAtTheNextRun) {
    const auto& u = kUsers[0];
    for (int i = 1; i <= 4; ++i) g_dovecot->deliver(u.email, "INBOX", mail("Besked" + std::to_string(i), i, i == 2));
    const int64_t account = add_account(u);
    const int64_t box = inbox(account);
    run(account);
    ASSERT_EQ(listed(box), (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM attachments"), 1);

    // Counts equal: no question about the stored range at all.
    run(account);
    EXPECT_EQ(sent_lines("UID SEARCH UID 1:4"), 0u);

    // Another client expunges the mail with the attachment: gone here, with its attachment and its
    // search entry, after one search of the stored range.
    g_dovecot->doveadm({"expunge", "-u", u.email, "mailbox", "INBOX", "uid", "2"});
    run(account);
    EXPECT_EQ(sent_lines("UID SEARCH UID 1:4"), 1u);
    EXPECT_EQ(listed(box), (std::vector<uint32_t>{1, 3, 4}));
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE uid = 2"), 0);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM attachments"), 0);
    EXPECT_EQ(found(account, "Besked2"), 0u);
    EXPECT_EQ(found(account, "Besked3"), 1u);

    // A message whose queued operation still waits (given up after five failures) stays: its
    // operation decides.
    const int64_t third = query_int(fx.db(), "SELECT id FROM messages WHERE uid = 3");
    fx.exec("INSERT INTO message_ops (message_id, op, attempts) VALUES (" + std::to_string(third) + ", 'purge', 5)");
    g_dovecot->doveadm({"expunge", "-u", u.email, "mailbox", "INBOX", "uid", "3:4"});
    run(account);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE uid = 3"), 1);
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages WHERE uid = 4"), 0);
    EXPECT_EQ(listed(box), (std::vector<uint32_t>{1}));
}

// A move or purge on a server that cannot expunge leaves the message flagged \Deleted: it is
// shown nowhere, and shows again when the flag is taken away.
TEST_F(LocalCopy, MessagesFlaggedDeletedOnTheServerAreShownNowhere) {
    const auto& u = kUsers[1];
    for (int i = 1; i <= 3; ++i) g_dovecot->deliver(u.email, "INBOX", mail("Flag" + std::to_string(i), 10 + i));
    const int64_t account = add_account(u);
    const int64_t box = inbox(account);
    run(account);
    ASSERT_EQ(listed(box), (std::vector<uint32_t>{1, 2, 3}));

    g_dovecot->doveadm({"flags", "add", "-u", u.email, "\\Deleted", "mailbox", "INBOX", "uid", "2"});
    run(account);
    EXPECT_EQ(listed(box), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(found(account, "Flag2"), 0u);
    auto threads = query_threads(fx.state(), {box}, 50, 0, true);
    ASSERT_TRUE(threads.ok());
    size_t shown = 0;
    for (const auto& t : *threads) shown += t.messages.size();
    EXPECT_EQ(shown, 2u);

    g_dovecot->doveadm({"flags", "remove", "-u", u.email, "\\Deleted", "mailbox", "INBOX", "uid", "2"});
    run(account);
    EXPECT_EQ(listed(box), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(found(account, "Flag2"), 1u);
}

// Only mail above the folder's last UID at the run's start is announced; history never is.
TEST_F(LocalCopy, OnlyNewMailIsAnnounced) {
    const auto& u = kUsers[2];
    const int64_t account = add_account(u);
    // An empty inbox, synchronised: its first mail ever is announced.
    run(account);
    EXPECT_TRUE(taken_notices().empty());
    g_dovecot->deliver(u.email, "INBOX", mail("Den allerførste", 100));
    SyncResult first = run(account);
    EXPECT_EQ(first.new_subjects, std::vector<std::string>{"Den allerførste"});
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Ny mail"});

    // An inbox of 600: the first run fills the newest 500, the backfill of the other 100 is no
    // new mail at all.
    const auto& v = kUsers[3];
    for (int i = 1; i <= 600; ++i) g_dovecot->deliver(v.email, "INBOX", mail("Gammel" + std::to_string(i), 1000 + i));
    const int64_t other = add_account(v);
    SyncResult initial = run(other);  // an account's first run: all it finds was there before
    EXPECT_EQ(initial.stored, 500u);
    EXPECT_TRUE(initial.new_subjects.empty());
    SyncResult backfill = run(other);
    EXPECT_EQ(backfill.stored, 100u);
    EXPECT_TRUE(backfill.new_subjects.empty());
    EXPECT_TRUE(taken_notices().empty());

    g_dovecot->deliver(v.email, "INBOX", mail("Helt ny", 5000));
    SyncResult later = run(other);
    EXPECT_EQ(later.stored, 1u);
    EXPECT_EQ(later.new_subjects, std::vector<std::string>{"Helt ny"});
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Ny mail til " + v.email});
}

// A message the user moved from the archive back into the inbox arrives there as a copy with a
// new UID: that is no new mail.
TEST_F(LocalCopy, AMovedMessageArrivingInTheInboxIsNotAnnounced) {
    const auto& u = kUsers[4];
    g_dovecot->deliver(u.email, "INBOX", mail("Indbakken", 200));
    g_dovecot->deliver(u.email, "Archive", mail("Arkiveret", 201));
    const int64_t account = add_account(u);
    run(account);  // the inbox, and the folder list
    const int64_t archive = query_int(fx.db(), "SELECT id FROM mailboxes WHERE name = 'Archive'");
    fx.exec("UPDATE mailboxes SET sync_wanted = 1 WHERE id = " + std::to_string(archive));
    run(account);
    ASSERT_EQ(listed(archive), std::vector<uint32_t>{1});
    taken_notices();

    const int64_t moved = query_int(fx.db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(archive));
    fx.exec("INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (" + std::to_string(moved) +
            ", 'move', " + std::to_string(inbox(account)) + ")");
    run(account);  // the inbox first (nothing yet), then the archive replays the move
    SyncResult arrived = run(account);
    EXPECT_EQ(arrived.stored, 1u);
    EXPECT_TRUE(arrived.new_subjects.empty());
    EXPECT_EQ(listed(inbox(account)), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(taken_notices().empty());
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM expected_arrivals"), 0);

    // Mail that really is new still is.
    g_dovecot->deliver(u.email, "INBOX", mail("Ny igen", 202));
    SyncResult later = run(account);
    EXPECT_EQ(later.new_subjects, std::vector<std::string>{"Ny igen"});
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"Ny mail"});
}

// A folder looked at for the first time holds no new mail: a newly opened folder and a folder
// renamed on the server (which comes back as a folder never synchronised) announce nothing,
// and mail arriving in it afterwards is new.
TEST_F(LocalCopy, AFolderSeenForTheFirstTimeAnnouncesNothing) {
    const auto& u = kUsers[6];
    g_dovecot->deliver(u.email, "Archive", mail("Gammel sag", 300));
    g_dovecot->deliver(u.email, "Archive", mail("Endnu en gammel", 301));
    const int64_t account = add_account(u);
    run(account);  // the inbox and the folder list
    const int64_t archive = query_int(fx.db(), "SELECT id FROM mailboxes WHERE name = 'Archive'");

    SyncResult opened = run(account, archive);
    EXPECT_EQ(opened.stored, 2u);
    EXPECT_TRUE(opened.new_subjects.empty());

    g_dovecot->doveadm({"mailbox", "rename", "-u", u.email, "Archive", "Gamle sager"});
    std::vector<std::string> announced = run(account).new_subjects;  // the new name is listed
    const int64_t renamed = query_int(fx.db(), "SELECT id FROM mailboxes WHERE name = 'Gamle sager'");
    for (const auto& s : run(account, renamed).new_subjects) announced.push_back(s);
    ASSERT_EQ(listed(renamed), (std::vector<uint32_t>{1, 2}));
    EXPECT_TRUE(announced.empty());
    EXPECT_TRUE(taken_notices().empty());

    g_dovecot->deliver(u.email, "Gamle sager", mail("Ny sag", 302));
    SyncResult later = run(account, renamed);
    EXPECT_EQ(later.new_subjects, std::vector<std::string>{"Ny sag"});
}

// What the user did is no new mail: a moved message without a Message-ID (matched by the UID
// the server gave the copy) and the Sent copy of a sent mail (by the UID of its APPEND).
TEST_F(LocalCopy, OwnMovesAndSentCopiesAreNotNewMail) {
    const auto& u = kUsers[7];
    testsrv::SmtpOptions smtp_options;
    smtp_options.users = {{u.email, u.password}};
    testsrv::SmtpServer smtp(smtp_options);
    std::string without_id = mail("Uden id", 400);
    without_id.erase(without_id.find("Message-ID:"), without_id.find("MIME-Version:") - without_id.find("Message-ID:"));
    g_dovecot->deliver(u.email, "INBOX", without_id);
    const int64_t account = add_account(u);
    fx.exec("UPDATE accounts SET smtp_host = '" + smtp.host() + "', smtp_port = " + std::to_string(smtp.port()) +
            ", sent_mailbox = 'Sent' WHERE id = " + std::to_string(account));
    run(account);
    const int64_t archive = query_int(fx.db(), "SELECT id FROM mailboxes WHERE name = 'Archive'");
    const int64_t sent = query_int(fx.db(), "SELECT id FROM mailboxes WHERE name = 'Sent'");
    run(account, archive);
    run(account, sent);

    const int64_t moved = query_int(fx.db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(inbox(account)));
    fx.exec("INSERT INTO message_ops (message_id, op, target_mailbox_id) VALUES (" + std::to_string(moved) +
            ", 'archive', " + std::to_string(archive) + ")");
    run(account, inbox(account));
    SyncResult arrived = run(account, archive);
    EXPECT_EQ(arrived.stored, 1u);
    EXPECT_TRUE(arrived.new_subjects.empty());

    const nlohmann::json args = {{"accountId", account}, {"to", "bo@example.test"}, {"cc", ""}, {"bcc", ""},
                                 {"subject", "Mit eget"}, {"body", "Hej"}, {"inReplyTo", ""}, {"refs", ""},
                                 {"attachments", nlohmann::json::array()}};
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fx.value("send_message", args), nlohmann::json({{"saved_to_sent", true}}));
    SyncResult copies = run(account, sent);
    EXPECT_EQ(copies.stored, 2u);
    EXPECT_TRUE(copies.new_subjects.empty());
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM expected_arrivals"), 0);

    // Another client's copy into the same folder is new.
    g_dovecot->deliver(u.email, "Archive", without_id);
    EXPECT_EQ(run(account, archive).new_subjects, std::vector<std::string>{"Uden id"});
}

// A worker's connection is cut in the first attempt; the retry finishes. The result and the
// notification count what both attempts stored.
TEST_F(LocalCopy, AFolderRetriedAfterACutCountsEverythingItsAttemptsStored) {
    const auto& u = kUsers[5];
    const int64_t account = add_account(u);
    run(account);  // the empty inbox, synchronised once
    for (int i = 1; i <= 400; ++i) g_dovecot->deliver(u.email, "INBOX", mail("Sag" + std::to_string(i), 3000 + i));
    // Connection 1 is the folder's own session, 2 to 5 its workers: the first worker is cut in
    // its first chunk, the others store theirs; the retry's connections are not cut.
    testsrv::CutProxy proxy(g_dovecot->tls_port(), 3000, 2);
    fx.exec("UPDATE accounts SET port = " + std::to_string(proxy.port()) + " WHERE id = " + std::to_string(account));
    SyncResult r = run(account, inbox(account));
    EXPECT_EQ(query_int(fx.db(), "SELECT COUNT(*) FROM messages"), 400);
    EXPECT_EQ(r.stored, 400u);
    EXPECT_EQ(r.new_subjects.size(), 400u);
    EXPECT_EQ(taken_notices(), std::vector<std::string>{"400 nye mails"});
}

// Mail as other programs write it, delivered by Dovecot and read back through the commands: what
// the reader sees as text, sender and date, and every attachment listed, cached and saved byte
// for byte.
TEST_F(LocalCopy, MailAsOthersWriteItReadsBackWhole) {
    const auto& u = kUsers[8];
    std::string pdf = "%PDF-1.4\n";
    for (int i = 0; i < 301; ++i) pdf += static_cast<char>((i * 53) & 0xFF);  // 310 bytes: the last group is short
    const std::string b64 = base64_encode(pdf);
    ASSERT_EQ(b64.back(), '=');
    const std::string unpadded = b64.substr(0, b64.find('='));
    auto lines = [](const std::string& text) {
        std::string out;
        for (std::size_t i = 0; i < text.size(); i += 76) out += text.substr(i, 76) + "\r\n";
        return out;
    };
    const std::string enclosed = "From: Ann <ann@example.test>\r\nSubject: En indlejret besked\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\n\r\nHer er den indlejrede tekst.\r\n";
    using Files = std::vector<std::pair<std::string, std::string>>;  // file name, content (none: not compared)
    struct Row {
        std::string subject;
        std::string content;  // the MIME header fields and the body
        std::string text;     // what the message's text holds
        Files files;
        std::string from = "Afsender <afsender@example.test>";
        std::string date = "Mon, 7 Dec 2026 10:00:00 +0100";
        std::string sender = "Afsender";
        std::optional<int64_t> secs = 1796634000;
    };
    const std::vector<Row> rows = {
        {"Kun en PDF",
         "Content-Type: application/pdf; name=\"faktura.pdf\"\r\nContent-Disposition: attachment; filename=\"faktura.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + lines(b64),
         "", {{"faktura.pdf", pdf}}},
        {"Tom type", "Content-Type: text; charset=us-ascii\r\n\r\nTeksten under en type uden undertype.\r\n",
         "Teksten under en type uden undertype.", {}},
        {"Ulaeselig type", "Content-Type: <html>\r\n\r\nTeksten under en ulaeselig type.\r\n", "Teksten under en ulaeselig type.", {}},
        {"Indlejret", "Content-Type: message/rfc822\r\n\r\n" + enclosed, "Her er den indlejrede tekst.",
         {{"En indlejret besked.eml", enclosed}}},
        {"Indlejret i dele",
         "Content-Type: message/rfc822\r\n\r\nSubject: Dele\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"i\"\r\n\r\n"
         "--i\r\nContent-Type: text/plain\r\n\r\nDen indre tekst.\r\n--i\r\nContent-Type: application/pdf; name=\"indre.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" + lines(b64) + "--i--\r\n",
         "Den indre tekst.", {{"Dele.eml", ""}}},
        {"Fyld", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFydF0=\r\n", "[Removed part]", {}},
        {"Uden fyld", "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFydF0\r\n", "[Removed part]", {}},
        {"Fil uden fyld",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nSe filen.\r\n"
         "--b\r\nContent-Type: application/octet-stream; name=\"uden-fyld.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             lines(unpadded) + "--b--\r\n",
         "Se filen.", {{"uden-fyld.bin", pdf}}},
        {"Navne",
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nTre navne.\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=x-ukendt''abc.txt\r\n\r\na\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=utf-8''K%F8b.txt\r\n\r\nb\r\n"
         "--b\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*0*=%C3%A6ble;\r\n"
         " filename*1*=.txt\r\n\r\nc\r\n--b--\r\n",
         "Tre navne.", {{"abc.txt", "a"}, {"K\uFFFDb.txt", "b"}, {"\u00E6ble.txt", "c"}}},
        {"Retur", "Content-Type: text/plain\r\n\r\nBeskeden kunne ikke afleveres.\r\n", "Beskeden kunne ikke afleveres.", {},
         "Mail Delivery System <>", "Mon, 7 Dec 2026 10:00:00 +0100", "Mail Delivery System"},
        {"Gammel", "Content-Type: text/plain\r\n\r\nFra et gammelt arkiv.\r\n", "Fra et gammelt arkiv.", {},
         "Afsender <afsender@example.test>", "Mon, 2 Apr 101 04:20:10 CST", "Afsender", 986206810},
    };
    int n = 0;
    for (const Row& r : rows)
        g_dovecot->deliver(u.email, "INBOX",
                           "From: " + r.from + "\r\nTo: " + u.email + "\r\nSubject: " + r.subject + "\r\nDate: " + r.date +
                               "\r\nMessage-ID: <andres-" + std::to_string(++n) + "@example.test>\r\nMIME-Version: 1.0\r\n" +
                               r.content);
    const int64_t account = add_account(u);
    run(account);

    for (const Row& r : rows) {
        SCOPED_TRACE(r.subject);
        const int64_t id = query_int(fx.db(), "SELECT id FROM messages WHERE account_id = " + std::to_string(account) +
                                                  " AND subject = '" + r.subject + "'");
        nlohmann::ordered_json m = fx.value("get_message", {{"id", id}});
        const std::string body = m["body"].get<std::string>();
        if (r.text.empty()) EXPECT_EQ(body, "");
        else EXPECT_NE(body.find(r.text), std::string::npos) << body;
        EXPECT_EQ(body.find("Subject:"), std::string::npos) << "an enclosed header is no text: " << body;
        EXPECT_EQ(m["sender_name"], r.sender);
        EXPECT_EQ(m["date"], r.secs ? nlohmann::ordered_json(*r.secs) : nlohmann::ordered_json(nullptr));
        EXPECT_EQ(m["has_attachments"], !r.files.empty());

        nlohmann::ordered_json list = fx.value("list_attachments", {{"messageId", id}});
        EXPECT_EQ(list.size(), r.files.size()) << list.dump();
        if (list.size() != r.files.size()) continue;
        for (std::size_t i = 0; i < r.files.size(); ++i) {
            const auto& [name, content] = r.files[i];
            EXPECT_EQ(list[i]["filename"], name);
            const int64_t attachment = list[i]["id"].get<int64_t>();
            nlohmann::ordered_json cached = fx.value("cache_attachment", {{"attachmentId", attachment}});
            const std::string bytes = read_file(cached["path"].get<std::string>());
            if (content.empty()) {
                // The enclosed message as sent, its header first.
                EXPECT_EQ(bytes.rfind("Subject: Dele\r\n", 0), 0u) << bytes.substr(0, 60);
                continue;
            }
            EXPECT_TRUE(bytes == content) << name << ": cached " << bytes.size() << " bytes, sent " << content.size();
            const std::string dest = (fx.dir() / ("gemt-" + std::to_string(attachment))).string();
            fx.state().picked_paths.remember(PickKind::Write, dest);  // as the save dialog answered
            EXPECT_EQ(fx.value("save_attachment", {{"attachmentId", attachment}, {"destination", dest}}), content.size());
            EXPECT_TRUE(read_file(dest) == content) << name << ": saved bytes differ";
        }
    }
    EXPECT_EQ(query_text(fx.db(), "SELECT body FROM messages WHERE subject = 'Fyld'"),
              query_text(fx.db(), "SELECT body FROM messages WHERE subject = 'Uden fyld'"));
}

}  // namespace
