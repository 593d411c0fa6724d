// The stored header fields: subject, sender, recipients, date and message ids.
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "sync/parse/message_header.h"

namespace lunaro {
namespace {

// EXPECT is used rather than ASSERT because gtest's fatal assertions only work in functions
// returning void. A failed parse therefore yields an empty MessageHeader, and the caller's own
// expectations still run and report.
MessageHeader parse(const std::string& block) {
    auto h = parse_message_header(block);
    EXPECT_TRUE(h.has_value());
    return h.value_or(MessageHeader{});
}

// A repeated field is settled by its last occurrence, so "first" never reaches the result. The
// folding whitespace between two adjacent encoded words disappears when they are joined; the space
// in "Møde i" comes from the leading underscore of the second word.
TEST(MessageHeader, FieldsOfATypicalHeader) {
    MessageHeader h = parse(
        "Subject: first\r\n"
        "Subject: =?utf-8?q?Re=3A_M=C3=B8de?=\r\n =?utf-8?q?_i_morgen?=\r\n"
        "From: =?iso-8859-1?q?S=F8ren?= <soren@x.dk>, other@x.dk\r\n"
        "To: \"Berg, Ann\" <ann@x.dk>, bo@x.dk\r\n"
        "Cc: Team: a@x.dk, \"Bo\" <b@x.dk>;, Solo <s@x.dk>\r\n"
        "Date: Tue, 15 Dec 2026 10:00:00 +0100\r\n"
        "Message-ID: <abc.123@x.dk>\r\n"
        "References: <r1@x> <r2@x>\r\n <r3@x>\r\n"
        "In-Reply-To: <r3@x>\r\n");
    EXPECT_EQ(h.subject, "Re: Møde i morgen");
    EXPECT_EQ(h.sender_name, "Søren");
    EXPECT_EQ(h.sender_addr, "soren@x.dk");
    // The quotes stay around "Berg, Ann" because its comma would otherwise read as a separator
    // between two addresses.
    EXPECT_EQ(h.to_addrs, "\"Berg, Ann\" <ann@x.dk>, bo@x.dk");
    // Groups are flattened: the label "Team" and the semicolon vanish while the members stay in
    // order. Bo loses his quotes, since a plain name doesn't need them.
    EXPECT_EQ(h.cc_addrs, "a@x.dk, Bo <b@x.dk>, Solo <s@x.dk>");
    // 10:00 at +0100 is 09:00 UTC, that is 20802 whole days after the epoch plus 32400 seconds.
    EXPECT_EQ(h.date, std::optional<std::int64_t>(1797325200));
    EXPECT_EQ(h.message_id, "abc.123@x.dk");
    // Ids lose their angle brackets and are joined by one space, also across the folded line.
    EXPECT_EQ(h.refs, "r1@x r2@x r3@x");
    EXPECT_EQ(h.in_reply_to, "r3@x");
}

TEST(MessageHeader, MissingAndBrokenFields) {
    MessageHeader h = parse("X-Other: 1\r\nDate: not a date at all\r\n");
    EXPECT_EQ(h.subject, "");
    EXPECT_EQ(h.sender_name, "");
    EXPECT_EQ(h.sender_addr, "");
    // An unreadable date must be absent, not 0, because 0 is a real instant (the first row of
    // DateForms). It doesn't make the whole header fail either, as parse() expects a value.
    EXPECT_FALSE(h.date.has_value());
    EXPECT_EQ(h.to_addrs, "");
    EXPECT_EQ(h.message_id, "");
    EXPECT_EQ(h.refs, "");

    // Undeclared 8-bit text is repaired to valid UTF-8.
    MessageHeader raw = parse("Subject: caf\xE9 \xFF\xFE\r\nFrom: J\xF6rg <j@x.de>\r\n");
    EXPECT_TRUE(unicode::is_valid_utf8(raw.subject)) << raw.subject;
    // rfind with position 0 can only match at the start, so this is a prefix test. What the bytes
    // FF FE turn into is left open, apart from the validity check above.
    EXPECT_EQ(raw.subject.rfind("café", 0), 0u) << raw.subject;
    EXPECT_TRUE(unicode::is_valid_utf8(raw.sender_name));
    EXPECT_EQ(raw.sender_addr, "j@x.de");
}

// Embeddings, overrides and isolates are dropped from what the list and reader show, so that
// "h09 \u202Egnp.exe" cannot show as "h09 exe.png"; raw and encoded words alike.
TEST(MessageHeader, BidirectionalControlsAreDropped) {
    // Some literals are split, as in "\xA6" "Bank", because a hex escape takes every hex digit
    // that follows and would swallow the "Ba". A name made up only of controls counts as no name,
    // so that recipient is stored as the bare address. The third case covers directional marks in
    // and beside addresses as well.
    const struct {
        const char* header;
        const char* subject;
        const char* sender_name;
        const char* sender_addr;
        const char* to;
    } cases[] = {
        {"Subject: h09 faktura \xE2\x80\xAEgnp.exe\r\nFrom: \xE2\x81\xA6" "Bank\xE2\x81\xA9 <b@x.dk>\r\n"
         "To: \xE2\x80\xAB" "Ann\xE2\x80\xAC <ann@x.dk>\r\n",
         "h09 faktura gnp.exe", "Bank", "b@x.dk", "Ann <ann@x.dk>"},
        {"Subject: =?utf-8?q?h09_=E2=80=AEgnp=2Eexe?=\r\nFrom: =?utf-8?b?4oCtQm9kaWw=?= <b@x.dk>\r\n"
         "To: =?utf-8?q?=E2=81=A7=E2=81=A8?= <ann@x.dk>, \"Berg,\xE2\x80\xAA Ann\" <berg@x.dk>\r\n",
         "h09 gnp.exe", "Bodil", "b@x.dk", "ann@x.dk, \"Berg, Ann\" <berg@x.dk>"},
        // In the address itself: "kd.knab@x" shown as if it were "x@bank.dk".
        {"From: Bank <\xE2\x80\xAEkd.knab@x>\r\nTo: \xE2\x80\x8F" "ann@x.dk\xE2\x80\x8E, Bo <bo\xE2\x81\xA6@x.dk\xD8\x9C>\r\n",
         "", "Bank", "kd.knab@x", "ann@x.dk, Bo <bo@x.dk>"},
        {"From: \xE2\x80\xADpost@x.dk\xE2\x80\xAC\r\n", "", "", "post@x.dk", ""},
    };
    for (const auto& c : cases) {
        MessageHeader h = parse(c.header);
        EXPECT_EQ(h.subject, c.subject) << c.header;
        EXPECT_EQ(h.sender_name, c.sender_name) << c.header;
        EXPECT_EQ(h.sender_addr, c.sender_addr) << c.header;
        EXPECT_EQ(h.to_addrs, c.to) << c.header;
    }
}

TEST(MessageHeader, SenderFromGroups) {
    MessageHeader h = parse("From: Empty:;, Real: \"Ann\" <ann@x.dk>, b@x.dk;\r\n");
    EXPECT_EQ(h.sender_name, "Ann");
    EXPECT_EQ(h.sender_addr, "ann@x.dk");
}

// An empty address, even with a space or comment inside the brackets, must not discard the name
// before it. Comments are removed, nested ones included; escaped quotes are unescaped, and quoted,
// plain and encoded pieces are joined with single spaces.
TEST(MessageHeader, ABounceKeepsItsSendersName) {
    struct { const char* from; const char* name; } rows[] = {
        {"Mail Delivery System <>", "Mail Delivery System"},
        {"\"Mail Delivery System\" <>", "Mail Delivery System"},
        {"=?utf-8?q?Postmester_p=C3=A5_x?= <>", "Postmester på x"},
        {"\"Mail Delivery System, Example\" <>", "Mail Delivery System, Example"},
        {"Mail Delivery System <> (bounce)", "Mail Delivery System"},
        {"Mail Delivery System < >", "Mail Delivery System"},
        {"Mail Delivery System (MTA) <(empty) > (bounce (again))", "Mail Delivery System"},
        {"\"Post \\\"mester\\\"\" ved =?utf-8?q?K=C3=B8ge?= <>", "Post \"mester\" ved Køge"},
    };
    for (const auto& r : rows) {
        MessageHeader h = parse(std::string("From: ") + r.from + "\r\n");
        EXPECT_EQ(h.sender_name, r.name) << r.from;
        EXPECT_EQ(h.sender_addr, "") << r.from;
    }
}

TEST(MessageHeader, DateForms) {
    // The zone can move the day: 01:00 on 2 Feb at +0200 is 23:00 on 1 Feb in UTC. A missing time
    // and zone mean midnight UTC, so "2 Apr 50" lies 12010 seconds before 04:20:10 +0100 that day.
    // The 2049 and 1900 rows don't fit in 32 signed bits.
    struct { const char* value; std::optional<std::int64_t> secs; } rows[] = {
        {"Thu, 01 Jan 1970 00:00:00 +0000", 0},
        {"1 Feb 2024 12:30:00 GMT", 1706790600},
        {"Fri, 2 Feb 2024 01:00:00 +0200", 1706828400},
        // Obsolete short years: 00-49 are 20xx, 50-99 19xx, three digits count from 1900.
        {"Mon, 2 Apr 101 04:20:10 +0000", 986185210},
        {"Mon, 2 Apr 01 04:20:10 +0000", 986185210},
        {"Sun, 2 Apr 95 04:20:10 +0000", 796796410},
        {"Fri, 2 Apr 49 04:20:10 +0000", 2500950010},
        {"Fri, 2 Apr 1999 04:20:10 +0000", 923026810},
        // Before 1970: negative seconds, short years 50-68 included.
        {"2 Apr 50", -623289600},
        {"Sun, 2 Apr 50 04:20:10 +0100", -623277590},
        {"Tue, 31 Dec 68 23:59:59 +0000", -31536001},
        {"Fri, 29 Feb 1952 12:00:00 +0000", -562939200},
        {"Mon, 1 Jan 1900 00:00:00 +0000", -2208988800},
        {"Wed, 2 Apr 1969 00:00:00 +0000", -23673600},
        {"Sun, 2 Apr 1899 00:00:00 +0000", std::nullopt},  // years begin at 1900
        {"", std::nullopt},
    };
    for (const auto& r : rows) {
        MessageHeader h = parse(std::string("Date: ") + r.value + "\r\n");
        EXPECT_EQ(h.date, r.secs) << r.value;
    }
}

TEST(FormatAddress, NamesAndQuoting) {
    using mime::Mailbox;
    // Without an address there is no output, even when a name is given, and a blank name counts as
    // none. A comma, quote, backslash, "@" or leading space forces quoting, and inside the quotes
    // both the quote and the backslash get a backslash in front.
    struct { Mailbox in; std::optional<std::string> out; } rows[] = {
        {{std::nullopt, std::nullopt}, std::nullopt},
        {{"Ann", std::nullopt}, std::nullopt},
        {{std::nullopt, "a@x.dk"}, "a@x.dk"},
        {{"   ", "a@x.dk"}, "a@x.dk"},
        {{"Ann Berg", "a@x.dk"}, "Ann Berg <a@x.dk>"},
        {{"Berg, Ann", "a@x.dk"}, "\"Berg, Ann\" <a@x.dk>"},
        {{"Ann \"A\" B\\C", "a@x.dk"}, "\"Ann \\\"A\\\" B\\\\C\" <a@x.dk>"},
        {{" Ann", "a@x.dk"}, "\" Ann\" <a@x.dk>"},
        {{"ann@x.dk", "a@x.dk"}, "\"ann@x.dk\" <a@x.dk>"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_address(r.in), r.out);
    EXPECT_EQ(addresses_to_text(std::nullopt), "");
}

}  // namespace
}  // namespace lunaro
