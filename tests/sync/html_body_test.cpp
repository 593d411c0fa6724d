// The sender's HTML fetched on an open session from a real Dovecot, per message shape, and its store.
#include <gtest/gtest.h>

#include <libetpan/libetpan.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/error_model.h"
#include "platform/imap_fetch.h"
#include "platform/imap_session.h"
#include "support/imap_servers.h"
#include "support/scratch_dir.h"
#include "sync/html_body.h"

namespace lunaro {
namespace {

using testsrv::Dovecot;

const std::string kUser = "html@example.test";
const std::string kPassword = "html-secret";

// Started at the first call and shared by the tests in this file. Its state carries over from one
// test to the next, which is why each test works in a folder of its own.
Dovecot& dovecot() {
    static Dovecot d({{kUser, kPassword}});
    return d;
}

// The line break added after the headers is the empty line that ends them, so the headers passed
// in must themselves end in CRLF. Without that, the body would be read as part of the header.
std::string message(const std::string& headers, const std::string& body) {
    return "From: a@example.test\r\nTo: html@example.test\r\nSubject: t\r\nMIME-Version: 1.0\r\n" + headers + "\r\n" + body;
}

// The commands of the one session whose record is not among `before`, once it has ended, without
// their tags. (Record names sort by second and process id, not strictly by start.)
std::vector<std::string> commands_of_next_session(const std::vector<std::filesystem::path>& before) {
    // The server writes the record on its own schedule, so this polls: at most 1000 rounds with 10
    // ms between them, roughly ten seconds.
    for (int i = 0; i < 1000; ++i) {
        for (const auto& record : dovecot().session_records()) {
            if (std::find(before.begin(), before.end(), record) != before.end()) continue;
            std::vector<std::string> lines = Dovecot::session_lines(record);
            // A record that does not end in LOGOUT belongs to a session still running or still
            // being written down, and is looked at again in the next round. The caller must
            // therefore log out before it calls.
            if (!lines.empty() && lines.back().find(" LOGOUT") != std::string::npos) {
                std::vector<std::string> out;
                // Cuts up to the first space, so "A3 LOGOUT" becomes "LOGOUT". A line without a
                // space stays whole, since npos + 1 wraps to 0.
                for (const std::string& l : lines) out.push_back(l.substr(l.find(' ') + 1));
                return out;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // An empty answer means the time ran out; the caller then fails at its search for the SELECT
    // line.
    return {};
}

class HtmlBody : public ::testing::Test {
protected:
    // Delivers the messages (in order, so their UIDs are 1, 2, ...) into a fresh folder.
    void SetUp() override {
        // The counter is shared by the fixture's tests, so the names run H1, H2 and so on, and no
        // test meets the messages or UIDs of another.
        folder_ = "H" + std::to_string(++counter_);
    }
    // Opens a session with folder_ selected. On failure it records the error and returns an empty
    // pointer, because a fatal assertion cannot be used in a function that returns a value;
    // callers must check the session before they use it.
    ImapSession open_selected() {
        AccountInfo a;
        a.email = kUser;
        a.host = "127.0.0.1";
        a.port = dovecot().tls_port();
        auto s = open_imap_session(a, PasswordCredential{kUser, kPassword});
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : error_chain_text(s.error()));
        if (!s.ok()) return nullptr;
        auto sel = (*s)->select(folder_);
        EXPECT_TRUE(sel.ok()) << (sel.ok() ? "" : error_chain_text(sel.error()));
        return std::move(*s);
    }
    void deliver(const std::string& m) { dovecot().deliver(kUser, folder_, m); }

    static inline int counter_ = 0;
    std::string folder_;
};

// The HTML is the second part and carries its own charset and encoding: "=F8" is the byte F8,
// which is ø in ISO-8859-1, and the answer is expected in UTF-8 as "Grød".
const std::string kAlternative = message(
    "Content-Type: multipart/alternative; boundary=\"b\"\r\n",
    "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain\r\n"
    "--b\r\nContent-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<p>Gr=F8d</p>\r\n--b--\r\n");

// One kind of message with the answer and the traffic it should cause. For messages of a single
// text part, fetches leaves out the BODYSTRUCTURE request that comes first; the test adds it.
struct Shape {
    const char* name;
    std::string message;
    std::string html;                    // the answer
    std::vector<std::string> fetches;    // the UID FETCH commands, in order
};

TEST_F(HtmlBody, EachShapeIsFetchedWithItsOwnCommands) {
    std::string big(3 * 1024 * 1024, 'x');
    // The UID in each expected command is the entry's place in the table, so an entry put in the
    // middle shifts those after it. "2.2" is the second part inside the message attached as part
    // 2. The single HTML part keeps its final line break, as TEXT runs to the end of the message,
    // while in a multipart the break before a boundary belongs to the boundary.
    const std::vector<Shape> shapes = {
        {"alternative: the HTML part alone in a second fetch", kAlternative, "<p>Grød</p>",
         {"UID FETCH 1 (UID BODYSTRUCTURE)", "UID FETCH 1 (UID BODY.PEEK[2])"}},
        {"mixed with two HTML parts: one fetch for both, joined by a line feed",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: text/html\r\n\r\n<b>one</b>\r\n--b\r\nContent-Type: text/plain\r\n\r\ntwo\r\n"
                 "--b\r\nContent-Type: text/html\r\n\r\n<i>three</i>\r\n--b--\r\n"),
         "<b>one</b>\n<i>three</i>",
         {"UID FETCH 2 (UID BODYSTRUCTURE)", "UID FETCH 2 (UID BODY.PEEK[1] BODY.PEEK[3])"}},
        {"an empty first HTML part gives no leading line feed",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n\r\n"
                 "--b\r\nContent-Type: text/html\r\n\r\n<i>second</i>\r\n--b--\r\n"),
         "<i>second</i>",
         {"UID FETCH 3 (UID BODYSTRUCTURE)", "UID FETCH 3 (UID BODY.PEEK[1] BODY.PEEK[2])"}},
        {"an HTML attachment is not fetched",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
                 "--b\r\nContent-Type: text/html\r\nContent-Disposition: attachment; filename=x.html\r\n\r\n<p>file</p>\r\n--b--\r\n"),
         "", {"UID FETCH 4 (UID BODYSTRUCTURE)"}},
        {"HTML inside an attached message is fetched by its nested path",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBORw0KGgo=\r\n"
                 "--b\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
                 "Content-Type: multipart/alternative; boundary=\"c\"\r\n\r\n"
                 "--c\r\nContent-Type: text/plain\r\n\r\ninner plain\r\n"
                 "--c\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n--c--\r\n--b--\r\n"),
         "<p>inner</p>", {"UID FETCH 5 (UID BODYSTRUCTURE)", "UID FETCH 5 (UID BODY.PEEK[2.2])"}},
        {"a single HTML part: text and two header fields, decoded with its charset",
         message("Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                 "<p>bl=E5b=E6r</p>\r\n"),
         "<p>blåbær</p>\r\n",
         {"UID FETCH 6 (UID BODY.PEEK[TEXT])",
          "UID FETCH 6 (BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)])"}},
        {"a single plain-text part is rendered as HTML",
         message("Content-Type: text/plain; charset=utf-8\r\n", "a < b\r\nline two"),
         "<html><body>a &lt; b<br/>line two</body></html>",
         {"UID FETCH 7 (UID BODY.PEEK[TEXT])",
          "UID FETCH 7 (BODY.PEEK[HEADER.FIELDS (CONTENT-TYPE CONTENT-TRANSFER-ENCODING)])"}},
        {"multipart without HTML: the structure alone",
         message("Content-Type: multipart/mixed; boundary=\"b\"\r\n",
                 "--b\r\nContent-Type: text/plain\r\n\r\nonly text\r\n--b--\r\n"),
         "", {"UID FETCH 8 (UID BODYSTRUCTURE)"}},
        {"no text part at all", message("Content-Type: application/pdf\r\n", "%PDF-1.4\r\n"), "",
         {"UID FETCH 9 (UID BODYSTRUCTURE)"}},
    };
    // Everything is delivered before the first fetch and in table order, so the nine messages get
    // UIDs 1 to 9.
    for (const Shape& s : shapes) deliver(s.message);
    std::uint32_t uid = 0;
    for (const Shape& s : shapes) {
        ++uid;
        // Taken before the session is opened, so that its record is the one not yet in the set.
        auto before = dovecot().session_records();
        ImapSession session = open_selected();
        ASSERT_TRUE(session);
        auto html = fetch_html_body(*session, uid);
        ASSERT_TRUE(html.ok()) << s.name << ": " << error_chain_text(html.error());
        EXPECT_EQ(*html, s.html) << s.name;
        // The session is still selected and usable.
        EXPECT_TRUE(session->logout().ok()) << s.name;
        std::vector<std::string> commands = commands_of_next_session(before);
        // Login and capability commands come before SELECT and may vary with the server; the
        // comparison covers just what is sent between SELECT and LOGOUT.
        auto select = std::find(commands.begin(), commands.end(), "SELECT \"" + folder_ + "\"");
        ASSERT_NE(select, commands.end()) << s.name << ": " << ::testing::PrintToString(commands);
        // The last command is LOGOUT, as the helper returns no other kind of record, so the range
        // is valid and is empty at worst.
        std::vector<std::string> sent(select + 1, commands.end() - 1);
        // For UID 6 the list becomes three commands: the structure, then TEXT, then the two header
        // fields that tell how to decode it.
        std::vector<std::string> expected = s.fetches;
        // A single-part message is first asked for its structure as well.
        if (expected.front().find("TEXT") != std::string::npos)
            expected.insert(expected.begin(), "UID FETCH " + std::to_string(uid) + " (UID BODYSTRUCTURE)");
        EXPECT_EQ(sent, expected) << s.name;
        EXPECT_EQ(commands.back(), "LOGOUT") << s.name;
    }
    // Nothing was marked read.
    ImapSession session = open_selected();
    ASSERT_TRUE(session);
    FetchItems flags;
    flags.uid();
    mailimap_fetch_type_new_fetch_att_list_add(flags.get(), mailimap_fetch_att_new_flags());
    // uid still holds the last UID used, so the range 1 to uid spans the whole table and the batch
    // must have one item per shape.
    auto batch = session->uid_fetch({{1, uid}}, flags.get());
    ASSERT_TRUE(batch.ok());
    EXPECT_EQ(batch->items().size(), shapes.size());
    int seen = 0;
    for (const mailimap_msg_att* att : batch->items())
        for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
            auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
            // Flags arrive as the dynamic attribute, and libetpan leaves its list null when a
            // message has no flags at all.
            if (item->att_type != MAILIMAP_MSG_ATT_ITEM_DYNAMIC || !item->att_data.att_dyn->att_list) continue;
            for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
                auto* flag = static_cast<mailimap_flag_fetch*>(clist_content(f));
                // \Recent has a fetch type of its own and comes without a flag object, so the type
                // and the pointer are checked before the flag is read.
                if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && flag->fl_flag && flag->fl_flag->fl_type == MAILIMAP_FLAG_SEEN)
                    ++seen;
            }
        }
    // This holds because the fetches use BODY.PEEK; a plain BODY request would have made the
    // server set \Seen.
    EXPECT_EQ(seen, 0);
    (void)session->logout();
}

TEST_F(HtmlBody, OnlyTheFirstTwoMebibytesOfASectionAreDecoded) {
    // Larger than the limit by about a mebibyte. The filler is plain ASCII without a transfer
    // encoding, so decoded and raw sizes are the same and the cut can be checked to the byte.
    std::string big = "<p>" + std::string(3 * 1024 * 1024, 'x') + "</p>";
    deliver(message("Content-Type: multipart/alternative; boundary=\"b\"\r\n",
                    "--b\r\nContent-Type: text/plain\r\n\r\nplain\r\n--b\r\nContent-Type: text/html\r\n\r\n" + big +
                        "\r\n--b--\r\n"));
    ImapSession session = open_selected();
    ASSERT_TRUE(session);
    auto html = fetch_html_body(*session, 1);
    ASSERT_TRUE(html.ok()) << error_chain_text(html.error());
    // Too much HTML is no error: the beginning is returned and the rest, with its closing tag, is
    // left out.
    EXPECT_EQ(html->size(), MAX_HTML_PART_BYTES);
    EXPECT_EQ(html->substr(0, 4), "<p>x");
}

TEST_F(HtmlBody, AUidTheServerNoLongerHasIsAMessageGone) {
    deliver(kAlternative);
    ImapSession session = open_selected();
    ASSERT_TRUE(session);
    // The folder holds one message, with UID 1. An IMAP server answers a UID FETCH for an unknown
    // UID with OK and no data, so the missing item itself has to be turned into an error.
    auto html = fetch_html_body(*session, 42);
    ASSERT_FALSE(html.ok());
    CommandError e = describe_error(html.error());
    EXPECT_EQ(e.detail, "beskeden findes ikke længere på serveren");
    EXPECT_EQ(e.cls, ErrorClass::Protocol);
}

// A server may send FETCH answers nobody asked for, such as a flag change, ahead of the requested
// one. The body must be taken from the answer that has the requested items, not simply from the
// first.
TEST(FetchHtmlBody, TakesTheAnswerThatCarriesTheItemsNotAFlagUpdateBeforeIt) {
    testsrv::FakeImap fake("unsolicited-first");
    auto conn = ImapConnection::connect("127.0.0.1", fake.port());
    ASSERT_TRUE(conn.ok()) << error_chain_text(conn.error());
    ASSERT_TRUE((*conn)->login("u", "p").ok());
    ASSERT_TRUE((*conn)->select("INBOX").ok());
    auto html = fetch_html_body(**conn, 5);
    ASSERT_TRUE(html.ok()) << error_chain_text(html.error());
    EXPECT_EQ(*html, "<p>right</p>");
}

TEST(StoreMessageHtml, WritesTheHtmlAndMarksItsStateKnown) {
    testing::ScratchDir dir;
    Db db = testing::open_fresh_database(dir.path() / "t.db");
    // The message has id 5 and UID 9, so storing by UID instead of by row id would leave this row
    // unchanged. html_fetched starts at 0, so the 1 read below must come from the call.
    testing::exec_or_fail(db,
                          "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x', 'h', 993);"
                          "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');"
                          "INSERT INTO messages (id, account_id, mailbox_id, uid, html_fetched) VALUES (5, 1, 1, 9, 0);");
    ASSERT_TRUE(store_message_html(db, 5, "<p>ok</p>").ok());
    EXPECT_EQ(testing::query_text(db, "SELECT body_html FROM messages WHERE id = 5"), "<p>ok</p>");
    EXPECT_EQ(testing::query_int(db, "SELECT html_fetched FROM messages WHERE id = 5"), 1);
    // A message deleted meanwhile is no error.
    EXPECT_TRUE(store_message_html(db, 77, "<p>gone</p>").ok());
}

}  // namespace
}  // namespace lunaro
