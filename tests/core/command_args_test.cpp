// Argument decoding by kind, with the exact texts the page receives.
#include "core/commands/args.h"

#include <gtest/gtest.h>

#include "app/command_table.h"

using namespace lunaro;
using nlohmann::json;

namespace {

// One row of the table below: a JSON text is decoded as the given kind, and the outcome is
// compared with the whole error text, not just a part of it.
struct KindCase {
    ArgKind kind;
    const char* json_text;  // parsed as the bridge parses the call body
    const char* error;      // nullptr: accepted
};

TEST(CommandArgs, DecodesEachKindOrNamesTheOffendingValue) {
    // The rows sit at the edges of each kind. 9223372036854775807 is the largest int64_t and
    // passes, while one more still parses as an integer but is an invalid value. The same split
    // holds for U16 at 65535 and 65536. A number written with a fraction or an exponent is a
    // floating point number even when it is whole, so 7.0 is refused and 1e2 is reported as
    // `100.0`. In lists and drafts the message names the inner value that failed, not the
    // container.
    const KindCase cases[] = {
        {ArgKind::Integer, "7", nullptr},
        {ArgKind::Integer, "-7", nullptr},
        {ArgKind::Integer, "9223372036854775807", nullptr},
        {ArgKind::Integer, "-9223372036854775808", nullptr},
        {ArgKind::Integer, "7.0", "invalid type: floating point `7.0`, expected i64"},
        {ArgKind::Integer, "7.5", "invalid type: floating point `7.5`, expected i64"},
        {ArgKind::Integer, "1e2", "invalid type: floating point `100.0`, expected i64"},
        {ArgKind::Integer, "\"7\"", "invalid type: string \"7\", expected i64"},
        {ArgKind::Integer, "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {ArgKind::Integer, "null", "invalid type: null, expected i64"},
        {ArgKind::Integer, "true", "invalid type: boolean `true`, expected i64"},
        {ArgKind::Integer, "[7]", "invalid type: sequence, expected i64"},
        {ArgKind::Integer, "{}", "invalid type: map, expected i64"},
        {ArgKind::OptionalInteger, "7", nullptr},
        {ArgKind::OptionalInteger, "null", nullptr},
        {ArgKind::OptionalInteger, "7.0", "invalid type: floating point `7.0`, expected i64"},
        {ArgKind::OptionalInteger, "\"7\"", "invalid type: string \"7\", expected i64"},
        {ArgKind::U16, "0", nullptr},
        {ArgKind::U16, "65535", nullptr},
        {ArgKind::U16, "65536", "invalid value: integer `65536`, expected u16"},
        {ArgKind::U16, "70000", "invalid value: integer `70000`, expected u16"},
        {ArgKind::U16, "-1", "invalid value: integer `-1`, expected u16"},
        {ArgKind::U16, "993.0", "invalid type: floating point `993.0`, expected u16"},
        {ArgKind::U16, "\"993\"", "invalid type: string \"993\", expected u16"},
        {ArgKind::Boolean, "true", nullptr},
        {ArgKind::Boolean, "false", nullptr},
        {ArgKind::Boolean, "1", "invalid type: integer `1`, expected a boolean"},
        {ArgKind::Boolean, "0", "invalid type: integer `0`, expected a boolean"},
        {ArgKind::Boolean, "\"true\"", "invalid type: string \"true\", expected a boolean"},
        {ArgKind::Text, "\"\"", nullptr},
        {ArgKind::Text, "\"a\\u0000b\"", nullptr},
        {ArgKind::Text, "null", "invalid type: null, expected a string"},
        {ArgKind::Text, "5", "invalid type: integer `5`, expected a string"},
        {ArgKind::Path, "\"/tmp/a b.txt\"", nullptr},
        {ArgKind::Path, "\"/tmp/a\\u0000.txt\"", "invalid value: string \"/tmp/a\\u0000.txt\", expected a path without NUL characters"},
        {ArgKind::IntegerList, "[]", nullptr},
        {ArgKind::IntegerList, "[1, -2, 3]", nullptr},
        {ArgKind::IntegerList, "[1, \"2\"]", "invalid type: string \"2\", expected i64"},
        {ArgKind::IntegerList, "[1, 2.0]", "invalid type: floating point `2.0`, expected i64"},
        {ArgKind::IntegerList, "\"1\"", "invalid type: string \"1\", expected a sequence"},
        {ArgKind::IntegerList, "null", "invalid type: null, expected a sequence"},
        {ArgKind::TextList, "[]", nullptr},
        {ArgKind::TextList, "[\"a\", 1]", "invalid type: integer `1`, expected a string"},
        {ArgKind::TextList, "{}", "invalid type: map, expected a sequence"},
        {ArgKind::PathList, "[\"/a\", \"/b\\u0000\"]", "invalid value: string \"/b\\u0000\", expected a path without NUL characters"},
        {ArgKind::Draft, "{\"account_id\": 1}", nullptr},
        {ArgKind::Draft, "{\"id\": null, \"account_id\": 1, \"foo\": [1]}", nullptr},
        {ArgKind::Draft, "{\"id\": 3, \"account_id\": 1, \"attachments\": [\"/a\"]}", nullptr},
        {ArgKind::Draft, "\"x\"", "invalid type: string \"x\", expected struct DraftInput"},
        {ArgKind::Draft, "{\"subject\": \"s\"}", "missing field `account_id`"},
        {ArgKind::Draft, "{\"account_id\": 1.0}", "invalid type: floating point `1.0`, expected i64"},
        {ArgKind::Draft, "{\"id\": \"3\", \"account_id\": 1}", "invalid type: string \"3\", expected i64"},
        {ArgKind::Draft, "{\"account_id\": 1, \"subject\": null}", "invalid type: null, expected a string"},
        {ArgKind::Draft, "{\"account_id\": 1, \"attachments\": \"/a\"}", "invalid type: string \"/a\", expected a sequence"},
        {ArgKind::Draft, "{\"account_id\": 1, \"attachments\": [1]}", "invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        // Names the JSON text in a failure message, as the rows share the same checks and line
        // numbers.
        SCOPED_TRACE(c.json_text);
        ArgValue out;
        auto err = decode_arg_value(json::parse(c.json_text), c.kind, out);
        if (c.error) {
            // Has to be an ASSERT, since the next line dereferences err; a row wrongly accepted
            // therefore ends the test there.
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(*err, c.error);
        } else {
            // The streamed *err is evaluated only when the expectation fails, which is just when
            // err holds a text.
            EXPECT_FALSE(err.has_value()) << *err;
        }
    }
}

TEST(CommandArgs, KeepsValuesExactly) {
    ArgValue v;
    // decode_arg_value returns an optional error, so false means accepted. The same v is reused
    // for the later kinds, and std::get throws if the decoder left another type in it.
    ASSERT_FALSE(decode_arg_value(json::parse("-9223372036854775808"), ArgKind::Integer, v));
    EXPECT_EQ(std::get<int64_t>(v), INT64_MIN);
    ASSERT_FALSE(decode_arg_value(json::parse("65535"), ArgKind::U16, v));
    EXPECT_EQ(std::get<uint16_t>(v), 65535);
    // The repeated 3 and the order survive: a list is neither sorted nor made unique.
    ASSERT_FALSE(decode_arg_value(json::parse("[3, 3, -1]"), ArgKind::IntegerList, v));
    EXPECT_EQ(std::get<std::vector<int64_t>>(v), (std::vector<int64_t>{3, 3, -1}));
    ASSERT_FALSE(decode_arg_value(json::parse(R"({"account_id": 2, "to_addrs": "a@b.dk", "attachments": [" /x "]})"),
                                  ArgKind::Draft, v));
    // This refers into v, so v must not be decoded into again while d is in use.
    const auto& d = std::get<DraftInput>(v);
    // Keys left out of a draft get defaults: no id, and empty text for in_reply_to. Only
    // account_id is required, as the table above shows.
    EXPECT_FALSE(d.id.has_value());
    EXPECT_EQ(d.account_id, 2);
    EXPECT_EQ(d.to_addrs, "a@b.dk");
    EXPECT_EQ(d.in_reply_to, "");
    // The spaces around the path are still there after decoding; trimming happens later, when a
    // draft is saved.
    EXPECT_EQ(d.attachments, std::vector<std::string>{" /x "});
}

TEST(CommandArgs, DecodesInTableOrderAndStopsAtTheFirstFailure) {
    // The argument list comes from the real command table, so the order of the keys tested here is
    // the order declared there.
    const auto* add = find_command("add_account");
    ASSERT_NE(add, nullptr);
    // Folds both outcomes into one string, the error text or "<ok>", so that a single comparison
    // covers acceptance and the exact message.
    auto text = [&](const char* args) {
        auto r = decode_args("add_account", add->args, json::parse(args));
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("<ok>");
    };
    const std::string full =
        R"({"email":"a@b.dk","host":"h","port":993,"mailbox":"INBOX","smtpHost":"s","smtpPort":465,"password":"p"})";
    EXPECT_EQ(text(full.c_str()), "<ok>");
    // The message has two parts: a prefix naming the argument and the command, then the text
    // decode_arg_value gives for that kind.
    EXPECT_EQ(text(R"({"email":"a@b.dk","host":"h","port":70000,"mailbox":"INBOX","smtpHost":"s","smtpPort":465,"password":"p"})"),
              "invalid args `port` for command `add_account`: invalid value: integer `70000`, expected u16");
    EXPECT_EQ(text(R"({"email":"a@b.dk","host":"h","port":-1,"mailbox":"INBOX","smtpHost":"s","smtpPort":465,"password":"p"})"),
              "invalid args `port` for command `add_account`: invalid value: integer `-1`, expected u16");
    // The password after smtpPort is present and valid, but the missing smtpPort still decides the
    // answer; a missing required key gets its own wording after the prefix.
    EXPECT_EQ(text(R"({"email":"a@b.dk","host":"h","port":993,"mailbox":"INBOX","smtpHost":"s","password":"p"})"),
              "invalid args `smtpPort` for command `add_account`: command add_account missing required key smtpPort");
    // A missing key early wins over a malformed one later.
    EXPECT_EQ(text(R"({"host":5,"port":"x"})"),
              "invalid args `email` for command `add_account`: command add_account missing required key email");
    // A body that is null or a list holds no keys, so it is treated like an empty object and the
    // first required key is reported missing.
    EXPECT_EQ(text("null"), "invalid args `email` for command `add_account`: command add_account missing required key email");
    EXPECT_EQ(text("[1]"), "invalid args `email` for command `add_account`: command add_account missing required key email");

    // An optional key may be left out, or be null: none either way.
    const auto* send = find_command("send_message");
    ASSERT_NE(send, nullptr);
    // The closing brace is left off on purpose: the text added to it either closes the object at
    // once or adds draftId first.
    const std::string mail = R"({"accountId":1,"to":"","cc":"","bcc":"","subject":"","body":"","inReplyTo":"","refs":"","attachments":[])";
    for (const std::string& rest : {std::string("}"), std::string(R"(,"draftId":null})")}) {
        auto r = decode_args("send_message", send->args, json::parse(mail + rest));
        ASSERT_TRUE(std::holds_alternative<Args>(r)) << rest;
        // Arguments are read by position. The nine keys in mail take 0 to 8, so draftId is number
        // 9.
        EXPECT_EQ(std::get<Args>(r).optional_integer(9), std::nullopt);
    }
    auto given = decode_args("send_message", send->args, json::parse(mail + R"(,"draftId":12})"));
    ASSERT_TRUE(std::holds_alternative<Args>(given));
    EXPECT_EQ(std::get<Args>(given).optional_integer(9), 12);

    const auto* threads = find_command("list_threads");
    ASSERT_NE(threads, nullptr);
    // limit is malformed as well, but mailboxIds stands before it in the table, so the missing key
    // is reported. The order of the keys in the JSON text plays no part.
    auto r = decode_args("list_threads", threads->args, json::parse(R"({"limit": 1.5, "offset": 0, "newestFirst": true})"));
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_EQ(std::get<std::string>(r),
              "invalid args `mailboxIds` for command `list_threads`: command list_threads missing required key mailboxIds");
}

}  // namespace
