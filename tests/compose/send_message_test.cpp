// Reading the attached files for a send: names, the size limit, and what is not a regular file.
#include "compose/send_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/error_model.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/scratch_dir.h"
#include "support/smtp_server.h"

using namespace lunaro;

namespace {

// Sets the length with ftruncate instead of writing data, so a file just under the limit takes
// almost no disk space and still reads back as zero bytes. It returns void because the ASSERT
// macros need that; a failed one leaves only this helper.
void sparse_file(const std::filesystem::path& p, off_t size) {
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

TEST(SendMessage, AttachmentNameIsTheLastComponent) {
    // A trailing slash or "/." is dropped before the last component is taken, so
    // "/home/anna/fil.txt/." gives "fil.txt". The root, a path ending in ".." and the empty path
    // leave no usable name and get the fallback. Each byte that is not valid UTF-8 becomes its own
    // U+FFFD: \xff\xfe turns into two of them, three bytes each.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/anna/rapport.pdf", "rapport.pdf"},
        {"rapport.pdf", "rapport.pdf"},
        {"/home/anna/mappe/", "mappe"},
        {"/home/anna/fil.txt/.", "fil.txt"},
        {"/", "vedhaeftning"},
        {"/home/anna/..", "vedhaeftning"},
        {"", "vedhaeftning"},
        {"/tmp/\xff\xfe.bin", "\xef\xbf\xbd\xef\xbf\xbd.bin"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(attachment_file_name(path), name) << path;
}

TEST(SendMessage, ReadsFilesWholeInOrder) {
    lunaro::testing::ScratchDir dir;
    std::ofstream(dir.path() / "a.txt", std::ios::binary) << "første\n";
    // The length 3 is given because the data begins with a NUL byte; built from the pointer alone,
    // the string would be empty. This way the test shows that reading does not stop at NUL.
    std::ofstream(dir.path() / "b.bin", std::ios::binary) << std::string("\0\x01\x02", 3);
    auto r = read_attachments({(dir.path() / "a.txt").string(), (dir.path() / "b.bin").string()});
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].name, "a.txt");
    EXPECT_EQ((*r)[0].data, "første\n");
    EXPECT_EQ((*r)[1].name, "b.bin");
    EXPECT_EQ((*r)[1].data, std::string("\0\x01\x02", 3));
}

TEST(SendMessage, LimitIsTheSumOfAllFiles) {
    lunaro::testing::ScratchDir dir;
    const auto big = dir.path() / "stor.bin", one = dir.path() / "en.bin", two = dir.path() / "to.bin";
    // The sizes sit on either side of the edge: (limit - 1) + 1 is exactly the limit and passes,
    // (limit - 1) + 2 is one byte above and fails. No single file exceeds the limit, so only the
    // running sum can trigger the error.
    sparse_file(big, kMaxAttachmentTotal - 1);
    sparse_file(one, 1);
    sparse_file(two, 2);
    const std::string missing = (dir.path() / "findes-ikke").string();

    auto exact = read_attachments({big.string(), one.string()});
    ASSERT_TRUE(exact.ok()) << error_chain_text(exact.error());
    EXPECT_EQ((*exact)[0].data.size() + (*exact)[1].data.size(), static_cast<size_t>(kMaxAttachmentTotal));

    // One byte more fails with the limit's text, and the file listed after it is never opened.
    auto over = read_attachments({big.string(), two.string(), missing});
    ASSERT_FALSE(over.ok());
    CommandError e = describe_error(over.error());
    // Opening the missing third path would have given a "kunne ikke læse" text and class Local, so
    // this text and class also show which check came first.
    EXPECT_EQ(e.detail, "vedhæftningerne fylder for meget — grænsen er 18 MB i alt");
    EXPECT_EQ(e.cls, ErrorClass::Unknown);
}

TEST(SendMessage, OnlyRegularFilesAreRead) {
    lunaro::testing::ScratchDir dir;
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would wait on
    // it without end.
    const std::string fifo = (dir.path() / "kø").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = dir.path().string();
    const std::string missing = (dir.path() / "væk.pdf").string();
    struct Case {
        std::string path, cause;
    };
    // The first two causes are the system's own error texts. The last two are for paths that exist
    // but are neither files nor folders; /dev/zero would never reach an end of file if it were
    // read.
    const Case cases[] = {
        {missing, "No such file or directory"},
        {folder, "Is a directory"},
        {fifo, "ikke en almindelig fil"},
        {"/dev/zero", "ikke en almindelig fil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto t0 = std::chrono::steady_clock::now();
        auto r = read_attachments({c.path});
        // Refusal has to come from the kind of file, not after waiting for data or reading up to
        // the size limit.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        ASSERT_FALSE(r.ok());
        CommandError e = describe_error(r.error());
        EXPECT_EQ(e.detail, "kunne ikke læse " + c.path + " — " + c.cause);
        EXPECT_EQ(e.cls, ErrorClass::Local);
    }
}

// Account id 1 matches the row each sending test inserts. The attachments value is spelled
// json::array() because an empty brace pair would not produce an array.
nlohmann::json send_args() {
    return {{"accountId", 1}, {"to", "bo@example.test"}, {"cc", ""}, {"bcc", "cai@example.test"}, {"subject", "Hej"},
            {"body", "Hej Bo"}, {"inReplyTo", ""}, {"refs", ""}, {"attachments", nlohmann::json::array()}};
}

TEST(SendMessage, MicrosoftAccountSendsAndSavesWithTokens) {
    const std::string user = "ms@example.test", token = "eyJ0eXAi.access-token";
    // A password entry too, so that doveadm can find the user; the send logs in with the token.
    testsrv::Dovecot dovecot({{user, "unused-password"}}, {{user, token}});
    testsrv::SmtpOptions o;
    // Password mechanisms are offered beside XOAUTH2, so the mechanism checked below is the
    // client's choice and not the only one available.
    o.auth = "PLAIN,LOGIN,XOAUTH2";
    o.tokens = {{user, token}};
    testsrv::SmtpServer smtp(o);
    lunaro::testing::AppFixture f;
    // Both servers must be running before this insert, since the row stores the ports they were
    // given. The cred_kind column marks the account as one that logs in with a token.
    f.exec("INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port, sent_mailbox, cred_kind) VALUES (1, '" + user +
           "', '127.0.0.1', " + std::to_string(dovecot.tls_port()) + ", '" + smtp.host() + "', " +
           std::to_string(smtp.port()) + ", 'Sent', 'oauth2')");
    // The token refresh itself belongs to the credential source; here it yields the access token.
    int loads = 0;
    f.state().load_credential = [&](const AccountInfo& a) -> Result<LoginCredential> {
        ++loads;
        return LoginCredential(OAuth2Credential{a.email, token});
    };
    EXPECT_EQ(f.value("send_message", send_args()), nlohmann::json({{"saved_to_sent", true}}));
    // One load has to serve both the SMTP login and the IMAP login that saves the copy.
    EXPECT_EQ(loads, 1);
    auto auth = smtp.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].at("mechanism"), "XOAUTH2");
    EXPECT_EQ(auth[0].at("token"), token);
    ASSERT_EQ(smtp.messages().size(), 1u);
    const std::string copy = dovecot.doveadm({"fetch", "-u", user, "text", "mailbox", "Sent", "all"});
    // The copy in Sent keeps the Bcc line, so the blind recipient can still be seen there.
    EXPECT_NE(copy.find("Bcc: cai@example.test"), std::string::npos) << copy;
}

// The Sent folder was renamed on the server before any synchronisation saw it: the copy is
// saved in the folder whose role is sent now; where there is none, the answer says the Sent
// folder is missing, in the form that says only the copy is missing.
TEST(SendMessage, ACopyForAMissingSentFolderGoesToTheFolderWhoseRoleIsSent) {
    const std::string user = "anna@example.test";
    testsrv::SmtpOptions o;
    o.users = {{user, "pw"}};
    // Shared by both cases, so its message count carries over from one to the next: 1 after the
    // first, 2 after the second. Changing the order of the cases changes the counts expected at
    // the end of the loop.
    testsrv::SmtpServer smtp(o);
    struct Case {
        std::string mode;
        bool saved;
        std::string sent_after;
    };
    for (const Case& c : {Case{"sent-renamed", true, "Sendt post"}, Case{"sent-gone", false, "Sent"}}) {
        SCOPED_TRACE(c.mode);
        testsrv::FakeImap imap(c.mode);
        lunaro::testing::AppFixture f;
        f.exec("INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port, sent_mailbox) VALUES (1, '" + user +
               "', '127.0.0.1', " + std::to_string(imap.port()) + ", '" + smtp.host() + "', " +
               std::to_string(smtp.port()) + ", 'Sent')");
        // The local table still holds the old name. No row for 'Sendt post' is inserted here, so
        // the later lookup by that name succeeds only if the send itself records the folder it
        // found.
        f.exec("INSERT INTO mailboxes (account_id, name, role) VALUES (1, 'INBOX', 'inbox'), (1, 'Sent', 'sent')");
        f.state().load_credential = [&](const AccountInfo& a) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{a.email, "pw"});
        };
        auto out = f.call("send_message", send_args());
        ASSERT_TRUE(out.reply.has_value());
        size_t appends = 0;
        // Adds one for each received line that appends to the renamed folder. The name is matched
        // with its quotes, so an attempt on the old "Sent" is not counted.
        for (const auto& line : imap.received()) appends += line.find(" APPEND \"Sendt post\"") != std::string::npos;
        if (c.saved) {
            ASSERT_TRUE(out.reply->ok) << out.reply->error.dump();
            EXPECT_EQ(out.reply->value, nlohmann::json({{"saved_to_sent", true}}));
            EXPECT_EQ(appends, 1u);
            // Expected there by the UID the server named: not announced as new mail later.
            EXPECT_EQ(lunaro::testing::query_int(f.db(), "SELECT COUNT(*) FROM expected_arrivals e JOIN mailboxes b ON "
                                                         "b.id = e.mailbox_id WHERE b.name = 'Sendt post' AND e.uid = 3"),
                      1);
        } else {
            // The command answers with an error although the message has gone out; the detail
            // therefore speaks only of the copy.
            ASSERT_FALSE(out.reply->ok);
            EXPECT_EQ(out.reply->error["detail"],
                      "kunne ikke gemme kopien i Sent — mappen til sendt post findes ikke på serveren");
            EXPECT_EQ(out.reply->error["class"], "mailbox_gone");
            EXPECT_EQ(appends, 0u);
        }
        EXPECT_EQ(smtp.messages().size(), c.saved ? 1u : 2u);  // delivered either way
        // The account's setting follows the rename when a folder with the sent role is found, and
        // keeps its old value when there is none.
        EXPECT_EQ(lunaro::testing::query_text(f.db(), "SELECT sent_mailbox FROM accounts WHERE id = 1"), c.sent_after);
    }
}

TEST(SendMessage, ACrashOfTheSendIsAnsweredOnce) {
    lunaro::testing::AppFixture f;
    f.exec("INSERT INTO accounts (id, email, host, port, smtp_host) VALUES (1, 'anna@example.test', '127.0.0.1', 1, 'x.test')");
    // The exception leaves through the credential callback, so it is thrown in the middle of the
    // command and not returned as an error Result.
    f.state().load_credential = [](const AccountInfo&) -> Result<LoginCredential> { throw std::runtime_error("boom"); };
    auto out = f.call("send_message", send_args());
    ASSERT_TRUE(out.reply.has_value());
    // The count guards against a second answer, for example one from the failing send and another
    // from whatever catches the exception.
    EXPECT_EQ(out.answers, 1);
    EXPECT_FALSE(out.reply->ok);
    EXPECT_EQ(out.reply->error["detail"], "afsendelsen brød sammen: boom");
    EXPECT_EQ(out.reply->error["class"], "local");
}

}  // namespace
