// Recipient fields: how they are cut into pieces, and which pieces the mailbox parser accepts.
#include "compose/recipients.h"

#include <gtest/gtest.h>

#include "support/command_fixture.h"

using namespace lunaro;
using nlohmann::json;

namespace {

// Runs tables of recipient text through the field splitter and the mailbox parser and compares
// pieces, names, addresses and error texts exactly. split_recipients cuts a field,
// invalid_recipients answers the pieces that do not hold, parse_mailbox judges a single text, and
// parse_address_list turns a whole field into mailboxes or reports a bad piece with its cause. The
// last test puts fields to the check_recipients command, whose answers follow the same rules as
// invalid_recipients.
struct FieldCase {
    const char* field;
    // Trimmed, in the field's order, with empty pieces dropped and duplicates kept.
    std::vector<std::string> pieces;
    std::vector<std::string> invalid;  // what check_recipients answers
};

TEST(Recipients, SplitsAndChecksFields) {
    // The literals around the no-break and ideographic spaces are written in separate pieces
    // because a hex escape takes as many hex digits as follow: joined up, it would swallow the
    // first a of anna.
    const FieldCase cases[] = {
        {"", {}, {}},
        {" , ,, ", {}, {}},
        {"anna@example.dk", {"anna@example.dk"}, {}},
        {"anna@example.dk,  bo@example.dk ", {"anna@example.dk", "bo@example.dk"}, {}},
        {"anna@example.dk, anna", {"anna@example.dk", "anna"}, {"anna"}},
        // A semicolon does not separate recipients.
        {"anna@example.dk; bo@example.dk", {"anna@example.dk; bo@example.dk"}, {"anna@example.dk; bo@example.dk"}},
        // Commas inside quotes do not cut; an escaped quote does not end the quoting.
        {"\"Berg, Anna\" <anna@example.dk>, bo@example.dk", {"\"Berg, Anna\" <anna@example.dk>", "bo@example.dk"}, {}},
        {R"("Anna \"A, B\" Berg" <anna@example.dk>)", {R"("Anna \"A, B\" Berg" <anna@example.dk>)"}, {}},
        // An unclosed quote takes the rest of the field, commas included.
        {"bo@example.dk, \"Anna, x@y.dk, z@y.dk", {"bo@example.dk", "\"Anna, x@y.dk, z@y.dk"}, {"\"Anna, x@y.dk, z@y.dk"}},
        // Outside quotes a backslash is an ordinary character.
        {"a\\,b@example.dk", {"a\\", "b@example.dk"}, {"a\\"}},
        // No-break and ideographic spaces are trimmed.
        {"\xC2\xA0" "anna@example.dk" "\xE3\x80\x80", {"anna@example.dk"}, {}},
        {"nej, nej", {"nej", "nej"}, {"nej", "nej"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        auto pieces = split_recipients(c.field);
        EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces);
        EXPECT_EQ(invalid_recipients(c.field), c.invalid);
    }
}

struct MailboxCase {
    const char* text;
    const char* error;  // nullptr: valid
    // For a valid text, null means the result must hold no name, not that the name goes unchecked.
    const char* name = nullptr;
    // The domain is expected in its ASCII form, so blåbærgrød.dk comes back with an xn-- label.
    const char* ascii_address = nullptr;
};

TEST(MailboxParser, AcceptsOneMailboxAndRefusesTheRest) {
    const MailboxCase cases[] = {
        {"anna@example.dk", nullptr, nullptr, "anna@example.dk"},
        {"  anna@example.dk\t", nullptr, nullptr, "anna@example.dk"},
        {"anna.berg+nyt@mail.example.dk", nullptr, nullptr, "anna.berg+nyt@mail.example.dk"},
        {"Anna Berg <anna@example.dk>", nullptr, "Anna Berg", "anna@example.dk"},
        {"<anna@example.dk>", nullptr, nullptr, "anna@example.dk"},
        {"\"Berg, Anna\" <anna@example.dk>", nullptr, "Berg, Anna", "anna@example.dk"},
        {R"("Anna \"Bee\" Berg" <anna@example.dk>)", nullptr, "Anna \"Bee\" Berg", "anna@example.dk"},
        {"J. R. Berg <jr@example.dk>", nullptr, "J. R. Berg", "jr@example.dk"},
        {"Søren Ærø <soren@example.dk>", nullptr, "Søren Ærø", "soren@example.dk"},
        {"\"anna berg\"@example.dk", nullptr, nullptr, "\"anna berg\"@example.dk"},
        {"anna@xn--blbrgrd-fxak7p.dk", nullptr, nullptr, "anna@xn--blbrgrd-fxak7p.dk"},
        {"anna@blåbærgrød.dk", nullptr, nullptr, "anna@xn--blbrgrd-fxak7p.dk"},
        {"anna@[192.0.2.1]", nullptr, nullptr, "anna@[192.0.2.1]"},
        {"anna@[IPv6:2001:db8::1]", nullptr, nullptr, "anna@[IPv6:2001:db8::1]"},
        {"anna@localhost", nullptr, nullptr, "anna@localhost"},
        // No mailbox form at all.
        {"", "Invalid input"},
        {"anna", "Invalid input"},
        {"Anna Berg", "Invalid input"},
        {"anna@example.dk; bo@example.dk", "Invalid input"},
        {"anna@example.dk bo@example.dk", "Invalid input"},
        {"Anna <anna@example.dk", "Invalid input"},
        {"Anna anna@example.dk>", "Invalid input"},
        {"Anna <anna@example.dk> x", "Invalid input"},
        {"<anna@example.dk> <bo@example.dk>", "Invalid input"},
        {"Venner: anna@example.dk, bo@example.dk;", "Invalid input"},
        {"Venner: anna@example.dk;", "Invalid input"},
        {"anna@example.dk (Anna)", "Invalid input"},
        {"\"Anna <anna@example.dk>", "Invalid input"},
        {"anna@example.dk\r\nBcc: x@evil.example", "Invalid input"},
        {"Anna\n <anna@example.dk>", "Invalid input"},
        {"<>", "Invalid input"},
        {"Anna <anna>", "Invalid input"},
        // The local part fails.
        {"@example.dk", "Invalid email user"},
        {".anna@example.dk", "Invalid email user"},
        {"anna.@example.dk", "Invalid email user"},
        {"an..na@example.dk", "Invalid email user"},
        {"an(na@example.dk", "Invalid email user"},
        {"anna@bo@example.dk", "Invalid email user"},
        {"søren@example.dk", "Invalid email user"},
        {"\"a\"b@example.dk", "Invalid email user"},
        // The domain fails.
        {"anna@", "Invalid email domain"},
        {"anna@example..dk", "Invalid email domain"},
        {"anna@.example.dk", "Invalid email domain"},
        {"anna@example.dk.", "Invalid email domain"},
        {"anna@-example.dk", "Invalid email domain"},
        {"anna@example-.dk", "Invalid email domain"},
        {"anna@exa_mple.dk", "Invalid email domain"},
        {"anna@[300.0.0.1]", "Invalid email domain"},
        {"anna@[IPv6:zz::1]", "Invalid email domain"},
        {"Anna <anna@ex ample.dk>", "Invalid input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto m = parse_mailbox(c.text);
        if (c.error) {
            // The address is streamed only when the parse unexpectedly succeeds, so reading it
            // through m is valid there.
            ASSERT_FALSE(m.ok()) << m->ascii_address();
            EXPECT_EQ(m.error().text, c.error);
        } else {
            ASSERT_TRUE(m.ok()) << m.error().text;
            EXPECT_EQ(m->ascii_address(), c.ascii_address);
            if (c.name) {
                ASSERT_TRUE(m->name.has_value());
                EXPECT_EQ(*m->name, c.name);
            } else {
                EXPECT_FALSE(m->name.has_value());
            }
        }
    }
}

TEST(MailboxParser, RefusesControlCharacters) {
    // The first text needs its length given, 16, because the NUL inside would otherwise end it
    // after anna@exa. The last shows that a trailing CR is refused and not trimmed, unlike the
    // trailing tab in the table above.
    for (std::string_view text : {std::string_view("anna@exa\0mple.dk", 16), std::string_view("Anna\x7f <a@b.dk>"),
                                  std::string_view("\"An\x01na\" <a@b.dk>"), std::string_view("a@b.dk\r")}) {
        auto m = parse_mailbox(text);
        ASSERT_FALSE(m.ok());
        EXPECT_EQ(m.error().text, "Invalid input");
    }
}

TEST(MailboxParser, LabelLimits) {
    // 63 is the longest label DNS allows and 64 the longest local part SMTP allows, so each limit
    // is tried at its last good value and one past it.
    std::string label63(63, 'a'), label64(64, 'a');
    EXPECT_TRUE(parse_mailbox("anna@" + label63 + ".dk").ok());
    EXPECT_FALSE(parse_mailbox("anna@" + label64 + ".dk").ok());
    EXPECT_TRUE(parse_mailbox(std::string(64, 'a') + "@example.dk").ok());
    EXPECT_EQ(parse_mailbox(std::string(65, 'a') + "@example.dk").error().text, "Invalid email user");
}

TEST(Recipients, SendingReportsTheFirstBadPieceWithItsCause) {
    auto list = parse_address_list("Anna <anna@example.dk>, bo@example.dk");
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].address(), "bo@example.dk");
    // A field of nothing but separators is a valid, empty list here; refusing a mail without
    // recipients is left to build_message.
    EXPECT_TRUE(parse_address_list(" , ").ok());
    EXPECT_TRUE(parse_address_list(" , ")->empty());

    auto bad = parse_address_list("anna@example.dk, bo; cy@example.dk, dorte");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "»bo; cy@example.dk« er ikke en gyldig mailadresse");
    ASSERT_TRUE(bad.error().cause);
    EXPECT_EQ(bad.error().cause->text, "Invalid input");
}

TEST(Recipients, CheckRecipientsCommandAnswersTheInvalidPieces) {
    lunaro::testing::AppFixture f;
    EXPECT_EQ(f.value("check_recipients", json{{"field", "anna@example.dk, anna"}}), json::array({"anna"}));
    EXPECT_EQ(f.value("check_recipients", json{{"field", ""}}), json::array());
    EXPECT_EQ(f.value("check_recipients", json{{"field", "a@b.dk; c@d.dk"}}), json::array({"a@b.dk; c@d.dk"}));
    // A value of the wrong type is an error of the call, kept apart from the empty array that
    // means no invalid pieces.
    EXPECT_EQ(f.error("check_recipients", json{{"field", json::array()}}),
              "invalid args `field` for command `check_recipients`: invalid type: sequence, expected a string");
}

}  // namespace
