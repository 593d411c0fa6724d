// Attachments: the stored list, the cache of decoded files fetched from a real Dovecot, its
// validity rules, saving a copy, and the pure rules (part paths, file classification).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/lib.h"
#include "base/base64.h"
#include "core/error_model.h"
#include "host/access.h"
#include "platform/keyring.h"
#include "reading/attachment_cache.h"
#include "reading/attachments.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"

namespace lunaro {
namespace {

namespace fs = std::filesystem;
using testsrv::Dovecot;

// This name is both the mailbox owner on the test server and the login that the fixture hands to
// the program. It is also spliced into SQL between single quotes, so it must hold no apostrophe.
const std::string kUser = "files@example.test";
const std::string kPassword = "files-secret";

// Started at the first call and kept until the process ends, so a test that needs no server does
// not start one. Because the tests share it, sessions and mailboxes pile up: compare session
// counts before and after a step rather than with a fixed number, and deliver into a mailbox name
// that no earlier test has used, or the mail will not be UID 1.
Dovecot& dovecot() {
    static Dovecot d({{kUser, kPassword}});
    return d;
}

// Three things have to point at the same image kind: the leading bytes, the declared type and the
// extension of the name. One disagreement gives the fallback of application/octet-stream, "bin"
// and no preview, as for JPEG bytes declared image/jpeg but named foto.png.
TEST(ClassifyAttachment, ImageKindsNeedContentTypeAndNameToAgree) {
    const std::string png("\x89PNG\r\n\x1a\n....", 12), jpeg("\xFF\xD8\xFF\xE0", 4), gif = "GIF89a...", bmp = "BM";
    // The four NULs fill the RIFF size field. The case still expects image/webp, so the classifier
    // must not demand a correct size there.
    const std::string webp = "RIFF" + std::string(4, '\0') + "WEBPVP8 ";
    // The length 4 is needed because the first byte is NUL and a plain C string would end there.
    // "ftypavif" stands in a literal of its own: joined to \x1c, its f would be read as one more
    // hex digit.
    const std::string avif = std::string("\0\0\0\x1c", 4) + "ftypavif";
    // The rows also pin how the inputs are normalised. Case, surrounding blanks and parameters of
    // the declared type do not count, and image/x-png and image/pjpeg are taken as PNG and JPEG.
    // The extension comes from the last path component, so "mappe/x.gif" is a GIF name, while
    // ".gif", "x.png." and ".." have no usable extension.
    struct Case {
        std::string data, mime, name;
        AttachmentClass want;
    } cases[] = {
        {png, "image/png; name=\"Skærm.PNG\"", "Skærm.PNG", {"image/png", "png", true}},
        {png, " IMAGE/X-PNG ", "a.png", {"image/png", "png", true}},
        {jpeg, "image/png", "foto.jpg", {"application/octet-stream", "bin", false}},
        {jpeg, "image/jpeg", "foto.png", {"application/octet-stream", "bin", false}},
        {jpeg, "image/pjpeg", "foto.JFIF", {"image/jpeg", "jpg", true}},
        {gif, "image/gif", "billede", {"application/octet-stream", "bin", false}},
        {gif, "image/gif", ".gif", {"application/octet-stream", "bin", false}},
        {gif, "image/gif", "mappe/x.gif", {"image/gif", "gif", true}},
        {bmp, "image/bmp", "x.dib", {"image/bmp", "bmp", true}},
        {webp, "image/webp", "x.webp", {"image/webp", "webp", true}},
        {avif, "image/avif", "x.avif", {"image/avif", "avif", true}},
        {"", "image/png", "x.png", {"application/octet-stream", "bin", false}},
        {"\x89PNG", "image/png", "x.png", {"application/octet-stream", "bin", false}},
        {"%PDF-1.4", "application/pdf", "x.pdf", {"application/octet-stream", "bin", false}},
        {png, "image/png", "x.png.", {"application/octet-stream", "bin", false}},
        {png, "image/png", "..", {"application/octet-stream", "bin", false}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classify_attachment_bytes(c.data, c.mime, c.name), c.want) << c.mime << " " << c.name;
}

// The accepted spellings are wider than plain digits: one leading plus and leading zeros pass, so
// "+1.+2" gives 1, 2 and "007" gives 7. The upper bound is exact: 4294967295 parses and 4294967296
// is refused. Empty components, signs other than one plus, blanks and trailing characters are
// refused as well.
TEST(PartPath, OnlyDottedUnsigned32BitNumbers) {
    struct Case {
        const char* path;
        // An empty vector can serve as the mark for invalid because a path that parses yields at
        // least one number.
        std::vector<std::uint32_t> want;  // empty: invalid
    } cases[] = {
        {"2", {2}}, {"1.3", {1, 3}}, {"+1.+2", {1, 2}}, {"4294967295", {4294967295u}}, {"007", {7}},
        {"", {}}, {"1..2", {}}, {".1", {}}, {"1.", {}}, {"-1", {}}, {"1.a", {}}, {"4294967296", {}},
        {"1]", {}}, {"1\r\nA1 LOGOUT", {}}, {"++1", {}}, {"+", {}}, {" 1", {}},
    };
    for (const Case& c : cases) {
        auto r = parse_part_path(c.path);
        if (c.want.empty()) {
            ASSERT_FALSE(r.ok()) << c.path;
            CommandError e = describe_error(r.error());
            // The refused text is repeated in the message unchanged, even when it holds CR LF.
            EXPECT_EQ(e.detail, std::string("ugyldig delsti ") + c.path);
            EXPECT_EQ(e.cls, ErrorClass::Local);
        } else {
            ASSERT_TRUE(r.ok()) << c.path;
            EXPECT_EQ(*r, c.want) << c.path;
        }
    }
}

// The first argument is the part's MIME header block and the second its body as sent. Neither the
// charset nor a nested message's own headers may influence the result.
TEST(DecodeAttachmentPart, OnlyTheTransferEncodingIsUndoneNestedMessagesRaw) {
    auto text = decode_attachment_part("Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: quoted-printable\r\n",
                                       "bl=E5b=E6r");
    ASSERT_TRUE(text.ok());
    // Converted to UTF-8, å and æ would take two bytes each, so a charset conversion would show
    // here as 10 bytes instead of 8. The literal is split after \xE5 because the following b is a
    // hex digit and would be drawn into the escape.
    EXPECT_EQ(*text, "bl\xE5" "b\xE6r");  // the sender's ISO-8859-1 bytes
    // The explicit length keeps the leading NUL from ending the string, so the four bytes really
    // pass through the encoder and decoder.
    auto bin = decode_attachment_part("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n",
                                      base64_encode(std::string("\0\1\2\xff", 4)));
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(*bin, std::string("\0\1\2\xff", 4));
    // The inner message has a header block of its own. Parsing it instead of handing it back would
    // lose the Subject line or the blank line, which the comparison with the whole of `inner`
    // would reveal.
    const std::string inner = "Subject: inde\r\nContent-Type: text/plain\r\n\r\nhej\r\n";
    auto nested = decode_attachment_part("Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n", inner);
    ASSERT_TRUE(nested.ok());
    EXPECT_EQ(*nested, inner);
}

TEST(FetchAttachmentPart, TakesTheAnswerThatCarriesThePartNotAFlagUpdateBeforeIt) {
    // This script sends an unsolicited answer ahead of the one that holds the part. Code that took
    // the first FETCH answer it saw would return no data, or the wrong data.
    testsrv::FakeImap fake("unsolicited-first");
    AccountInfo account;
    account.email = "u@example.test";
    account.host = "127.0.0.1";
    account.port = fake.port();
    auto data = fetch_attachment_part(account, PasswordCredential{"u@example.test", "p"}, "INBOX", 5, "3",
                                      "Content-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n");
    ASSERT_TRUE(data.ok()) << error_chain_text(data.error());
    EXPECT_EQ(*data, "attachment!");
    // The section was built from the parsed numbers.
    std::vector<std::string> got = fake.received();
    // A substring search is used because an IMAP command line begins with a tag that the test does
    // not know. BODY.PEEK matters too: a plain BODY fetch would set the \Seen flag, and fetching
    // an attachment would mark the mail as read.
    EXPECT_NE(std::find_if(got.begin(), got.end(), [](const std::string& l) { return l.find("UID FETCH 5 (BODY.PEEK[3])") != std::string::npos; }),
              got.end()) << ::testing::PrintToString(got);
}

// The length 16 covers the signature (8 bytes), a four-byte chunk length that starts with NULs,
// and "IHDR". With the 300 filler bytes the file is 316 bytes long; the 430 in the fixture's row
// is the listed size and is not what the cache answer's byte count is compared with.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(300, 'p');
// The body must stay larger than 1 MiB: call_past_1_mib relies on it to make the write or copy of
// this file break off midway. It is 9 + 2097152 bytes long.
const std::string kPdf = "%PDF-1.4\n" + std::string(2 * 1024 * 1024, 'd');

// Base64 in lines of 76 characters, each ended by CR LF.
std::string wrap(const std::string& b64) {
    std::string out;
    // substr cuts the last piece short by itself. The 424 base64 characters of kPng give five
    // lines of 76 and one of 44, and empty input gives no line at all.
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
}

std::string mail_with_attachments() {
    // The order of the parts fixes their IMAP numbers: 1 is the text, 2 the image, 3 the PDF, 4
    // the note and 5 the nested message. The rows written by the fixture's SetUp use these numbers
    // as paths, so moving or adding a part here means changing the rows there.
    return "From: a@example.test\r\nTo: files@example.test\r\nSubject: filer\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nse vedhæftede\r\n"
           "--b\r\nContent-Type: image/png; name=\"Skærm.PNG\"\r\nContent-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"Skærm.PNG\"\r\n\r\n" +
           wrap(base64_encode(kPng)) +
           "--b\r\nContent-Type: application/pdf; name=\"faktura.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           wrap(base64_encode(kPdf)) +
           "--b\r\nContent-Type: text/plain; charset=\"iso-8859-1\"; name=\"note.txt\"\r\n"
           "Content-Transfer-Encoding: quoted-printable\r\nContent-Disposition: attachment\r\n\r\nbl=E5b=E6r\r\n"
           "--b\r\nContent-Type: message/rfc822\r\n\r\n"
           "Subject: videre\r\nContent-Type: text/plain\r\n\r\nindre\r\n"
           "--b--\r\n";
}

// Gives each test a store of its own and a fresh mailbox on the shared server, holding the mail
// from mail_with_attachments as UID 1. Attachments 10 to 13 are its parts 2 to 5. Commands run
// through f_, and their effect is checked in the answer, the cache folder, the attachment_cache
// table and the server's session count.
class Attachments : public ::testing::Test {
protected:
    // The mail is delivered first and the rows are then written by hand, so no synchronisation
    // runs. The two sides must agree: the port, the folder name, UID 1 and the part numbers in the
    // rows have to match what the server holds, or the commands would fetch something else.
    void SetUp() override {
        // A new mailbox per test makes the delivered mail its first message, which is why the row
        // below can say UID 1.
        folder_ = "A" + std::to_string(++counter_);
        dovecot().deliver(kUser, folder_, mail_with_attachments());
        f_.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, '" + kUser + "', '127.0.0.1', " +
                std::to_string(dovecot().tls_port()) + ")");
        f_.exec("INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, '" + folder_ + "')");
        f_.exec("INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1)");
        // The rows the synchronisation writes for this message.
        f_.exec("INSERT INTO attachments (id, message_id, path, filename, mime, size, mime_header) VALUES "
                "(10, 1, '2', 'Skærm.PNG', 'image/png', 430, 'Content-Type: image/png; name=\"Skærm.PNG\"' || char(13, 10) || "
                "'Content-Transfer-Encoding: base64' || char(13, 10)),"
                "(11, 1, '3', 'faktura.pdf', 'application/pdf', 2900000, 'Content-Type: application/pdf; name=\"faktura.pdf\"' || "
                "char(13, 10) || 'Content-Transfer-Encoding: base64' || char(13, 10)),"
                "(12, 1, '4', 'note.txt', 'text/plain', 12, 'Content-Type: text/plain; charset=\"iso-8859-1\"; name=\"note.txt\"' || "
                "char(13, 10) || 'Content-Transfer-Encoding: quoted-printable' || char(13, 10)),"
                "(13, 1, '5', 'videre.eml', 'message/rfc822', 50, 'Content-Type: message/rfc822' || char(13, 10) || "
                "'Content-Transfer-Encoding: 7bit' || char(13, 10))");
        // The program asks for the login on its way to the server, which makes this the place to
        // change the store between the reading of a row and the arrival of its bytes. A test sets
        // during_fetch_ to do so; left empty, the credential is simply handed out.
        f_.state().load_credential = [this](const AccountInfo&) -> Result<LoginCredential> {
            if (during_fetch_) during_fetch_();
            return LoginCredential(PasswordCredential{kUser, kPassword});
        };
    }
    // The count grows for the life of the process, so its difference across a step is what tells
    // how many connections that step made.
    std::size_t sessions() const { return dovecot().session_records().size(); }
    fs::path cache_dir() { return f_.state().attachments_dir; }
    // The command run while writes past 1 MiB fail (EFBIG) for this process, as on a full disk.
    testing::CallOutcome call_past_1_mib(std::string_view name, const nlohmann::json& args) {
        struct rlimit old;
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value. It also lets the function run on to the lines that put the limit back.
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Copying the old limits keeps the hard limit as it was. Lowering that one too would stop
        // an unprivileged process from raising the soft limit again afterwards.
        struct rlimit small = old;
        small.rlim_cur = 1 << 20;
        // By default SIGXFSZ kills the process that writes past the limit. Ignored, it lets the
        // write fail with EFBIG instead, which is the error the command has to handle, so this
        // must come before the limit is lowered.
        auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        // The limit holds for the whole process, not just this thread, so the window is kept to
        // the one command and the old limit and handler are restored right after it.
        testing::CallOutcome out = f_.call(name, args);
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        return out;
    }

    // Static because googletest builds a new fixture object for each test; an ordinary member
    // would start at 0 again and the tests would share mailbox "A1".
    static inline int counter_ = 0;
    testing::AppFixture f_;
    std::string folder_;
    std::function<void()> during_fetch_;
};

// Comparing the dumped text pins the order of the keys as well as their values. The size is the
// one stored in the row, and a message id with no rows gives an empty list, not an error.
TEST_F(Attachments, ListComesFromTheStoreInIdOrder) {
    nlohmann::ordered_json list = f_.value("list_attachments", {{"messageId", 1}});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].dump(), R"({"id":10,"filename":"Skærm.PNG","mime":"image/png","size":430})");
    EXPECT_EQ(list[3]["id"], 13);
    EXPECT_EQ(f_.value("list_attachments", {{"messageId", 99}}).dump(), "[]");
}

// Walks the four kinds through a first fetch and then asks for the image again. The counts tell
// the two apart: one session for each of the four fetches, none for the repeat.
TEST_F(Attachments, EachKindIsCachedDecodedAndAHitNeedsNoServer) {
    std::size_t before = sessions();
    nlohmann::ordered_json png = f_.value("cache_attachment", {{"attachmentId", 10}});
    const fs::path png_path = cache_dir() / "vedhaeftning-10.png";
    // Equal text also means that nothing beyond these four keys is in the answer, such as the
    // "notice" sent when the cache folder cannot be used.
    EXPECT_EQ(png.dump(), nlohmann::ordered_json({{"path", png_path.string()}, {"bytes", kPng.size()}, {"mime", "image/png"},
                                                  {"previewable", true}})
                              .dump());
    EXPECT_EQ(testing::read_file(png_path), kPng);
    struct stat sb;
    ASSERT_EQ(::stat(png_path.c_str(), &sb), 0);
    // The cached copy may be read by its owner alone, and the folder below likewise. A copy saved
    // by the user gets the ordinary mode instead, as the save test checks.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(cache_dir().c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0700u);

    nlohmann::ordered_json pdf = f_.value("cache_attachment", {{"attachmentId", 11}});
    EXPECT_EQ(pdf["path"], (cache_dir() / "vedhaeftning-11.bin").string());
    // The declared application/pdf is not passed on: kinds other than the recognised images are
    // answered and filed as octet-stream.
    EXPECT_EQ(pdf["mime"], "application/octet-stream");
    EXPECT_EQ(pdf["previewable"], false);
    EXPECT_EQ(testing::read_file(cache_dir() / "vedhaeftning-11.bin"), kPdf);
    EXPECT_EQ(f_.value("cache_attachment", {{"attachmentId", 12}})["bytes"], 6);  // "blåbær" in ISO-8859-1
    EXPECT_EQ(testing::read_file(cache_dir() / "vedhaeftning-12.bin"), "bl\xE5" "b\xE6r");
    // A nested message is kept as fetched.
    EXPECT_EQ(f_.value("cache_attachment", {{"attachmentId", 13}})["mime"], "application/octet-stream");
    // There is no line break after "indre" because the CR LF before a boundary belongs to the
    // boundary.
    EXPECT_EQ(testing::read_file(cache_dir() / "vedhaeftning-13.bin"), "Subject: videre\r\nContent-Type: text/plain\r\n\r\nindre");
    std::size_t after_fetches = sessions();
    EXPECT_EQ(after_fetches - before, 4u);

    // An accessed_at of 5 cannot come from the clock, so finding a large number afterwards proves
    // that the hit renewed it. Eviction goes by this time, so a hit that left it alone would let a
    // file in use be removed as the oldest.
    f_.exec("UPDATE attachment_cache SET accessed_at = 5 WHERE attachment_id = 10");
    EXPECT_EQ(f_.value("cache_attachment", {{"attachmentId", 10}}), png);
    EXPECT_GT(testing::query_int(f_.db(), "SELECT accessed_at FROM attachment_cache WHERE attachment_id = 10"), 1000000);
    // Gives a connection made by mistake time to turn up in the server's records before they are
    // counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sessions(), after_fetches) << "a hit contacts no server";
}

// Text parts in other charsets, and a binary file labelled as text, are cached and saved as the
// sender attached them: only the transfer encoding is undone (charsets are for display).
TEST_F(Attachments, TextAttachmentsKeepTheSendersBytes) {
    auto wrap = [](const std::string& b64) {
        std::string out;
        for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
        return out;
    };
    std::string binary;
    // 37 is odd and so shares no factor with 256, which makes the 512 steps run through each byte
    // value exactly twice: i = 1 gives 37, i = 7 gives 259, kept as 3.
    for (int i = 0; i < 512; ++i) binary += static_cast<char>((i * 37) & 0xFF);  // NULs, 0xFF, invalid UTF-8
    struct Case {
        std::string name, content_type, encoding, data;
    };
    // Each row breaks a different shortcut: Latin-1 that a conversion would lengthen, UTF-16 with
    // NULs and a byte order mark, binary data under a us-ascii label, and a byte above 0x7F with
    // no charset declared. The UTF-16 text needs its length, 18, spelled out because of the NULs.
    const Case cases[] = {
        {"bank.csv", "text/csv; charset=iso-8859-1", "quoted-printable",
         "Dato;Bel\xF8" "b;Tekst\r\n01-02-2026;1.234,50;K\xF8" "bmand \xC6r\xF8\r\n"},
        {"noter.txt", "text/plain; charset=utf-16", "base64",
         std::string("\xFF\xFE" "b\0l\0\xE5\0" "b\0\xE6\0r\0\r\0\n\0", 18)},
        {"data.txt", "text/plain; charset=us-ascii", "base64", binary},
        {"cp1252.txt", "text/plain", "8bit", "pris: 10 \x80\r\n"},
    };
    std::string mail = "From: a@example.test\r\nTo: files@example.test\r\nSubject: tekst\r\nMIME-Version: 1.0\r\n"
                       "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nse filerne\r\n";
    std::string rows;
    // The ids 20 to 23 keep clear of the fixture's 10 to 13. The part number is the id less 18, so
    // 20 is part 2; part 1 is the plain text at the top of the mail.
    int id = 20;
    for (const auto& c : cases) {
        std::string body;
        if (c.encoding == "base64") {
            body = wrap(base64_encode(c.data));
        } else if (c.encoding == "quoted-printable") {
            // The loop variable must be unsigned: a negative char would give a negative index into
            // the hex digits. 0xF8 becomes "=F8", from index 15 and index 8.
            for (unsigned char ch : c.data) {
                static const char* hex = "0123456789ABCDEF";
                // CR and LF stay as they are because they are real line breaks in quoted-printable
                // text, while "=" is escaped since it starts an escape itself.
                if (ch == '\r' || ch == '\n' || (ch >= 0x20 && ch < 0x7F && ch != '=')) body += static_cast<char>(ch);
                else body += {'=', hex[ch >> 4], hex[ch & 15]};
            }
        } else {
            body = c.data;
        }
        // The line break before the next boundary belongs to the boundary, not to the part.
        if (c.encoding != "base64") body += "\r\n";
        // One string serves both the mail and the row's mime_header, so the stored header that the
        // decoder relies on cannot drift from what was sent.
        const std::string header = "Content-Type: " + c.content_type + "; name=\"" + c.name + "\"\r\nContent-Transfer-Encoding: " +
                                   c.encoding + "\r\n";
        mail += "--b\r\n" + header + "Content-Disposition: attachment\r\n\r\n" + body;
        if (!rows.empty()) rows += ", ";
        rows += "(" + std::to_string(id) + ", 2, '" + std::to_string(id - 18) + "', '" + c.name + "', 'text/plain', " +
                std::to_string(c.data.size()) + ", CAST(X'";
        // The header holds quotes and CR LF, so it goes into the SQL as a hex blob cast to text,
        // with nothing to escape: its first letter C becomes 43.
        for (unsigned char ch : header) {
            static const char* hex = "0123456789ABCDEF";
            rows += hex[ch >> 4];
            rows += hex[ch & 15];
        }
        rows += "' AS TEXT))";
        ++id;
    }
    mail += "--b--\r\n";
    // A second mailbox rather than the fixture's, so that this mail too is the first message of
    // its folder and gets UID 1.
    const std::string folder = folder_ + "-tekst";
    dovecot().deliver(kUser, folder, mail);
    f_.exec("INSERT INTO mailboxes (id, account_id, name) VALUES (2, 1, '" + folder + "')");
    f_.exec("INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (2, 1, 2, 1)");
    f_.exec("INSERT INTO attachments (id, message_id, path, filename, mime, size, mime_header) VALUES " + rows);
    // Starts over at the first id; the loop has to run through the cases in the same order as the
    // one that built the rows.
    id = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::ordered_json v = f_.value("cache_attachment", {{"attachmentId", id}});
        EXPECT_EQ(v["bytes"], c.data.size());
        // EXPECT_TRUE on the comparison keeps a failure from printing the raw bytes, some of which
        // are not valid text.
        EXPECT_TRUE(testing::read_file(v["path"].get<std::string>()) == c.data) << "cached bytes differ";
        const fs::path dest = f_.dir() / ("gemt-" + c.name);
        f_.state().picked_paths.remember(PickKind::Write, dest.string());  // as the save dialog answered
        EXPECT_EQ(f_.value("save_attachment", {{"attachmentId", id}, {"destination", dest.string()}}), c.data.size());
        EXPECT_TRUE(testing::read_file(dest) == c.data) << "saved bytes differ";
        ++id;
    }
}

// Each break is applied to the good entry that the round before left behind, so the breaks do not
// add up. A valid refetch shows as exactly one more session, the usual path and the right bytes.
TEST_F(Attachments, AnInvalidEntryIsFetchedAgain) {
    const fs::path png_path = cache_dir() / "vedhaeftning-10.png";
    ASSERT_EQ(f_.value("cache_attachment", {{"attachmentId", 10}})["bytes"], kPng.size());
    struct Break {
        const char* name;
        std::function<void()> apply;
    } breaks[] = {
        {"file removed", [&] { fs::remove(png_path); }},
        {"size changed", [&] { testing::write_file(png_path, kPng + "x"); }},
        {"same size, other bytes", [&] { testing::write_file(png_path, kPng.substr(0, kPng.size() - 1) + "q"); }},
        {"row points outside the folder", [&] {
             // The copy has the right size and content, so its place outside the cache folder is
             // all that can make the row invalid. The UPDATE needs no WHERE because the table
             // holds a single row here.
             fs::copy_file(png_path, f_.dir() / "elsewhere.png");
             f_.exec("UPDATE attachment_cache SET path = '" + (f_.dir() / "elsewhere.png").string() + "'");
         }},
    };
    for (const Break& b : breaks) {
        b.apply();
        // Counted after the break and before the command, so the difference belongs to this one
        // call.
        std::size_t before = sessions();
        nlohmann::ordered_json v = f_.value("cache_attachment", {{"attachmentId", 10}});
        EXPECT_EQ(v["path"], png_path.string()) << b.name;
        EXPECT_EQ(testing::read_file(png_path), kPng) << b.name;
        EXPECT_EQ(sessions(), before + 1) << b.name;
    }
    // A file outside the folder is never deleted.
    EXPECT_TRUE(fs::exists(f_.dir() / "elsewhere.png"));

    // A folder in the file's place is not deleted as a file: the write fails and names the path.
    fs::remove(png_path);
    // A file cannot be renamed over a directory, so this makes the last step of the write fail
    // after the bytes have been fetched.
    fs::create_directory(png_path);
    nlohmann::ordered_json e = f_.error("cache_attachment", {{"attachmentId", 10}});
    // rfind with position 0 asks whether the text starts with the prefix; the system's reason
    // after the dash is left open. The row count below shows that the old row went and the failed
    // write added none.
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke erstatte " + png_path.string() + " — ", 0), 0u) << e.dump();
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
}

TEST_F(Attachments, SaveReplacesAnExistingFileWithTheDecodedBytes) {
    const fs::path dest = f_.dir() / "Gemt faktura.pdf";
    testing::write_file(dest, "gammel");
    ::chmod(dest.c_str(), 0640);
    f_.state().picked_paths.remember(PickKind::Write, dest.string());  // as the save dialog answered
    nlohmann::ordered_json v = f_.value("save_attachment", {{"attachmentId", 11}, {"destination", dest.string()}});
    EXPECT_EQ(v, kPdf.size());
    EXPECT_EQ(testing::read_file(dest), kPdf);
    struct stat sb;
    ASSERT_EQ(::stat(dest.c_str(), &sb), 0);
    // The mask can be read only by setting a new one, so the second call puts it back at once.
    // With a mask of 022 the expected mode is 0644, which is neither the 0640 of the old file nor
    // the 0600 of the cached one.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(sb.st_mode & 0777, 0666u & ~mask) << "the user's copy gets the default mode";
    // Nothing but the destination is left in its folder.
    for (const auto& e : fs::directory_iterator(f_.dir()))
        EXPECT_EQ(e.path().filename().string().find(".lunaro-kopi-"), std::string::npos) << e.path();
}

// The destination is compared as text with what the dialog answered. A different spelling of the
// same file is refused too, and the check comes before the fetch, so a refused call leaves no
// cache row.
TEST_F(Attachments, SaveWritesOnlyWhereTheSaveDialogAnswered) {
    const fs::path picked = f_.dir() / "valgt.pdf";
    // This stands in the fixture's scratch folder; it plays an existing file that a save must not
    // overwrite.
    const fs::path profile = f_.dir() / ".bashrc";
    testing::write_file(profile, "brugerens egen fil");
    f_.state().picked_paths.remember(PickKind::Write, picked.string());
    const struct {
        const char* what;
        std::string destination;
    } refused[] = {
        {"a path no dialog answered", profile.string()},
        {"another spelling of the picked path", (f_.dir() / "." / "valgt.pdf").string()},
        {"the picked path's folder", f_.dir().string()},
        {"empty", ""},
    };
    for (const auto& c : refused) {
        nlohmann::ordered_json e = f_.error("save_attachment", {{"attachmentId", 11}, {"destination", c.destination}});
        EXPECT_EQ(e["detail"], "der kan kun gemmes et sted, du har valgt i Lunaros gem-dialog: " + c.destination) << c.what;
        EXPECT_EQ(e["class"], "local") << c.what;
    }
    EXPECT_EQ(testing::read_file(profile), "brugerens egen fil");
    EXPECT_FALSE(fs::exists(f_.dir() / "valgt.pdf"));
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachment_cache"), 0) << "nothing was fetched for a refused call";
    // The picked path still works after the four refusals, so a refused call does not use up the
    // dialog's answer.
    EXPECT_EQ(f_.value("save_attachment", {{"attachmentId", 11}, {"destination", picked.string()}}), kPdf.size());
}

TEST_F(Attachments, AFailingCopyLeavesTheExistingFileIntact) {
    // Cached first, without the limit, so that the later failure comes from the copy to the
    // destination and not from the write into the cache.
    ASSERT_EQ(f_.value("cache_attachment", {{"attachmentId", 11}})["bytes"], kPdf.size());
    const fs::path dest = f_.dir() / "vigtig.pdf";
    testing::write_file(dest, "brugerens egen fil");
    f_.state().picked_paths.remember(PickKind::Write, dest.string());
    // The copy breaks off half-way.
    testing::CallOutcome out = call_past_1_mib("save_attachment", {{"attachmentId", 11}, {"destination", dest.string()}});
    ASSERT_TRUE(out.reply.has_value());
    ASSERT_FALSE(out.reply->ok);
    std::string detail = out.reply->error["detail"];
    EXPECT_EQ(detail.rfind("kunne ikke kopiere " + (cache_dir() / "vedhaeftning-11.bin").string() + " til " + dest.string() + " — ", 0),
              0u)
        << detail;
    EXPECT_EQ(out.reply->error["class"], "local");
    // The old content survives only if the copy is built elsewhere and put in place when complete.
    // Writing straight into the destination would have left about 1 MiB of the PDF here.
    EXPECT_EQ(testing::read_file(dest), "brugerens egen fil");
    for (const auto& e : fs::directory_iterator(f_.dir()))
        EXPECT_EQ(e.path().filename().string().find(".lunaro-kopi-"), std::string::npos) << e.path();
}

// A full disk (here a file size limit for this process): the write fails naming the attachment,
// not a temporary file, and leaves no temporary file and no row behind.
TEST_F(Attachments, AFailedWriteNamesTheAttachmentAndLeavesNoTemporaryFile) {
    testing::CallOutcome out = call_past_1_mib("cache_attachment", {{"attachmentId", 11}});
    ASSERT_TRUE(out.reply.has_value());
    ASSERT_FALSE(out.reply->ok);
    const std::string detail = out.reply->error["detail"];
    // The name is the row's filename, which the user knows, and the text after the dash is the
    // system's message for EFBIG.
    EXPECT_EQ(detail, "kunne ikke skrive vedhæftningen faktura.pdf — File too large");
    EXPECT_EQ(out.reply->error["class"], "local");
    // The iterator throws if the folder is missing, so this also needs the failed write to leave
    // the cache folder itself in place.
    for (const auto& e : fs::directory_iterator(cache_dir())) ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    // With room again, the same attachment is written.
    EXPECT_EQ(f_.value("cache_attachment", {{"attachmentId", 11}})["bytes"], kPdf.size());
}

// A cache cleaner that removes the folder while the program runs: the next attachment is written
// to the folder made anew at the same place, the one the page is served from.
TEST_F(Attachments, ACacheFolderRemovedWhileRunningIsMadeAgain) {
    ASSERT_EQ(f_.value("cache_attachment", {{"attachmentId", 10}})["bytes"], kPng.size());
    // The row for attachment 10 stays in the table while its file is gone, which is the state the
    // last check starts from.
    fs::remove_all(cache_dir());
    nlohmann::ordered_json v = f_.value("cache_attachment", {{"attachmentId", 11}});
    EXPECT_EQ(v["path"], (cache_dir() / "vedhaeftning-11.bin").string());
    EXPECT_EQ(testing::read_file(cache_dir() / "vedhaeftning-11.bin"), kPdf);
    // The entry whose file went with the folder is fetched again.
    EXPECT_EQ(testing::read_file(f_.value("cache_attachment", {{"attachmentId", 10}})["path"].get<std::string>()), kPng);
}

// The stored path becomes part of an IMAP command. One with a line break in it, such as "2\r\nX
// LOGOUT", would end that command and begin another, so the path has to be parsed before a
// connection is opened.
TEST_F(Attachments, AnInvalidStoredPathFailsWithoutContactingTheServer) {
    for (const char* path : {"2]", "1..2", "2\r\nX LOGOUT"}) {
        f_.exec("DELETE FROM attachment_cache");
        // A bound parameter carries the CR LF into the row as it is, with no quoting in between.
        auto st = Stmt::prepare(f_.db(), "UPDATE attachments SET path = ?1 WHERE id = 10");
        ASSERT_TRUE(st.ok());
        ASSERT_TRUE(st->bind(1, std::string_view(path)).ok());
        ASSERT_TRUE(st->run().ok());
        std::size_t before = sessions();
        nlohmann::ordered_json e = f_.error("cache_attachment", {{"attachmentId", 10}});
        EXPECT_EQ(e["detail"], std::string("ugyldig delsti ") + path);
        EXPECT_EQ(e["class"], "local");
        EXPECT_EQ(sessions(), before) << path;
    }
}

TEST_F(Attachments, MissingRowsAndGoneMessages) {
    // An id that has never been in the store gets the plain "does not exist" answer, in contrast
    // to attachment 10 below, whose message was known and then found deleted.
    nlohmann::ordered_json missing = f_.error("cache_attachment", {{"attachmentId", 999}});
    EXPECT_EQ(missing["detail"], "vedhæftningen findes ikke");
    EXPECT_EQ(missing["class"], "local");

    // Removes the mail behind the program's back: the local rows are still there, so the next
    // fetch is what discovers the loss.
    dovecot().doveadm({"expunge", "-u", kUser, "mailbox", folder_, "all"});
    // Gone on the server: the answer says so (no advice to synchronise again), and the local
    // message goes with its attachment rows.
    nlohmann::ordered_json gone = f_.error("cache_attachment", {{"attachmentId", 10}});
    EXPECT_EQ(gone["detail"], "beskeden er slettet på serveren");
    EXPECT_EQ(gone["class"], "mailbox_gone");
    EXPECT_EQ(gone["retryable"], false);
    EXPECT_NE(gone["action"].get<std::string>().find("slettet på serveren"), std::string::npos) << gone.dump();
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachments WHERE id = 10"), 0);
    // Asked again, for the attachment or the message's text, the answer is the same.
    for (const auto& [command, args] : {std::pair<std::string, nlohmann::json>{"cache_attachment", {{"attachmentId", 10}}},
                                        {"fetch_message_html", {{"id", 1}}},
                                        {"message_html", {{"id", 1}}}}) {
        // By now the rows are gone, yet the whole answer must equal the first one. Looking up the
        // missing row alone would give the answer of id 999 instead.
        nlohmann::ordered_json again = f_.error(command, args);
        EXPECT_EQ(again, gone) << command;
    }
}

// Nothing fetches an attachment again by itself: a server out of reach, or one that asks us to
// wait, gets advice to try again, not a promise that Lunaro will.
TEST_F(Attachments, AServerOutOfReachOrAskingToWaitAsksTheUserToTryAgain) {
    // Declared outside the loop so that the server is still listening when its port is used in the
    // second round.
    testsrv::FakeImap limited("limit");  // LOGIN answered NO [LIMIT]
    const struct {
        std::string cls;
        uint16_t port;
        std::string action;
    } servers[] = {
        {"network", testsrv::closed_port(), "Vedhæftningen blev ikke hentet. Tjek din internetforbindelse, og prøv igen."},
        {"rate_limit", limited.port(), "Serveren beder os vente. Vent lidt, og hent vedhæftningen igen."},
    };
    const fs::path dest = f_.dir() / "faktura.pdf";
    f_.state().picked_paths.remember(PickKind::Write, dest.string());
    for (const auto& server : servers) {
        f_.exec("UPDATE accounts SET port = " + std::to_string(server.port));
        for (const auto& [command, args] : {std::pair<std::string, nlohmann::json>{"cache_attachment", {{"attachmentId", 11}}},
                                            {"save_attachment", {{"attachmentId", 11}, {"destination", dest.string()}}}}) {
            // Saving has to fetch first when nothing is cached, so both commands meet the same
            // server error and must give the same advice.
            nlohmann::ordered_json e = f_.error(command, args);
            EXPECT_EQ(e["class"], server.cls) << command << ": " << e.dump();
            EXPECT_EQ(e["retryable"], true) << command;
            EXPECT_EQ(e["action"], server.action) << command;
        }
    }
    EXPECT_FALSE(fs::exists(dest));
}

// The folder deleted and made anew on the server under the same name: its UID 1 is another
// message, whose bytes must not be cached for the old row's attachment.
TEST_F(Attachments, AFolderMadeAnewGivesNoForeignBytes) {
    // The flow format prints key=value, so the digits begin after the first "=", and stoll stops
    // at the first character that is not a digit. The folder name comes from the fixture's counter
    // and holds no "=".
    const std::string status = dovecot().doveadm({"-f", "flow", "mailbox", "status", "-u", kUser, "uidvalidity", folder_});
    f_.exec("UPDATE mailboxes SET uidvalidity = " + std::to_string(std::stoll(status.substr(status.find('=') + 1))) +
            " WHERE id = 1");
    // After these two steps the name and UID 1 match the old row again; the UIDVALIDITY is what
    // tells the new mailbox from the old.
    dovecot().doveadm({"mailbox", "delete", "-u", kUser, folder_});
    dovecot().deliver(kUser, folder_, mail_with_attachments());
    nlohmann::ordered_json e = f_.error("cache_attachment", {{"attachmentId", 10}});
    EXPECT_EQ(e["detail"], "vedhæftningen findes ikke");
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    EXPECT_FALSE(fs::exists(cache_dir() / "vedhaeftning-10.png"));
}

TEST_F(Attachments, ARowReusedDuringTheFetchGetsNoForeignBytes) {
    // Runs from load_credential, after the command has taken up part 2 of the old row. The row
    // must therefore be compared once more when the bytes arrive, or the image would be stored for
    // what is now "anden.txt".
    during_fetch_ = [&] { f_.exec("UPDATE attachments SET path = '4', filename = 'anden.txt' WHERE id = 10"); };
    nlohmann::ordered_json e = f_.error("cache_attachment", {{"attachmentId", 10}});
    EXPECT_EQ(e["detail"], "vedhæftningen findes ikke");
    EXPECT_EQ(testing::query_int(f_.db(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    EXPECT_FALSE(fs::exists(cache_dir() / "vedhaeftning-10.png"));
}

TEST_F(Attachments, AChangedClassificationLeavesOneFile) {
    ASSERT_EQ(f_.value("cache_attachment", {{"attachmentId", 10}})["mime"], "image/png");
    // Declared otherwise now, and its file found invalid: fetched again and filed as "bin".
    f_.exec("UPDATE attachments SET mime = 'application/octet-stream' WHERE id = 10");
    // The new declaration would not by itself show that a refetch happened, so the file is
    // shortened to make the entry invalid. The refetch writes a .bin, and the .png under the old
    // name must go.
    testing::write_file(cache_dir() / "vedhaeftning-10.png", "kort");
    ASSERT_EQ(f_.value("cache_attachment", {{"attachmentId", 10}})["mime"], "application/octet-stream");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(cache_dir())) files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"vedhaeftning-10.bin"});
}

// A mail in `folder` whose one attachment (part 2, application/octet-stream) holds `bytes`.
void deliver_one_attachment(const std::string& folder, const std::string& bytes) {
    // The text is part 1 and the attachment part 2, which is the path that store_one_attachment
    // writes.
    dovecot().deliver(kUser, folder,
                      "From: a@example.test\r\nSubject: delt\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nse her\r\n"
                      "--b\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                          wrap(base64_encode(bytes)) + "--b--\r\n");
}

// The rows a synchronisation writes for that mail as UID 1 of `folder`: its attachment is 10.
void store_one_attachment(Db& db, const std::string& folder) {
    testing::exec_or_fail(db, "INSERT INTO accounts (id, email, host, port) VALUES (1, '" + kUser + "', '127.0.0.1', " +
                                  std::to_string(dovecot().tls_port()) + ");"
                                  "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, '" + folder + "');"
                                  "INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1);"
                                  "INSERT INTO attachments (id, message_id, path, filename, mime, size, mime_header) VALUES "
                                  "(10, 1, '2', 'data.bin', 'application/octet-stream', 5400, 'Content-Type: "
                                  "application/octet-stream' || char(13, 10) || 'Content-Transfer-Encoding: base64' || "
                                  "char(13, 10));");
}

// Two data folders that share one cache folder (XDG_CACHE_HOME the same, XDG_DATA_HOME not), each
// with an attachment 10 of the same size but its own bytes: each program is answered and saves
// its own bytes, a start of one leaves the other's files, and the folder each serves files from
// (the asset route's and the opener's scope) holds none of the other's.
TEST(SharedCacheFolder, TwoDataFoldersNeverServeOrEvictEachOthersAttachments) {
    // Installed before the programs start, so that they find the in-memory store from the
    // beginning.
    set_credential_store(make_memory_credential_store());
    testing::ScratchDir dir;
    const fs::path cache = dir.path() / "cache" / LUNARO_APP_ID;
    struct Program {
        std::string bytes;
        AppPaths paths;
        AppHandle app;
    };
    // Both files are 4000 bytes long and both attachments have id 10, so neither the size nor the
    // file name can tell them apart; a mix-up shows only in the bytes.
    Program a{std::string(4000, 'a'), {dir.path() / "a" / LUNARO_APP_ID, cache}, {}};
    Program b{std::string(4000, 'b'), {dir.path() / "b" / LUNARO_APP_ID, cache}, {}};
    // Both start hooks do nothing, so the test sets off no work of theirs in the background.
    const StartupStarts nothing{[](const AppHandle&) { return Status(); }, [](const AppHandle&) {}};
    // The old handle is dropped before setup_app runs on the same paths, as when a program has
    // ended and is started again. An ASSERT that fails in here returns from the lambda only, not
    // from the test.
    auto start = [&](Program& p) {
        p.app = AppHandle();
        ASSERT_TRUE(setup_app(p.app, p.paths, nothing).ok());
        p.app.state().load_credential = [](const AccountInfo&) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{kUser, kPassword});
        };
    };
    int n = 0;
    for (Program* p : {&a, &b}) {
        const std::string folder = "Delt" + std::to_string(++n);
        deliver_one_attachment(folder, p->bytes);
        start(*p);
        // The rows can go in only after the start, since it is setup_app that opens the program's
        // database.
        store_one_attachment(*p->app.state().db.lock(), folder);
    }
    // Returns an empty path on failure, because ASSERT is not possible in a lambda that returns a
    // value; the reads that follow then fail as well.
    auto cached = [](Program& p) {
        testing::CallOutcome out = testing::call_command(p.app, "cache_attachment", {{"attachmentId", 10}});
        EXPECT_TRUE(out.reply && out.reply->ok) << (out.reply ? out.reply->error.dump() : "no answer");
        return out.reply && out.reply->ok ? fs::path(out.reply->value["path"].get<std::string>()) : fs::path();
    };
    const fs::path a_file = cached(a), b_file = cached(b);
    EXPECT_EQ(testing::read_file(b_file), b.bytes);
    // Taken after both programs have fetched, so the count must stay put while A is answered from
    // its cache, even after B's restart.
    const std::size_t before = dovecot().session_records().size();
    EXPECT_EQ(testing::read_file(cached(a)), a.bytes) << "A is answered B's file";
    EXPECT_EQ(dovecot().session_records().size(), before) << "A's own file is still a hit";

    const fs::path saved = dir.path() / "gemt.bin";
    a.app.state().picked_paths.remember(PickKind::Write, saved.string());
    testing::CallOutcome save =
        testing::call_command(a.app, "save_attachment", {{"attachmentId", 10}, {"destination", saved.string()}});
    ASSERT_TRUE(save.reply && save.reply->ok);
    EXPECT_EQ(testing::read_file(saved), a.bytes);

    // B starts again (its start tidies its cache), and A's file stays A's, still a hit.
    start(b);
    EXPECT_EQ(testing::read_file(a_file), a.bytes);
    EXPECT_EQ(cached(a), a_file);
    EXPECT_EQ(dovecot().session_records().size(), before);
    // What A serves through its asset route and opens with its opener lies in its own folder only.
    EXPECT_TRUE(host::resolve_in_scope(a_file.string(), a.app.state().attachments_dir).ok());
    // Both files lie under the one shared cache folder. A scope set to that folder would let this
    // path through, so each program's scope has to be its own folder within it.
    EXPECT_FALSE(host::resolve_in_scope(b_file.string(), a.app.state().attachments_dir).ok());
}

// A link at the data folder's attachment cache folder, pointing at a folder of the user's
// documents, or a file at its name: nothing there or behind it is deleted, the attachments are
// still delivered (from a folder of this run, fetched each time, never cached), the first answer
// tells the user why once, and the asset route's and the opener's scope is that run folder.
TEST(UnusableCacheFolder, NothingBehindItIsDeletedAndAttachmentsAreStillDelivered) {
    set_credential_store(make_memory_credential_store());
    const std::string bytes(4000, 'q');
    const std::string folder = "Ingen-cache";
    deliver_one_attachment(folder, bytes);
    // `make` puts the obstacle at the cache folder's place, and `said` is the part of the notice
    // that follows the path.
    const struct {
        const char* what;
        std::function<void(const fs::path& at, const fs::path& documents)> make;
        const char* said;
    } cases[] = {
        {"a link to the user's documents", [](const fs::path& at, const fs::path& documents) { fs::create_symlink(documents, at); },
         " er et link, ikke en mappe. Intet af det, linket peger på, bliver rørt, og hver vedhæftning hentes fra serveren, "
         "hver gang du åbner eller gemmer den. Fjern linket, og start Lunaro igen."},
        {"a file", [](const fs::path& at, const fs::path&) { testing::write_file(at, "brugerens fil"); },
         " er ikke en mappe. Det, der ligger der, bliver ikke rørt, og hver vedhæftning hentes fra serveren, hver gang du "
         "åbner eller gemmer den. Flyt det væk, og start Lunaro igen."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::ScratchDir dir;
        const AppPaths paths{dir.path() / "data" / LUNARO_APP_ID, dir.path() / "cache" / LUNARO_APP_ID};
        fs::create_directories(paths.data_dir);
        const fs::path shared = paths.cache_dir / "attachments";
        fs::create_directories(shared);
        // Computed from the same two paths that setup_app is given, so the obstacle lies exactly
        // where the program will look for its folder.
        const fs::path at = attachment_cache_folder(shared, paths.data_dir);
        const fs::path documents = dir.path() / "Dokumenter";
        fs::create_directories(documents);
        // Files of the cache's own names and the user's own, none of them known to any row.
        const std::map<std::string, std::string> documents_held = {
            {"vedhaeftning-10.bin", "ligner en cachefil"}, {".vedhaeftning-3-5.tmp", "ligner en rest"}, {"referat.txt", "mit referat"}};
        for (const auto& [name, content] : documents_held) testing::write_file(documents / name, content);
        // Must come before setup_app, since the start is when the folder is opened and the run
        // folder chosen in its stead.
        c.make(at, documents);

        AppHandle app;
        const StartupStarts nothing{[](const AppHandle&) { return Status(); }, [](const AppHandle&) {}};
        ASSERT_TRUE(setup_app(app, paths, nothing).ok());
        AppState& state = app.state();
        state.load_credential = [](const AccountInfo&) -> Result<LoginCredential> {
            return LoginCredential(PasswordCredential{kUser, kPassword});
        };
        store_one_attachment(*state.db.lock(), folder);
        // The program has moved to another folder for this run, and with it the scope of what may
        // be served and opened.
        EXPECT_NE(state.attachments_dir, at);

        const std::size_t before = dovecot().session_records().size();
        std::vector<nlohmann::ordered_json> answers;
        // Two identical requests: the first answer carries the notice and the second does not,
        // while both have to go to the server.
        for (int i = 0; i < 2; ++i) {
            testing::CallOutcome out = testing::call_command(app, "cache_attachment", {{"attachmentId", 10}});
            ASSERT_TRUE(out.reply && out.reply->ok) << (out.reply ? out.reply->error.dump() : "no answer");
            answers.push_back(out.reply->value);
        }
        EXPECT_EQ(answers[0]["notice"], "Lunaro mellemlagrer ikke vedhæftninger i denne kørsel: " + at.string() + c.said);
        EXPECT_FALSE(answers[1].contains("notice")) << "told once";
        for (const auto& a : answers) {
            EXPECT_EQ(a["bytes"], bytes.size());
            const fs::path file = a["path"].get<std::string>();
            EXPECT_EQ(file.parent_path(), state.attachments_dir);
            EXPECT_EQ(testing::read_file(file), bytes);
            // What the asset route and the opener reach is this run's folder, never what the link names.
            EXPECT_TRUE(host::resolve_in_scope(file.string(), state.attachments_dir).ok());
        }
        EXPECT_FALSE(host::resolve_in_scope((documents / "referat.txt").string(), state.attachments_dir).ok());
        EXPECT_EQ(dovecot().session_records().size(), before + 2) << "nothing is cached: each is fetched";
        EXPECT_EQ(testing::query_int(*state.db.lock(), "SELECT COUNT(*) FROM attachment_cache"), 0);

        const fs::path saved = dir.path() / "gemt.bin";
        state.picked_paths.remember(PickKind::Write, saved.string());
        testing::CallOutcome save = testing::call_command(app, "save_attachment", {{"attachmentId", 10}, {"destination", saved.string()}});
        ASSERT_TRUE(save.reply && save.reply->ok) << (save.reply ? save.reply->error.dump() : "no answer");
        EXPECT_EQ(testing::read_file(saved), bytes);

        // A start after this one, with the link still there, deletes nothing either.
        AppHandle again;
        // Starts a second program on the same paths while the first is still open, so its tidying
        // also meets the planted link or file.
        ASSERT_TRUE(setup_app(again, paths, nothing).ok());
        std::map<std::string, std::string> found;
        for (const auto& e : fs::directory_iterator(documents)) found[e.path().filename().string()] = testing::read_file(e.path());
        // Comparing names and contents as a whole catches a deleted, changed or added file alike.
        // Two of the names fit the cache's own pattern, so a clean-up that followed the link would
        // take them.
        EXPECT_EQ(found, documents_held);
        if (fs::is_regular_file(at) && !fs::is_symlink(at)) {
            EXPECT_EQ(testing::read_file(at), "brugerens fil");
        }

        // The run's folder goes with the run.
        const fs::path run_folder = state.attachments_dir;
        // The folder's path was copied first, as `state` refers into the program that is closed
        // here.
        close_app(app);
        close_app(again);
        EXPECT_FALSE(fs::exists(run_folder));
    }
}

}  // namespace
}  // namespace lunaro
