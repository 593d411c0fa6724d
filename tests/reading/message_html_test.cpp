// The reader's HTML commands through the dispatcher: the stored HTML sanitised, and the on-demand
// fetch from a real Dovecot with its stored row, its commands per message shape and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/command_fixture.h"
#include "support/imap_servers.h"

namespace lunaro {
namespace {

using testsrv::Dovecot;

// The same pair builds the server, fills the accounts row in SetUp and is handed out by the
// credential callback. All three must agree, or the login fails before any command under test is
// sent.
const std::string kUser = "reader@example.test";
const std::string kPassword = "reader-secret";

// One server for the whole test program, built at the first call and kept until exit. Mail
// therefore outlives the test that delivered it, which is why SetUp gives each test a folder of
// its own.
Dovecot& dovecot() {
    static Dovecot d({{kUser, kPassword}});
    return d;
}

// `headers` must end its own last line with CRLF: the CRLF added after it is the empty line that
// divides headers from body.
std::string message(const std::string& headers, const std::string& body) {
    return "From: a@example.test\r\nTo: reader@example.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n" + headers + "\r\n" + body;
}

// The HTML is the second part, so a fetch must ask for part 2. The CRLF before the closing
// boundary belongs to the boundary, so the stored HTML ends at the img tag. The onclick and the
// cid image give the sanitiser something to take out.
const std::string kAlternative = message(
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n",
    "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
    "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p onclick=\"x()\">Hej</p><img src=\"cid:logo\">\r\n--b--\r\n");

class MessageHtml : public ::testing::Test {
protected:
    void SetUp() override {
        // Folder names run R1, R2 and so on and are not reused within a run, so the UIDs of a new
        // folder start again at 1 although the server is shared.
        folder_ = "R" + std::to_string(++counter_);
        f_.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, '" + kUser + "', '127.0.0.1', " +
                std::to_string(dovecot().tls_port()) + ")");
        f_.exec("INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, '" + folder_ + "')");
        f_.state().load_credential = [this](const AccountInfo&) -> Result<LoginCredential> {
            // The hook runs when the command asks for the password: the row has been read by then,
            // but the login has not happened. A test can thus change the database in the middle of
            // a fetch.
            if (during_fetch_) during_fetch_();
            return LoginCredential(PasswordCredential{kUser, kPassword});
        };
    }
    // Delivers the message (UIDs count from 1 per folder) and stores its row with that UID.
    void add(std::int64_t id, std::uint32_t uid, const std::string& m) {
        // The server hands out the UID and nothing here asks for it. The caller must pass the
        // number the delivery will get: 1 for the first message in the folder, 2 for the next.
        dovecot().deliver(kUser, folder_, m);
        f_.exec("INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (" + std::to_string(id) + ", 1, 1, " +
                std::to_string(uid) + ")");
    }
    // The commands of the one session whose record is not among `before`, once it has ended,
    // without their tags. (Record names sort by second and process id, not strictly by start.)
    std::vector<std::string> session_after(const std::vector<std::filesystem::path>& before) {
        // The server may finish its record after the command has been answered, so the records are
        // read again every 10 ms, for about ten seconds in all.
        for (int i = 0; i < 1000; ++i) {
            for (const auto& record : dovecot().session_records()) {
                if (std::find(before.begin(), before.end(), record) != before.end()) continue;
                auto lines = Dovecot::session_lines(record);
                // A record that does not end in LOGOUT belongs to a session still under way. It is
                // passed over and read afresh in the next round.
                if (!lines.empty() && lines.back().find(" LOGOUT") != std::string::npos) {
                    std::vector<std::string> out;
                    // The tag ends at the first space. A line without a space is kept whole,
                    // because npos + 1 wraps to 0.
                    for (const auto& l : lines) out.push_back(l.substr(l.find(' ') + 1));
                    return out;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Running out of time gives an empty list, which matches no expectation, so the calling
        // test fails instead of hanging.
        return {};
    }
    // Reads the column directly, past the commands, and so shows the text before sanitising.
    std::string stored_html(std::int64_t id) { return testing::query_text(f_.db(), "SELECT body_html FROM messages WHERE id = " + std::to_string(id)); }
    // The flag is 1 even when the fetch found no HTML. It tells an empty body_html that was looked
    // up from one that was not.
    std::int64_t html_fetched(std::int64_t id) { return testing::query_int(f_.db(), "SELECT html_fetched FROM messages WHERE id = " + std::to_string(id)); }

    // Static because googletest builds a new fixture object for every test; an ordinary member
    // would start over and give each test the folder R1.
    static inline int counter_ = 0;
    testing::AppFixture f_;
    std::string folder_;
    // Empty unless a test sets it. The callback checks it first, since calling an empty
    // std::function throws.
    std::function<void()> during_fetch_;
};

TEST_F(MessageHtml, StoredHtmlIsSanitisedOnEveryCall) {
    // These rows are written directly with nothing delivered: message_html answers from the
    // database alone.
    f_.exec("INSERT INTO messages (id, account_id, mailbox_id, uid, body_html) VALUES "
            "(1, 1, 1, 1, '<p onclick=\"x()\">a</p><script>b</script><img src=\"cid:c\"><img src=\"cid:d\">'), (2, 1, 1, 2, '')");
    nlohmann::ordered_json v = f_.value("message_html", {{"id", 1}});
    // Comparing the dumped text also fixes the order of the keys. Both img tags stay without their
    // src, and each counts as one hidden image.
    EXPECT_EQ(v.dump(), R"({"html":"<p>a</p><img><img>","hidden_images":2})");
    EXPECT_EQ(f_.value("message_html", {{"id", 2}}).dump(), R"({"html":"","hidden_images":0})");
    // The stored text stays as the sender wrote it.
    EXPECT_EQ(stored_html(1), "<p onclick=\"x()\">a</p><script>b</script><img src=\"cid:c\"><img src=\"cid:d\">");
}

TEST_F(MessageHtml, AMissingMessageIsALocalError) {
    for (const char* cmd : {"message_html", "fetch_message_html"}) {
        nlohmann::ordered_json e = f_.error(cmd, {{"id", 404}});
        EXPECT_EQ(e["detail"], "beskeden findes ikke længere") << cmd;
        EXPECT_EQ(e["class"], "local") << cmd;
    }
}

TEST_F(MessageHtml, FetchStoresTheSendersHtmlAndAnswersItSanitised) {
    add(1, 1, kAlternative);
    // Must be taken before the command: session_after takes the first finished record outside this
    // list as the session of the call.
    auto before = dovecot().session_records();
    nlohmann::ordered_json v = f_.value("fetch_message_html", {{"id", 1}});
    EXPECT_EQ(v.dump(), R"({"html":"<p>Hej</p><img>","hidden_images":1})");
    EXPECT_EQ(stored_html(1), "<p onclick=\"x()\">Hej</p><img src=\"cid:logo\">");
    EXPECT_EQ(html_fetched(1), 1);
    // The structure names the HTML as part 2, so only that part is downloaded. PEEK leaves the
    // message unread on the server.
    std::vector<std::string> expected = {"SELECT \"" + folder_ + "\"", "UID FETCH 1 (UID BODYSTRUCTURE)",
                                         "UID FETCH 1 (UID BODY.PEEK[2])", "LOGOUT"};
    EXPECT_EQ(session_after(before), expected);
    // Later openings take the stored copy.
    EXPECT_EQ(f_.value("message_html", {{"id", 1}}), v);
}

TEST_F(MessageHtml, CommandsPerMessageShape) {
    struct Shape {
        const char* name;
        std::string message;
        std::string html;
        std::string stored;
        std::size_t fetches;
    };
    // The last number is how many UID FETCH commands the shape costs. With HTML there are two, the
    // structure and the part; without HTML the structure alone settles it. Plain text takes three,
    // and its row stores HTML made from the text: "a < b" is escaped and its line end becomes a
    // br. Sanitising then drops the html and body wrapper.
    const std::vector<Shape> shapes = {
        {"multipart with HTML", kAlternative, "<p>Hej</p><img>", "<p onclick=\"x()\">Hej</p><img src=\"cid:logo\">", 2},
        {"multipart without HTML",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n", "--b\r\nContent-Type: text/plain\r\n\r\nkun tekst\r\n--b--\r\n"),
         "", "", 1},
        {"single plain-text part", message("Content-Type: text/plain; charset=utf-8\r\n", "a < b\r\n"),
         "a &lt; b<br>", "<html><body>a &lt; b<br/></body></html>", 3},
    };
    std::int64_t id = 0;
    for (const Shape& s : shapes) {
        ++id;
        // The id doubles as the UID: the shapes go into one folder in order, so they get 1, 2 and
        // 3.
        add(id, static_cast<std::uint32_t>(id), s.message);
        auto before = dovecot().session_records();
        nlohmann::ordered_json v = f_.value("fetch_message_html", {{"id", id}});
        EXPECT_EQ(v["html"], s.html) << s.name;
        EXPECT_EQ(stored_html(id), s.stored) << s.name;
        EXPECT_EQ(html_fetched(id), 1) << s.name;
        std::vector<std::string> commands = session_after(before);
        std::size_t fetches = 0;
        // rfind from position 0 is a prefix test, and the bool adds 0 or 1. The total checked
        // below leaves no room for other commands: two fetches must make four lines.
        for (const auto& c : commands) fetches += c.rfind("UID FETCH ", 0) == 0;
        EXPECT_EQ(fetches, s.fetches) << s.name << ": " << ::testing::PrintToString(commands);
        EXPECT_EQ(commands.size(), s.fetches + 2) << s.name << ": SELECT, the fetches, LOGOUT";
    }
}

TEST_F(MessageHtml, AMessageDeletedOnTheServerIsGoneAndNothingIsStored) {
    add(1, 1, kAlternative);
    // Expunging after add leaves a row whose UID the server no longer has, while the folder itself
    // still exists.
    dovecot().doveadm({"expunge", "-u", kUser, "mailbox", folder_, "all"});
    nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
    // The answer says the message was deleted on the server, never to synchronise again, and
    // the local row goes too.
    EXPECT_EQ(e["detail"], "beskeden er slettet på serveren");
    EXPECT_EQ(e["class"], "mailbox_gone");
    EXPECT_NE(e["action"].get<std::string>().find("slettet på serveren"), std::string::npos) << e.dump();
    // The failed fetch removes the row itself; no synchronisation runs in between.
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM messages WHERE id = 1"), 0);
    // Every later call on the message answers as the first did.
    for (const char* command : {"fetch_message_html", "message_html"}) EXPECT_EQ(f_.error(command, {{"id", 1}}), e) << command;
    // Another message that was never there is no message deleted on the server.
    EXPECT_EQ(f_.error("message_html", {{"id", 77}})["detail"], "beskeden findes ikke længere");
}

// The folder deleted and made anew on the server under the same name: its UID 1 is another
// message, whose HTML must not be written into the old row.
TEST_F(MessageHtml, AFolderMadeAnewGivesTheOldRowNothing) {
    add(1, 1, kAlternative);
    // The flow format prints key=value, so the number follows the equals sign. stoll below stops
    // at the line end after it and throws if no number is there.
    const std::string status = dovecot().doveadm({"-f", "flow", "mailbox", "status", "-u", kUser, "uidvalidity", folder_});
    const std::string validity = status.substr(status.find('=') + 1);
    f_.exec("UPDATE mailboxes SET uidvalidity = " + std::to_string(std::stoll(validity)) + " WHERE id = 1");
    // The delivery makes the folder anew, and its first message takes UID 1 again with the same
    // content. Only the uidvalidity saved in the row can tell the two apart.
    dovecot().doveadm({"mailbox", "delete", "-u", kUser, folder_});
    dovecot().deliver(kUser, folder_, kAlternative);
    nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
    // The detail is that of a missing message, not the one for a message deleted on the server:
    // nothing is known about the old message's fate.
    EXPECT_EQ(e["detail"], "beskeden findes ikke længere");
    EXPECT_EQ(stored_html(1), "");
    EXPECT_EQ(html_fetched(1), 0);
}

// A message deleted on the server whose queued operation still waits keeps its row: the
// operation's outcome decides.
TEST_F(MessageHtml, AGoneMessageWithAWaitingOperationKeepsItsRow) {
    add(1, 1, kAlternative);
    // This waiting row is the only difference from the deletion test above, where the message row
    // goes. The answer to the user is the same in both.
    f_.exec("INSERT INTO message_ops (message_id, op, attempts) VALUES (1, 'purge', 5)");
    dovecot().doveadm({"expunge", "-u", kUser, "mailbox", folder_, "all"});
    nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
    EXPECT_EQ(e["detail"], "beskeden er slettet på serveren");
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM messages WHERE id = 1"), 1);
    EXPECT_EQ(html_fetched(1), 0);
}

TEST_F(MessageHtml, AFolderTheServerRefusesNamesTheFolder) {
    // This folder exists only in the database, so the server refuses the SELECT before any message
    // is asked for.
    f_.exec("INSERT INTO mailboxes (id, account_id, name) VALUES (2, 1, 'Findes Ikke')");
    f_.exec("INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 2, 1)");
    nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
    // Only the start is compared; the text after the dash is left open.
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke vælge postkassen Findes Ikke — ", 0), 0u) << e.dump();
    EXPECT_EQ(html_fetched(1), 0);
}

TEST_F(MessageHtml, ARowReusedDuringTheFetchIsNotOverwritten) {
    add(1, 1, kAlternative);
    // While the fetch is on the network the row comes to stand for another message.
    during_fetch_ = [&] { f_.exec("UPDATE messages SET uid = 77 WHERE id = 1"); };
    // The answer is still the HTML of UID 1, the message that was asked for. The row now says UID
    // 77, so neither the HTML nor the flag may be written to it.
    nlohmann::ordered_json v = f_.value("fetch_message_html", {{"id", 1}});
    EXPECT_EQ(v["html"], "<p>Hej</p><img>");
    EXPECT_EQ(stored_html(1), "");
    EXPECT_EQ(html_fetched(1), 0);
}

TEST_F(MessageHtml, AMessageDeletedLocallyDuringTheFetchStillGetsItsAnswer) {
    add(1, 1, kAlternative);
    during_fetch_ = [&] { f_.exec("DELETE FROM messages WHERE id = 1"); };
    nlohmann::ordered_json v = f_.value("fetch_message_html", {{"id", 1}});
    EXPECT_EQ(v["html"], "<p>Hej</p><img>");
    // A count of 0 also shows that storing does not put the deleted row back.
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(MessageHtml, AFailedCredentialLoadStoresNothing) {
    add(1, 1, kAlternative);
    // Replaces the callback from SetUp, so no password is handed out. The context text is put in
    // front of the keyring error, which is why the detail is tested by its beginning.
    f_.state().load_credential = [](const AccountInfo&) -> Result<LoginCredential> {
        return Error::keyring("ingen adgangskode", true).context("kunne ikke hente adgangskoden");
    };
    nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke hente adgangskoden", 0), 0u) << e.dump();
    EXPECT_EQ(html_fetched(1), 0);
}

// Nothing fetches the original again by itself: it is fetched when the message is opened again.
TEST_F(MessageHtml, AServerOutOfReachOrAskingToWaitAsksTheUserToOpenItAgain) {
    add(1, 1, kAlternative);
    testsrv::FakeImap limited("limit");  // LOGIN answered NO [LIMIT]
    const struct {
        std::string cls;
        uint16_t port;
        std::string action;
    } servers[] = {
        {"network", testsrv::closed_port(), "Originalen blev ikke hentet. Tjek din internetforbindelse, og åbn beskeden igen."},
        {"rate_limit", limited.port(), "Serveren beder os vente. Vent lidt, og åbn beskeden igen."},
    };
    // Both rounds use the same row. The flag is still 0 after the first, so the second is a real
    // fetch again, now against the other port.
    for (const auto& server : servers) {
        f_.exec("UPDATE accounts SET port = " + std::to_string(server.port));
        nlohmann::ordered_json e = f_.error("fetch_message_html", {{"id", 1}});
        EXPECT_EQ(e["class"], server.cls) << e.dump();
        EXPECT_EQ(e["action"], server.action) << e.dump();
        EXPECT_EQ(html_fetched(1), 0);
    }
}

TEST_F(MessageHtml, AWorkThatBreaksDownIsAnsweredOnce) {
    add(1, 1, kAlternative);
    f_.state().load_credential = [](const AccountInfo&) -> Result<LoginCredential> { throw std::runtime_error("boom"); };
    testing::CallOutcome out = f_.call("fetch_message_html", {{"id", 1}});
    // An assertion that stops the test, because the lines below dereference the reply.
    ASSERT_TRUE(out.reply.has_value());
    EXPECT_EQ(out.answers, 1);
    // The exception's own text follows the fixed prefix, so the cause reaches the answer instead
    // of being lost.
    EXPECT_EQ(out.reply->error["detail"], "hentningen brød sammen: boom");
    EXPECT_EQ(out.reply->error["class"], "local");
}

}  // namespace
}  // namespace lunaro
