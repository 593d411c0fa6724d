// The outgoing message as an independent parser (GMime) reads it back: header text, names, file
// names and attachment bytes survive exactly; the wire form stays 7-bit with short CRLF lines.
#include "compose/message_builder.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "core/error_model.h"

using namespace lunaro;

namespace {

// Feeds subjects, addresses, bodies and files to build_message and compares what GMime reads back
// from the formatted bytes with what went in. The round-trip tests share one path: a row becomes
// an OutgoingMessage, build_bytes formats it, expect_wire_form checks the raw octets, and parse
// hands over a GMime tree that header, content and addresses read from. Rules that GMime cannot
// show, such as field order, envelope addresses and error texts, are checked on the bytes or on
// the builder's result directly.
struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
// For objects the caller owns. Parts, content and address lists fetched from a message are
// borrowed and must not be wrapped.
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

// A message parsed by GMime; keeps the stream and parser alive with it.
struct Parsed {
    GPtr<GMimeMessage> msg;
    GMimeMessage* operator->() const { return msg.get(); }
};

Parsed parse(const std::string& bytes) {
    static bool init = (g_mime_init(), true);
    (void)init;
    // The memory stream copies the bytes, so the result does not depend on the caller's string.
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Parsed p;
    p.msg.reset(g_mime_parser_construct_message(parser.get(), nullptr));
    return p;
}

std::string header(GMimeObject* o, const char* name) {
    const char* v = g_mime_object_get_header(o, name);
    return v ? v : "";
}

// The content of a leaf part with its transfer encoding undone.
std::string content(GMimeObject* o) {
    GMimeDataWrapper* w = g_mime_part_get_content(GMIME_PART(o));
    // Keeps a part without content apart from an empty one, which matters for tom.bin, where "" is
    // the right answer.
    if (!w) return "<none>";
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(w, out.get());
    // The array belongs to the stream, so its bytes are copied out before the stream is released;
    // the explicit length keeps NUL bytes in binary files.
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    return std::string(reinterpret_cast<const char*>(a->data), a->len);
}

struct Addr {
    std::string name, address;
    bool operator==(const Addr&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Addr's namespace;
// without it a mismatch would be printed as raw bytes.
void PrintTo(const Addr& a, std::ostream* os) { *os << "{\"" << a.name << "\", " << a.address << "}"; }
std::vector<Addr> addresses(InternetAddressList* list) {
    std::vector<Addr> out;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        const char* n = internet_address_get_name(a);
        // A group has no address of its own, so it gets a marker that matches no expected row
        // instead of a cast to a mailbox.
        out.push_back({n ? n : "", INTERNET_ADDRESS_IS_MAILBOX(a) ? internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)) : "<group>"});
    }
    return out;
}

AccountInfo account(const std::string& email = "anna@example.dk") {
    AccountInfo a;
    a.email = email;
    return a;
}

OutgoingMessage to(const std::string& field) {
    OutgoingMessage m;
    m.to = field;
    return m;
}

// A failed build is recorded with its error chain; the test goes on with an empty string, which
// expect_wire_form refuses.
std::string build_bytes(const OutgoingMessage& m, const std::vector<OutgoingAttachment>& att = {}, bool keep_bcc = false) {
    auto b = build_message(account(), m, att, keep_bcc);
    EXPECT_TRUE(b.ok()) << (b.ok() ? "" : error_chain_text(b.error()));
    return b.ok() ? b->format() : std::string();
}

// 7-bit octets only, every line ending in CRLF and at most 998 octets long.
void expect_wire_form(const std::string& bytes) {
    size_t line = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, an octet such as 0xC3 would be negative and slip under the 0x80
        // limit.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        ASSERT_TRUE(c != 0 && c < 0x80) << "octet " << int(c) << " at " << i;
        // CR and LF are not counted: 998 octets plus CRLF pass, the 999th octet fails.
        if (c == '\r') {
            ASSERT_TRUE(i + 1 < bytes.size() && bytes[i + 1] == '\n') << "bare CR at " << i;
            continue;
        }
        if (c == '\n') {
            ASSERT_TRUE(i > 0 && bytes[i - 1] == '\r') << "bare LF at " << i;
            line = 0;
            continue;
        }
        ASSERT_LE(++line, 998u) << "line too long at " << i;
    }
    // Has to come before the substr below: with fewer than two bytes, size() - 2 would wrap round
    // and substr would throw.
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n");
}

// The header block's field names in order.
std::vector<std::string> field_names(const std::string& bytes) {
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < bytes.size() && bytes.compare(pos, 2, "\r\n") != 0) {
        size_t eol = bytes.find("\r\n", pos);
        // A line starting with a space or tab continues the field before it and adds no name.
        if (bytes[pos] != ' ' && bytes[pos] != '\t') names.push_back(bytes.substr(pos, bytes.find(':', pos) - pos));
        pos = eol + 2;
    }
    return names;
}

TEST(MessageBuilder, SubjectsComeBackExactly) {
    // The sentence is 35 bytes in UTF-8, so 40 of them and "slut" make 1404 bytes, more than one
    // line may hold.
    const std::string long_danish = [] {
        std::string s;
        for (int i = 0; i < 40; ++i) s += "Ærlig talt, søndag på Østerbro ";
        return s + "slut";
    }();
    // The 998 letters x offer no space to fold at and, after "Subject: ", would make a line of
    // 1007 octets. Double spaces show that folding loses none, and the text that looks like an
    // encoded word must not be decoded.
    const std::string subjects[] = {
        "Hej",
        "Rødgrød med fløde",
        long_danish,
        std::string(998, 'x'),
        "to  mellemrum  og en lang række ord der skal foldes over flere linjer i hovedet af beskeden, ikke sandt",
        "\"citat\" og \\ skråstreg",
        "=?utf-8?b?YQ==?= er ikke et kodet ord her",
        "😀 emoji ✓",
        "tab\there",
    };
    for (const auto& s : subjects) {
        SCOPED_TRACE(s.substr(0, 60));
        OutgoingMessage m = to("bo@example.dk");
        m.subject = s;
        std::string bytes = build_bytes(m);
        expect_wire_form(bytes);
        auto p = parse(bytes);
        ASSERT_TRUE(p.msg);
        const char* subject = g_mime_message_get_subject(p.msg.get());
        EXPECT_EQ(subject ? subject : "", s);
    }
}

TEST(MessageBuilder, ALineBreakInTheSubjectNeverStartsAField) {
    OutgoingMessage m = to("bo@example.dk");
    // Written raw, the first CRLF would end the Subject and turn the rest into a Bcc field, and
    // the empty line would start the body early.
    m.subject = "Hej\r\nBcc: eve@example.dk\r\n\r\nbody";
    std::string bytes = build_bytes(m);
    expect_wire_form(bytes);
    EXPECT_EQ(field_names(bytes), (std::vector<std::string>{"From", "To", "Subject", "MIME-Version", "Content-Type",
                                                            "Content-Transfer-Encoding", "Date"}));
    auto p = parse(bytes);
    EXPECT_EQ(g_mime_message_get_bcc(p.msg.get()) ? internet_address_list_length(g_mime_message_get_bcc(p.msg.get())) : 0, 0);
}

TEST(MessageBuilder, DisplayNamesComeBackExactly) {
    struct Case {
        std::string field;
        std::vector<Addr> want;
    };
    // Quoted names come back without their quoting. The name with 120 letters n also holds Danish
    // letters, so it has to be encoded, and since an encoded word is at most 75 characters long,
    // it must be split and joined again.
    const Case cases[] = {
        {"bo@example.dk", {{"", "bo@example.dk"}}},
        {"Bo Berg <bo@example.dk>", {{"Bo Berg", "bo@example.dk"}}},
        {"\"Berg, Bo\" <bo@example.dk>, Søren Ærø <soren@example.dk>",
         {{"Berg, Bo", "bo@example.dk"}, {"Søren Ærø", "soren@example.dk"}}},
        {R"("Bo \"B\" \\ Berg" <bo@example.dk>)", {{R"(Bo "B" \ Berg)", "bo@example.dk"}}},
        {"\"=?utf-8?b?QQ==?=\" <bo@example.dk>", {{"=?utf-8?b?QQ==?=", "bo@example.dk"}}},
        {"\"" + std::string(120, 'n') + " Østergård\" <bo@example.dk>", {{std::string(120, 'n') + " Østergård", "bo@example.dk"}}},
        // Written in its ASCII form (the wire stays 7-bit); GMime shows it decoded.
        {"anna@bücher.example", {{"", "anna@bücher.example"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        std::string bytes = build_bytes(to(c.field));
        expect_wire_form(bytes);
        auto p = parse(bytes);
        EXPECT_EQ(addresses(g_mime_message_get_to(p.msg.get())), c.want);
    }
}

TEST(MessageBuilder, ManyRecipientsFoldIntoOneField) {
    std::string field;
    std::vector<Addr> want;
    for (int i = 0; i < 30; ++i) {
        if (i) field += ", ";
        field += "Modtager Nr " + std::to_string(i) + " <m" + std::to_string(i) + "@example.dk>";
        want.push_back({"Modtager Nr " + std::to_string(i), "m" + std::to_string(i) + "@example.dk"});
    }
    OutgoingMessage m = to(field);
    m.cc = field;
    std::string bytes = build_bytes(m);
    expect_wire_form(bytes);
    auto p = parse(bytes);
    EXPECT_EQ(addresses(g_mime_message_get_to(p.msg.get())), want);
    EXPECT_EQ(addresses(g_mime_message_get_cc(p.msg.get())), want);
}

TEST(MessageBuilder, AttachmentsComeBackByteForByte) {
    std::mt19937 rng(7);
    std::string binary(70000, '\0');
    for (auto& c : binary) c = static_cast<char>(rng());
    // Between them the files try an empty one, bare line feeds that must not become CRLF, 2000
    // letters without a break against the 998 limit, lines of dots and a "From " line, and names
    // with quotes, a line break or the look of an encoded word.
    const std::vector<OutgoingAttachment> files = {
        {"rapport.pdf", binary},
        {"Årsrapport æøå – endelig.pdf", "%PDF-1.4\n"},
        {std::string(120, 'a') + ".txt", "linje 1\r\nlinje 2\r\n"},
        {"noter \"vigtige\" \\ kopi.txt", "bare\nline feeds\n"},
        {"tom.bin", ""},
        {"linje\r\nskift.txt", "x"},
        {"=?utf-8?b?YQ==?=.txt", "no trailing newline"},
        {"lang linje.txt", std::string(2000, 'z')},
        {"README", "\r\n.\r\n..\r\nFrom me\r\n"},
    };
    OutgoingMessage m = to("bo@example.dk");
    m.body = "Se vedhæftede filer.\nHilsen Anna";
    std::string bytes = build_bytes(m, files);
    expect_wire_form(bytes);
    auto p = parse(bytes);
    GMimeObject* body = g_mime_message_get_mime_part(p.msg.get());
    ASSERT_TRUE(GMIME_IS_MULTIPART(body));
    EXPECT_EQ(std::string(g_mime_content_type_get_media_subtype(g_mime_object_get_content_type(body))), "mixed");
    GMimeMultipart* mp = GMIME_MULTIPART(body);
    // The text is part 0 and file i is part i + 1, so nine files make ten parts; the loop below
    // relies on it.
    ASSERT_EQ(g_mime_multipart_get_count(mp), static_cast<int>(files.size()) + 1);
    GMimeObject* text = g_mime_multipart_get_part(mp, 0);
    EXPECT_EQ(header(text, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(content(text), "Se vedhæftede filer.\r\nHilsen Anna");
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].name);
        GMimeObject* part = g_mime_multipart_get_part(mp, static_cast<int>(i) + 1);
        const char* name = g_mime_part_get_filename(GMIME_PART(part));
        EXPECT_EQ(name ? name : "<none>", files[i].name);
        // Unlike the text, whose LF becomes CRLF, file data must come back unchanged, lone line
        // feeds included.
        EXPECT_EQ(content(part), files[i].data);
        EXPECT_EQ(header(part, "Content-Type"), attachment_content_type(files[i].name));
    }
}

TEST(MessageBuilder, FileNameForms) {
    // Short ASCII: one quoted parameter; Danish letters: percent-encoded continuations.
    EXPECT_EQ(attachment_disposition("rapport.pdf"), "attachment; filename=\"rapport.pdf\"");
    EXPECT_EQ(attachment_disposition("a\"b.txt"), "attachment; filename=\"a\\\"b.txt\"");
    // æ is the bytes C3 A6 in UTF-8, hence %C3%A6; the star after the section number marks a
    // percent-encoded section.
    EXPECT_EQ(attachment_disposition("æ.pdf"), "attachment;\r\n filename*0*=utf-8''%C3%A6.pdf");
    // 64 characters are too many for one parameter even in plain ASCII, so the name is cut into
    // numbered sections.
    std::string long_name = attachment_disposition(std::string(60, 'a') + ".txt");
    EXPECT_EQ(long_name.rfind("attachment;\r\n filename*0=\"", 0), 0u) << long_name;
    EXPECT_NE(long_name.find("\r\n filename*1=\""), std::string::npos) << long_name;
}

TEST(MessageBuilder, TextBodies) {
    struct Case {
        std::string body;
        std::string encoding;
        std::string decoded;
    };
    // Short ASCII lines stay 7bit and get a final CRLF if they lack one, so an empty body becomes
    // a single line break; the other encodings add nothing at the end. Quoted-printable also takes
    // two ASCII bodies: a line of 200 letters, although that is under 998, and one with a bare CR.
    const Case cases[] = {
        {"Hej Bo\nHilsen Anna\n", "7bit", "Hej Bo\r\nHilsen Anna\r\n"},
        {"Hej Bo", "7bit", "Hej Bo\r\n"},
        {"", "7bit", "\r\n"},
        {"Kære Bø,\nvi ses på søndag.", "quoted-printable", "Kære Bø,\r\nvi ses på søndag."},
        {"trailing space \nand = sign\n", "7bit", "trailing space \r\nand = sign\r\n"},
        {"tab\tand = sign æ \n", "quoted-printable", "tab\tand = sign æ \r\n"},
        {std::string(200, 'y') + "\n", "quoted-printable", std::string(200, 'y') + "\r\n"},
        {"Привет, как дела? Всё хорошо.", "base64", "Привет, как дела? Всё хорошо."},
        {"bare\rCR\r\n", "quoted-printable", "bare\rCR\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40));
        OutgoingMessage m = to("bo@example.dk");
        m.body = c.body;
        std::string bytes = build_bytes(m);
        expect_wire_form(bytes);
        auto p = parse(bytes);
        GMimeObject* part = g_mime_message_get_mime_part(p.msg.get());
        ASSERT_TRUE(GMIME_IS_PART(part));
        EXPECT_EQ(header(part, "Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(header(part, "Content-Transfer-Encoding"), c.encoding);
        EXPECT_EQ(content(part), c.decoded);
    }
}

TEST(MessageBuilder, HeaderOrderAndBcc) {
    OutgoingMessage m = to("bo@example.dk, Cai <cai@example.dk>");
    m.cc = "dea@example.dk";
    m.bcc = "eva@example.dk, bo@example.dk";
    m.subject = "";
    m.in_reply_to = "abc@example.dk";
    // The flag may change just the Bcc field; the envelope must name the Bcc recipients either
    // way, or they would get no mail.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        auto b = build_message(account(), m, {}, keep);
        ASSERT_TRUE(b.ok());
        std::vector<std::string> want = {"From", "To", "Cc"};
        if (keep) want.push_back("Bcc");
        for (const char* f : {"Subject", "In-Reply-To", "References", "MIME-Version", "Content-Type",
                              "Content-Transfer-Encoding", "Date"})
            want.push_back(f);
        std::string bytes = b->format();
        EXPECT_EQ(field_names(bytes), want);
        // An empty subject still gets its field, with nothing after the colon, not even a space.
        EXPECT_NE(bytes.find("\r\nSubject:\r\n"), std::string::npos);
        EXPECT_EQ(b->envelope_from, "anna@example.dk");
        EXPECT_EQ(b->envelope_to, (std::vector<std::string>{"bo@example.dk", "cai@example.dk", "dea@example.dk",
                                                            "eva@example.dk", "bo@example.dk"}));
        for (const char* absent : {"Message-ID", "Sender", "Reply-To", "User-Agent", "X-Mailer"})
            EXPECT_EQ(b->headers.find(absent), nullptr) << absent;
    }
    // With an attachment the multipart's own Content-Type follows the Date.
    auto b = build_message(account(), m, {{"a.txt", "a"}}, false);
    ASSERT_TRUE(b.ok());
    std::string bytes = b->format();
    EXPECT_EQ(field_names(bytes), (std::vector<std::string>{"From", "To", "Cc", "Subject", "In-Reply-To", "References",
                                                            "MIME-Version", "Date", "Content-Type"}));
    ASSERT_TRUE(b->boundary.has_value());
    EXPECT_EQ(b->boundary->size(), 40u);
    auto again = build_message(account(), m, {{"a.txt", "a"}}, true);
    EXPECT_NE(*again->boundary, *b->boundary);
}

TEST(MessageBuilder, ReplyHeaders) {
    struct Case {
        std::string in_reply_to, refs;
        // nullopt means the header must be absent, which is not the same as present and empty.
        std::optional<std::string> irt, references;
    };
    // Ids of a given total length with their brackets: "<" + a... + "@x>".
    auto id = [](size_t len, char c = 'a') { return "<" + std::string(len - 4, c) + "@x>"; };
    // The lengths sit on the edge of 998: "In-Reply-To: " takes 13 octets, so an id of 985 fits
    // and 986 does not; "References: " takes 12, so 986 fits and 987 does not.
    const std::string huge = id(1500), h985 = id(985), h986 = id(986), h987 = id(987);
    // Two ids of 900 cannot share a line, so References has to fold between them and still read
    // back as one value.
    const std::string b900 = id(900, 'b'), c900 = id(900, 'c');
    // References is the old list followed by the reply id, unless that id already ends the list.
    // Ids without brackets get them, and a no-break space separates ids too. A blank reply id
    // drops both headers even when refs holds ids; one that is too long leaves the old list
    // standing.
    const Case cases[] = {
        {"abc@x", "", "<abc@x>", "<abc@x>"},
        // No line may exceed 998 octets: an id that cannot fit beside its field name is left out.
        {huge, "", std::nullopt, std::nullopt},
        {huge, "<a@x> " + huge + " <c@x>", std::nullopt, "<a@x> <c@x>"},
        {"<d@x>", "<a@x> " + huge + " <c@x>", "<d@x>", "<a@x> <c@x> <d@x>"},
        {h985, "", h985, h985},
        {h986, "", std::nullopt, h986},
        {h987, "<a@x>", std::nullopt, "<a@x>"},
        {"<d@x>", b900 + " " + c900 + " " + h986, "<d@x>", b900 + " " + c900 + " " + h986 + " <d@x>"},
        {"<abc@x>", "", "<abc@x>", "<abc@x>"},
        {"  <abc@x>\t", "", "<abc@x>", "<abc@x>"},
        {"   ", "<a@x>", std::nullopt, std::nullopt},
        {"", "<a@x> <b@x>", std::nullopt, std::nullopt},
        {"<c@x>", "<a@x> b@x\n <c@x>", "<c@x>", "<a@x> <b@x> <c@x>"},
        {"<d@x>", "<a@x> b@x\u00a0<c@x>", "<d@x>", "<a@x> <b@x> <c@x> <d@x>"},
        // Control characters: a reply id holding one is absent; a reference word holding one is skipped.
        {"<abc@x>\r\nBcc: eve@x", "", std::nullopt, std::nullopt},
        {"<a\x01@x>", "", std::nullopt, std::nullopt},
        {"<d@x>", "<a@x> <b\x7f@x> <c\xc2\x80@x> <e\xc2\x9b@x> <f\x1b@x>", "<d@x>", "<a@x> <d@x>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in_reply_to + " | " + c.refs);
        OutgoingMessage m = to("bo@example.dk");
        m.in_reply_to = c.in_reply_to;
        m.refs = c.refs;
        auto b = build_message(account(), m, {}, false);
        ASSERT_TRUE(b.ok());
        auto* irt = b->headers.find("In-Reply-To");
        auto* refs = b->headers.find("References");
        EXPECT_EQ(irt ? std::optional<std::string>(irt->value) : std::nullopt, c.irt);
        EXPECT_EQ(refs ? std::optional<std::string>(refs->value) : std::nullopt, c.references);
        expect_wire_form(b->format());
    }
}

// Several rows carry more than one faulty field, and the expected text shows which is checked
// first: the account's address, then To, then Cc, then Bcc. An empty To counts as no recipient
// even beside a valid Cc, and is reported before a faulty one.
TEST(MessageBuilder, ErrorsInStepOrder) {
    struct Case {
        std::string email, to, cc, bcc;
        std::string detail;
    };
    const Case cases[] = {
        {"ikke-en-adresse", "x", "y", "z", "kontoens egen adresse kan ikke bruges: ikke-en-adresse — Invalid input"},
        {"anna@example.dk", "bo@example.dk; cai@example.dk", "nej", "",
         "modtagerfeltet — »bo@example.dk; cai@example.dk« er ikke en gyldig mailadresse — Invalid input"},
        {"anna@example.dk", "  ", "nej", "", "der er ingen modtager"},
        {"anna@example.dk", "", "cai@example.dk", "dea@example.dk", "der er ingen modtager"},
        {"anna@example.dk", "bo@example.dk", "bo@", "nej", "cc-feltet — »bo@« er ikke en gyldig mailadresse — Invalid email domain"},
        {"anna@example.dk", "bo@example.dk", "", "a b@example.dk",
         "bcc-feltet — »a b@example.dk« er ikke en gyldig mailadresse — Invalid input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        OutgoingMessage m;
        m.to = c.to;
        m.cc = c.cc;
        m.bcc = c.bcc;
        auto b = build_message(account(c.email), m, {}, false);
        ASSERT_FALSE(b.ok());
        CommandError e = describe_error(b.error());
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(e.cls, ErrorClass::Unknown);
    }
}

TEST(MessageBuilder, ContentTypeFromTheFileName) {
    // The ending after the last dot decides, in upper or lower case: arkiv.tar.zip is a zip. A
    // name without a dot is looked up whole, so "pdf" gets a type while README falls back to
    // octet-stream, as does an empty ending.
    const std::pair<const char*, const char*> cases[] = {
        {"a.PDF", "application/pdf"},
        {"pdf", "application/pdf"},
        {"README", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"arkiv.tar.zip", "application/zip"},
        {"noter.md", "text/plain; charset=utf-8"},
        {"data.CSV", "text/csv; charset=utf-8"},
        {"side.htm", "text/html; charset=utf-8"},
        {"billede.JPEG", "image/jpeg"},
        {"post.eml", "message/rfc822"},
        {"ark.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(attachment_content_type(name), type) << name;
}

TEST(MessageBuilder, DateUsesEnglishNamesAndTheNumericZone) {
    EXPECT_EQ(rfc5322_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
    // 19787 whole days and 32645 seconds, which is 9 hours, 4 minutes and 5 seconds; single digits
    // are padded.
    EXPECT_EQ(rfc5322_date(1709629445), "Tue, 05 Mar 2024 09:04:05 +0000");
    auto b = build_message(account(), to("bo@example.dk"), {}, false);
    ASSERT_TRUE(b.ok());
    const auto* date = b->headers.find("Date");
    ASSERT_NE(date, nullptr);
    auto p = parse(b->format());
    GDateTime* d = g_mime_message_get_date(p.msg.get());
    ASSERT_NE(d, nullptr);
    // Allows five seconds between building the message and reading the clock here.
    EXPECT_LE(std::llabs(g_date_time_to_unix(d) - time(nullptr)), 5);
    EXPECT_EQ(date->value.substr(date->value.size() - 5), "+0000");
}

}  // namespace
