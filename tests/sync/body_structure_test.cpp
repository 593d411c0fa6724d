// Body structures as servers send them, parsed by libetpan, then planned and walked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/etpan_fetch.h"
#include "reading/attachments.h"
#include "sync/parse/attachment_names.h"
#include "sync/parse/body_structure.h"

namespace lunaro {
namespace {

// Turns a plan into one comparable string, such as "1:plain,2:html". The parts keep their order,
// so a table row checks the order of choice as well as the choice itself.
std::string plan_text(const TextPlan& plan) {
    if (std::holds_alternative<TextPlanWhole>(plan)) return "whole";
    if (std::holds_alternative<TextPlanNone>(plan)) return "none";
    std::string out;
    for (const TextPart& p : std::get<std::vector<TextPart>>(plan)) {
        if (!out.empty()) out += ",";
        out += path_text(p.path) + ":" + p.subtype;
    }
    return out;
}

// Joins the section path, file name, type and size of each attachment, for example
// "2|faktura.pdf|application/pdf|5000".
std::vector<std::string> attachment_texts(const std::vector<AttachmentPart>& parts) {
    std::vector<std::string> out;
    for (const AttachmentPart& a : parts)
        out.push_back(path_text(a.path) + "|" + a.filename + "|" + a.mime + "|" + std::to_string(a.size));
    return out;
}

// These macros expand to string literals, which the compiler joins when they stand side by side,
// so a structure is built by writing its parts in a row. The size is turned into text: PLAIN(120)
// is a leaf of 120 octets.
#define PLAIN(size) "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"utf-8\") NIL NIL \"QUOTED-PRINTABLE\" " #size " 2 NIL NIL NIL NIL)"
#define HTML(size) "(\"TEXT\" \"HTML\" (\"CHARSET\" \"utf-8\") NIL NIL \"7BIT\" " #size " 2 NIL NIL NIL NIL)"
// Carries the same name both as a type parameter and in the disposition, so it does not show which
// of the two is used.
#define PDF "(\"APPLICATION\" \"PDF\" (\"NAME\" \"faktura.pdf\") NIL NIL \"BASE64\" 5000 NIL (\"ATTACHMENT\" (\"FILENAME\" \"faktura.pdf\")) NIL NIL)"
// Has no name anywhere, so its file name must be made from its path and type. The INLINE
// disposition does not keep it from being listed as an attachment.
#define JPEG_NONAME "(\"IMAGE\" \"JPEG\" NIL \"<img1@x>\" NIL \"BASE64\" 4000 NIL (\"INLINE\" NIL) NIL NIL)"
// The subject is spliced in as it stands, so the caller passes either NIL or an IMAP string with
// its own quotes.
#define ENVELOPE(subject) "(\"Mon, 1 Jan 2024 10:00:00 +0000\" " subject " ((\"Ann\" NIL \"ann\" \"x.dk\")) NIL NIL NIL NIL NIL NIL \"<m1@x.dk>\")"
// The name stands in the type parameters alone and there is no disposition, so the rows that use
// it test that source of a file name.
#define OCTET(name) "(\"APPLICATION\" \"OCTET-STREAM\" (\"NAME\" " name ") NIL NIL \"BASE64\" 10 NIL NIL NIL NIL)"

// One structure and what three functions make of it. has_attachments is given separately from the
// list because structure_has_attachments is a function of its own that must agree with the walk.
struct Case {
    const char* name;
    std::string fetch;  // the BODYSTRUCTURE value
    std::string plan;
    std::vector<std::string> attachments;
    bool has_attachments;
};

// A flat multipart with n equal text leaves. With 11 of them the plan stops after the tenth, and
// the eleventh does not turn into an attachment.
std::string many_plain(int n) {
    std::string s = "(";
    for (int i = 0; i < n; ++i) s += PLAIN(10);
    return s + " \"MIXED\" (\"BOUNDARY\" \"b\") NIL NIL NIL)";
}

// Puts one text leaf and one PDF inside depth multiparts, where each outer one has a single child.
// A depth of 2 gives ((text PDF "MIXED") "MIXED"), with the leaf at 1.1 and the PDF at 1.2.
std::string nested(int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(";
    s += PLAIN(10) PDF;
    for (int i = 0; i < depth; ++i) s += " \"MIXED\")";
    return s;
}

// Makes text whose octet count is three times its character count, to tell a limit in octets from
// one in characters.
std::string euros(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "€";  // 3 octets each
    return s;
}

// Sections are numbered from 1, so n = 2 gives "1:plain,2:plain".
std::string many_plain_plan(int n) {
    std::string s;
    for (int i = 1; i <= n; ++i) s += (i > 1 ? "," : "") + std::to_string(i) + ":plain";
    return s;
}

// Where the parts stand in another order, plain text is still planned before HTML, as in
// "2.1:plain,1:html". In the row with the long subject, 83 signs of 3 octets and ".eml" make 253
// octets, while 84 would make 256 and pass the limit. An enclosed message gives text to the plan
// and is also listed as an attachment.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"plain", PLAIN(120), "whole", {}, false},
        {"calendar", "(\"TEXT\" \"CALENDAR\" (\"CHARSET\" \"utf-8\" \"METHOD\" \"REQUEST\") NIL NIL \"7BIT\" 300 10 NIL NIL NIL NIL)",
         "none", {}, false},
        // A message that is one file lists that file: its body is section 1.
        {"pdf alone", PDF, "none", {"1|faktura.pdf|application/pdf|5000"}, true},
        {"jpeg alone without a name", JPEG_NONAME, "none", {"1|del-1.jpg|image/jpeg|4000"}, true},
        // A type the server reports empty is text/plain, wherever it stands.
        {"empty type alone", "(\"\" \"\" (\"CHARSET\" \"us-ascii\") NIL NIL \"7BIT\" 40 NIL NIL NIL NIL)", "whole", {}, false},
        {"empty type in a mixed", "((\"\" \"\" NIL NIL NIL \"7BIT\" 40 NIL NIL NIL NIL)" PDF " \"MIXED\")", "1:plain",
         {"2|faktura.pdf|application/pdf|5000"}, true},
        // A message that is itself an enclosed message: the enclosed text is 1.1, as 1 is the
        // enclosed message with its header; the enclosed message is the attachment.
        {"enclosed message alone, single leaf",
         "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 800 " ENVELOPE("\"Videre\"") " " PLAIN(12) " 20)",
         "1.1:plain", {"1|Videre.eml|message/rfc822|800"}, true},
        {"enclosed message alone, multipart",
         "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 900 " ENVELOPE("NIL") " ((" PLAIN(11) HTML(22)
         " \"ALTERNATIVE\")" PDF " \"MIXED\") 30)",
         "1.1.1:plain,1.1.2:html", {"1|del-1.eml|message/rfc822|900"}, true},
        {"alternative", "(" PLAIN(10) HTML(20) " \"ALTERNATIVE\" (\"BOUNDARY\" \"b1\") NIL NIL NIL)", "1:plain,2:html", {}, false},
        {"mixed with pdf",
         "((" PLAIN(10) HTML(20) " \"ALTERNATIVE\")" PDF " \"MIXED\" (\"BOUNDARY\" \"b0\") NIL NIL NIL)",
         "1.1:plain,1.2:html", {"2|faktura.pdf|application/pdf|5000"}, true},
        {"plain leaf as attachment",
         "(" PLAIN(10) "(\"TEXT\" \"PLAIN\" (\"CHARSET\" \"us-ascii\" \"NAME\" \"noter.txt\") NIL NIL \"7BIT\" 30 1 NIL (\"ATTACHMENT\" NIL) NIL NIL) \"MIXED\")",
         "1:plain", {"2|noter.txt|text/plain|30"}, true},
        {"related with inline image", "(" HTML(20) JPEG_NONAME " \"RELATED\")", "1:html", {"2|del-2.jpg|image/jpeg|4000"}, true},
        {"image without name at 1.2", "((" HTML(20) JPEG_NONAME " \"RELATED\")" PDF " \"MIXED\")", "1.1:html",
         {"1.2|del-1.2.jpg|image/jpeg|4000", "2|faktura.pdf|application/pdf|5000"}, true},
        {"forwarded message with multipart body",
         "(" PLAIN(10) "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 900 " ENVELOPE("\"Re: Tilbud\"")
         " (" PLAIN(11) HTML(22) " \"ALTERNATIVE\") 30 NIL (\"ATTACHMENT\" NIL) NIL NIL) \"MIXED\")",
         "1:plain,2.1:plain,2.2:html", {"2|Re_ Tilbud.eml|message/rfc822|900"}, true},
        {"forwarded message without subject, single leaf",
         "(" PLAIN(10) "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 800 " ENVELOPE("NIL") " " PLAIN(12)
         " 20 NIL NIL NIL NIL) \"MIXED\")",
         "1:plain,2.1:plain", {"2|del-2.eml|message/rfc822|800"}, true},
        {"forwarded message with encoded subject",
         "(" HTML(10) "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 800 " ENVELOPE("\"=?utf-8?q?K=C3=B8b_nu?=\"") " " PLAIN(12)
         " 20 NIL NIL NIL NIL) \"MIXED\")",
         "2.1:plain,1:html", {"2|Køb nu.eml|message/rfc822|800"}, true},
        // 120 characters of subject are 360 octets: the name with ".eml" stays within 255.
        {"forwarded message with a long subject",
         "(" PLAIN(10) "(\"MESSAGE\" \"RFC822\" NIL NIL NIL \"7BIT\" 800 (\"Mon, 1 Jan 2024 10:00:00 +0000\" \"" +
             euros(130) + "\" NIL NIL NIL NIL NIL NIL NIL \"<m1@x.dk>\") " PLAIN(12) " 20 NIL NIL NIL NIL) \"MIXED\")",
         "1:plain,2.1:plain", {"2|" + euros(83) + ".eml|message/rfc822|800"}, true},
        {"eleven plain leaves", many_plain(11), many_plain_plan(10), {}, false},
        {"encoded file name", "(" PLAIN(10) OCTET("\"=?utf-8?B?w6ZibGUucGRm?=\"") " \"MIXED\")", "1:plain",
         {"2|æble.pdf|application/octet-stream|10"}, true},
        {"reserved characters in file name", "(" PLAIN(10) OCTET("\"a/b:c?.txt\"") " \"MIXED\")", "1:plain",
         {"2|a_b_c_.txt|application/octet-stream|10"}, true},
        {"file name of dots and spaces", "(" PLAIN(10) OCTET("\". . .\"") " \"MIXED\")", "1:plain",
         {"2|vedhaeftning|application/octet-stream|10"}, true},
        {"empty file name", "(" PLAIN(10) OCTET("\"\"") " \"MIXED\")", "1:plain",
         {"2|vedhaeftning|application/octet-stream|10"}, true},
        {"nesting within the limit", nested(20), std::string(20, 'x'), {}, true},
        {"nesting beyond the limit", nested(80), "none", {}, false},
    };
    return all;
}

TEST(BodyStructure, TableOfServerStructures) {
    // Parses each structure from a complete FETCH response, so the tree is the one that libetpan
    // builds and not one made by hand.
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto node = test::parse_fetch_bodystructure("* 1 FETCH (UID 7 BODYSTRUCTURE " + c.fetch + ")");
        ASSERT_TRUE(node.has_value());
        std::string expected_plan = c.plan;
        // Twenty letters x mark the row with 20 levels, whose long paths are built here and not
        // spelled out in the table. That row's own attachment list is empty and is not compared.
        if (expected_plan == std::string(20, 'x')) {
            // 20 levels of mixed: the plain leaf sits at 1.1.….1 (21 numbers).
            std::string path = "1";
            for (int i = 0; i < 20; ++i) path += ".1";
            // Takes one ".1" off again, which leaves 20 numbers, one per multipart level. With a
            // single level the leaf would be at 1.
            path.resize(path.size() - 2);
            expected_plan = path + ":plain";
            // The PDF is the sibling right after the text leaf, so its path differs in the last
            // number: 2 in place of 1.
            std::string pdf = path.substr(0, path.size() - 1) + "2";
            EXPECT_EQ(attachment_texts(walk_body_structure(*node)),
                      std::vector<std::string>{pdf + "|faktura.pdf|application/pdf|5000"});
        } else {
            EXPECT_EQ(attachment_texts(walk_body_structure(*node)), c.attachments);
        }
        EXPECT_EQ(plan_text(select_text_parts(*node)), expected_plan);
        EXPECT_EQ(structure_has_attachments(*node), c.has_attachments);
    }
}

TEST(BodyStructure, MimeHeaderOfTextPart) {
    auto node = test::parse_fetch_bodystructure("* 1 FETCH (BODYSTRUCTURE (" PLAIN(10) HTML(20) " \"ALTERNATIVE\"))");
    ASSERT_TRUE(node.has_value());
    auto parts = std::get<std::vector<TextPart>>(select_text_parts(*node));
    ASSERT_EQ(parts.size(), 2u);
    // The type is written as "text" and the known encoding in lower case, while the subtype and
    // the parameter name keep the server's spelling. Each field ends with CR LF.
    EXPECT_EQ(parts[0].mime_header,
              "Content-Type: text/PLAIN; CHARSET=\"utf-8\"\r\nContent-Transfer-Encoding: quoted-printable\r\n");
    EXPECT_EQ(parts[1].mime_header, "Content-Type: text/HTML; CHARSET=\"utf-8\"\r\nContent-Transfer-Encoding: 7bit\r\n");
}

TEST(BodyStructure, ServerTextCannotAddHeaderFields) {
    // A literal may carry CR and LF; in the synthetic header they become spaces.
    std::string fetch =
        "* 1 FETCH (BODYSTRUCTURE ((\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1 NIL NIL NIL NIL)"
        "(\"APPLICATION\" \"X\" (\"NAME\" {20}\r\nx\"a\\b\r\nBcc: e@vil.dk) NIL NIL \"X-WEIRD\" 3 NIL NIL NIL NIL) \"MIXED\"))";
    // The literal announces 20 octets: 5 for x, quote, a, backslash and b, 2 for CR LF and 13 for
    // the rest. The count has to match if the text is changed, or the parser would read on at the
    // wrong place.
    auto node = test::parse_fetch_bodystructure(fetch);
    ASSERT_TRUE(node.has_value());
    auto atts = walk_body_structure(*node);
    ASSERT_EQ(atts.size(), 1u);
    // The quote and the backslash are escaped with a backslash, and CR and LF give one space each,
    // hence two. Without this the server's text would close the quoted value or begin a field of
    // its own. The unknown encoding is written as it was sent.
    EXPECT_EQ(atts[0].mime_header,
              "Content-Type: application/X; NAME=\"x\\\"a\\\\b  Bcc: e@vil.dk\"\r\n"
              "Content-Transfer-Encoding: X-WEIRD\r\n");
    // The file name follows stricter rules than the header: the quote, the backslash, CR, LF and
    // the colon become one underscore each.
    EXPECT_EQ(atts[0].filename, "x_a_b__Bcc_ e@vil.dk");
}

// Without a name the result is "del-", the section path, a dot and an ending. Some subtypes have
// an ending of their own, such as jpeg to jpg; others are used as they are. The type is X
// throughout, so the ending depends on the subtype alone.
TEST(BodyStructure, DescribeAttachmentFallbackNames) {
    struct { const char* subtype; const char* name; } rows[] = {
        {"RFC822", "del-3.eml"}, {"jpeg", "del-3.jpg"}, {"PLAIN", "del-3.txt"}, {"x-foo", "del-3.x-foo"}, {"", "del-3."},
        // The subtype is the server's: reserved characters are replaced, nothing else changes.
        {"x/y. ", "del-3.x_y. "},
    };
    for (const auto& r : rows) {
        AttachmentPart a = describe_attachment_part({3}, "X", r.subtype, {}, std::nullopt,
                                                    TransferEncoding::Base64, "", 9);
        EXPECT_EQ(a.filename, r.name) << r.subtype;
    }
    // Long fallback names are cut to 255 octets, not to 120 characters.
    std::string long_subtype(300, 'z');
    // "del-3." takes 6 octets, which leaves 255 - 6 = 249 for the subtype.
    EXPECT_EQ(describe_attachment_part({3}, "X", long_subtype, {}, std::nullopt, TransferEncoding::Base64, "", 9).filename,
              "del-3." + std::string(249, 'z'));
    // 64 numbers of 10 digits and 63 dots make 703 octets, so the path alone exceeds the limit and
    // the name is cut in the middle of it.
    PartPath deep(64, 4000000000u);
    EXPECT_EQ(describe_attachment_part(deep, "X", "", {}, std::nullopt, TransferEncoding::Base64, "", 9).filename,
              ("del-" + path_text(deep)).substr(0, 255));
    // The disposition's file name wins over the Content-Type name.
    AttachmentPart a = describe_attachment_part({1, 2}, "Image", "PNG", {{"name", "ct.png"}},
                                                BodyDisposition{"inline", {{"FileName", "disp.png"}}},
                                                TransferEncoding::Base64, "", 9);
    // The parameter was sent as FileName, so parameter names are compared without regard to case.
    EXPECT_EQ(a.filename, "disp.png");
    // The stored type is in lower case, while the header below keeps the spelling Image/PNG. That
    // header repeats the type's name parameter and leaves out the disposition.
    EXPECT_EQ(a.mime, "image/png");
    EXPECT_EQ(a.mime_header, "Content-Type: Image/PNG; name=\"ct.png\"\r\nContent-Transfer-Encoding: base64\r\n");
}

TEST(BodyStructure, AttachmentNamesInRfc2231Form) {
    // An expected name and the parameters it is read from. disposition and type are kept apart
    // because the order between the two sources is part of what is tested.
    struct Row {
        const char* what;
        std::vector<MimeParam> disposition;
        std::vector<MimeParam> type;
        const char* name;
    };
    // In RFC 2231 a trailing star marks a value of the form charset'language'text with
    // percent-encoded octets, and *0, *1 and so on number the pieces of a split value. Names are
    // tried in this order: the disposition's extended form, its plain form, then the same two of
    // the type. Only when no form can be read cleanly is a damaged one read as far as possible,
    // with U+FFFD for unreadable octets. So "bad%C" gives way to the type's name, while "100%.txt"
    // with no rival is kept.
    const Row rows[] = {
        {"an extended name", {{"filename*", "utf-8''badev%C3%A6relse.png"}}, {}, "badeværelse.png"},
        {"a language and upper-case names", {{"FILENAME*", "UTF-8'da'%C3%A6%C3%B8%C3%A5%20rapport.txt"}}, {}, "æøå rapport.txt"},
        {"encoded continuations", {{"filename*0*", "utf-8''%C3%A6%C3%B8"}, {"filename*1*", "%C3%A5%20rapport"}, {"filename*2", ".txt"}}, {}, "æøå rapport.txt"},
        {"continuations out of order", {{"filename*1", "del.pdf"}, {"filename*0", "lang-"}}, {}, "lang-del.pdf"},
        {"a gap ends the continuations", {{"filename*0", "a"}, {"filename*2", "c"}}, {}, "a"},
        {"Latin-1", {{"filename*", "iso-8859-1''K%F8b.pdf"}}, {}, "Køb.pdf"},
        {"the extended form wins over the plain one", {{"filename", "plain.txt"}, {"filename*", "utf-8''%C3%A6.txt"}}, {}, "æ.txt"},
        {"the type's name in extended form", {}, {{"name*", "utf-8''%E2%82%AC.png"}}, "€.png"},
        {"the disposition wins over the type", {{"filename*", "utf-8''a.txt"}}, {{"name*", "utf-8''b.txt"}}, "a.txt"},
        // Bad encodings fall back to the next rule.
        {"a broken percent-encoding", {{"filename*", "utf-8''bad%G1.txt"}, {"filename", "ok.txt"}}, {}, "ok.txt"},
        {"a truncated percent-encoding", {{"filename*", "utf-8''bad%C"}}, {{"name", "type.txt"}}, "type.txt"},
        {"no charset quotes", {{"filename*", "badev%C3%A6relse.png"}, {"filename", "plain.png"}}, {}, "plain.png"},
        {"invalid UTF-8", {{"filename*", "utf-8''%FF%FE.txt"}}, {{"name*", "utf-8''%C3%A6.txt"}}, "æ.txt"},
        // Nothing better: the name is read as well as it can be rather than made up.
        {"an unknown charset", {{"filename*", "x-nonsense''abc.txt"}}, {}, "abc.txt"},
        {"an unknown charset, 8-bit", {{"filename*", "x-nonsense''K%F8b.txt"}}, {}, "K\uFFFDb.txt"},
        {"an invalid byte for the charset", {{"filename*", "utf-8''K%F8b%20%C3%A6.txt"}}, {}, "K\uFFFDb æ.txt"},
        {"continuations without a charset prefix", {{"filename*0*", "%C3%A6ble"}, {"filename*1*", ".txt"}}, {}, "æble.txt"},
        {"a stray percent", {{"filename*", "utf-8''100%.txt"}}, {}, "100%.txt"},
        {"the type's lossy name", {}, {{"name*", "x-nonsense''abc.pdf"}}, "abc.pdf"},
        {"a broken continuation", {{"filename*0*", "utf-8''%C3"}, {"filename*1*", "%ZZ"}, {"filename", "plain.txt"}}, {}, "plain.txt"},
        {"a leading zero is no section", {{"filename*00", "x.txt"}}, {}, "del-2.txt"},
        {"a plain name's encoded words", {{"filename", "=?utf-8?q?=C3=A6.txt?="}}, {}, "æ.txt"},
    };
    for (const Row& r : rows) {
        std::optional<BodyDisposition> d;
        // Rows without disposition parameters pass no disposition at all, so their name has to
        // come from the type or be made up.
        if (!r.disposition.empty()) d = BodyDisposition{"attachment", r.disposition};
        // The path 2 and the subtype plain are what give "del-2.txt" in the row where no parameter
        // counts as a name.
        AttachmentPart a = describe_attachment_part({2}, "text", "plain", r.type, d, TransferEncoding::Base64, "", 9);
        EXPECT_EQ(a.filename, r.name) << r.what;
    }
}

// These characters steer the direction of writing and have no shape of their own. After U+202E the
// rest is shown from right to left, so the first name would appear as "invoiceexe.pdf" although it
// ends in .exe. They are removed, not replaced by an underscore.
TEST(FileNames, InvisibleFormatCharactersAreDropped) {
    struct { std::string in, out; } rows[] = {
        {"invoice\u202Efdp.exe", "invoicefdp.exe"},
        {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
        {"\u2066x\u2067y\u2068z\u2069.pdf", "xyz.pdf"},
        {"l\u200Er\u200Fm\u061C.txt", "lrm.txt"},
        {"ordinary \u00e6\u00f8\u00e5.txt", "ordinary æøå.txt"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(sanitize_file_name(r.in), r.out) << r.out;
        // A name stored before is listed without them too.
        AttachmentInfo info;
        info.filename = r.in;
        EXPECT_EQ(to_json(info)["filename"], r.out) << r.out;
    }
}

TEST(FileNames, SanitizeAndDecode) {
    // Has more characters than are allowed but few octets, so the limit of 120 characters decides.
    std::string long_name(300, 'a');
    // Tests the other limit: 85 signs of 3 octets are exactly 255, so the cut falls between two
    // characters.
    std::string long_wide;
    for (int i = 0; i < 130; ++i) long_wide += "€";  // 3 octets each
    // Reserved and control characters become an underscore, and spaces and dots are trimmed from
    // the end. A name with nothing left becomes "vedhaeftning". The octets C2 85 are one control
    // character and give one underscore, and E3 80 80 is a wide space that is trimmed like an
    // ordinary one. The name with a NUL is built with its length of 8, as it would otherwise end
    // at the NUL.
    struct { std::string in, out; } rows[] = {
        {"a/b:c?.txt", "a_b_c_.txt"},
        {"  rapport.pdf. . ", "rapport.pdf"},
        {"tab\there|x*y\"z<>", "tab_here_x_y_z__"},
        {"\xC2\x85" "ctl", "_ctl"},
        {"\xE3\x80\x80 wide space \xE3\x80\x80", "wide space"},
        {"...", "vedhaeftning"},
        {"", "vedhaeftning"},
        {long_name, std::string(120, 'a')},
        // 120 characters would be 360 octets: cut to 255 at a character boundary.
        {long_wide, [] { std::string s; for (int i = 0; i < 85; ++i) s += "€"; return s; }()},
        {"bad\xFF.txt", "bad\xEF\xBF\xBD.txt"},
        {std::string("nul\0.txt", 8), "nul_.txt"},
    };
    for (const auto& r : rows) EXPECT_EQ(sanitize_file_name(r.in), r.out) << r.in;

    // Text without encoded words passes through unchanged, and in the next line the plain text
    // after an encoded word is kept too.
    EXPECT_EQ(decode_encoded_words("plain name.pdf"), "plain name.pdf");
    EXPECT_EQ(decode_encoded_words("=?iso-8859-1?q?K=F8b?= nu"), "Køb nu");
    // CR and LF after the encoded word become a space each, so the decoded text stays on one line.
    EXPECT_EQ(decode_encoded_words("=?utf-8?b?w6Zi?=\r\nBcc: x"), "æb  Bcc: x");
}

// A process whose first use of the MIME library is the fetch workers' structure walk, on several
// threads at once: RFC 2231 names in other charsets take the charset tables on every one.
TEST(BodyStructure, AFreshProcessWalksOnManyThreadsWithoutComplaint) {
    // The test starts its own executable again, and this variable tells the new process to do the
    // walk instead of starting a further one.
    static const char* kChild = "LUNARO_FRESH_WALK_CHILD";
    if (std::getenv(kChild)) {
        std::vector<std::thread> workers;
        for (int t = 0; t < 6; ++t)
            workers.emplace_back([] {
                auto node = test::parse_fetch_bodystructure(
                    "* 1 FETCH (UID 7 BODYSTRUCTURE (" PLAIN(10) "(\"APPLICATION\" \"PDF\" NIL NIL NIL \"BASE64\" 10 NIL "
                    "(\"ATTACHMENT\" (\"FILENAME*\" \"iso-8859-1''K%F8b.pdf\")) NIL NIL) \"MIXED\"))");
                // A wrong name aborts the child, so it ends by a signal and the parent sees no
                // normal exit. If the list were empty, at(0) would throw in the thread and end the
                // process as well.
                if (!node || walk_body_structure(*node).at(0).filename != "Køb.pdf") std::abort();
            });
        for (auto& w : workers) w.join();
        // Leaves the test in the child, which then exits through the normal end of the test run
        // with status 0.
        return;
    }
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    // The fork alone would inherit whatever earlier tests had set up in the library. Replacing the
    // process image with exec gives the untouched start that the test needs.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kChild, "1", 1);
        // The test framework's own report goes to standard output and is discarded, so the pipe
        // carries standard error alone.
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(err[1], 2);
        ::execl("/proc/self/exe", "fresh-walk", "--gtest_filter=BodyStructure.AFreshProcessWalksOnManyThreadsWithoutComplaint",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string printed;
    char buf[4096];
    // Reads until the pipe closes, which needs the parent's own write end to be closed first, or
    // the read would never return 0. Reading comes before waitpid, since a child that filled the
    // pipe would otherwise wait for the parent and the parent for the child.
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) printed.append(buf, static_cast<std::size_t>(n));
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status 127 means that exec failed, and another value other than 0 that the test failed in
    // the child.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Output on standard error fails the test even when the child exits normally, so a warning
    // from the library counts too.
    EXPECT_EQ(printed, "");
}

TEST(UidSet, Runs) {
    // The numbers are sorted, the second 1 is dropped, and the neighbours 3, 4 and 5 become the
    // run 3:5. Numbers without a neighbour stand alone.
    EXPECT_EQ(uid_set_string({5, 3, 4, 10, 1, 1}), "1,3:5,10");
    EXPECT_EQ(uid_set_string({7}), "7");
    EXPECT_EQ(uid_set_string({1, 2, 3}), "1:3");
    EXPECT_EQ(uid_set_string({}), "");
    // The last number is the largest that 32 bits hold, so adding 1 to it would wrap round to 0.
    // The run must still end there and not join up with the low numbers.
    EXPECT_EQ(uid_set_string({4294967295u, 4294967294u, 1}), "1,4294967294:4294967295");
}

}  // namespace
}  // namespace lunaro
