// The strict reader of the focus service's replies, as one table of reply texts.
#include "focus/service_replies.h"

#include <gtest/gtest.h>

#include <string>

using namespace lunaro;

namespace {

// A valid result with one member replaced (or, with an empty value, removed).
std::string result_with(const std::string& key, const std::string& value) {
    // The values are raw JSON text, quotes included, so a caller can put in a value of the wrong
    // type. The optional deadline is not listed, which makes the unchanged result one without a
    // deadline.
    const std::pair<const char*, const char*> members[] = {
        {"id", "\"1:10\""},          {"state", "\"answer\""},   {"priority", "80"},
        {"confidence", "\"high\""}, {"reason", "\"Svar\""},     {"evidence_message_ids", "[\"12\"]"},
        {"next_action", "\"reply\""}};
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : members) {
        // An empty key matches no member, so result_with("", "") gives the complete valid result.
        if (k == key && value.empty()) continue;
        // The comma depends on what has been written, not on the position in the table: with id
        // removed, the text must begin with {"state" and no comma.
        if (!first) out += ",";
        first = false;
        out += "\"" + std::string(k) + "\":" + (k == key ? value : std::string(v));
    }
    // A deadline is not in the table and has to be appended here.
    if (key == "deadline" && !value.empty()) out += ",\"deadline\":" + value;
    // For "extra" the value is a whole member, key included. Passing "state":"fyi" this way puts a
    // second state into the result, which replacing a value could not do.
    if (key == "extra") out += "," + value;
    return out + "}";
}

// The result is pasted in as it stands and need not be an object, so the same helper also builds
// replies whose result is a string or {}.
std::string reply_with(const std::string& result) { return R"({"model":"m1","results":[)" + result + "]}"; }

TEST(ClassifyReply, ReadsEveryFieldExactly) {
    // The reader must neither tidy nor judge values: blanks, letter case, priorities of -5 and 250
    // and repeated evidence ids all come through unchanged. Unknown keys are skipped at three
    // levels: "unknown" in the reply, "State" in a result and "more" in a deadline.
    auto r = read_classify_response(
        " \r\n\t{\"model\":\"m 1\",\"unknown\":{\"deep\":[1,2.5,{\"x\":null}]},\"results\":["
        "{\"id\":\" 1:10\",\"state\":\"Answer\",\"priority\":-5,\"confidence\":\"high\",\"reason\":\"\\u00f8 \\ud83d\\ude00\","
        "\"evidence_message_ids\":[],\"next_action\":\"reply\",\"deadline\":{\"at\":\"i morgen\",\"quote\":\" senest \","
        "\"evidence_message_id\":\"12\",\"more\":true}},"
        "{\"id\":\"1:11\",\"state\":\"fyi\",\"priority\":250,\"confidence\":\"low\",\"reason\":\"r\","
        "\"evidence_message_ids\":[\"12\",\"12\"],\"next_action\":\"none\",\"deadline\":null,\"State\":5}]} \n");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->model, "m 1");
    // An ASSERT, because the lines below index both results.
    ASSERT_EQ(r->results.size(), 2u);
    const auto& a = r->results[0];
    EXPECT_EQ(a.id, " 1:10");
    EXPECT_EQ(a.state, "Answer");
    EXPECT_EQ(a.priority, -5);
    EXPECT_EQ(a.reason, "ø \xF0\x9F\x98\x80");
    EXPECT_TRUE(a.evidence_message_ids.empty());
    ASSERT_TRUE(a.deadline.has_value());
    EXPECT_EQ(*a.deadline, (ModelDeadline{"i morgen", " senest ", "12"}));
    const auto& b = r->results[1];
    EXPECT_EQ(b.priority, 250);
    EXPECT_EQ(b.evidence_message_ids, (std::vector<std::string>{"12", "12"}));
    // The second result has an explicit null deadline. Its "State":5 did no harm either, since
    // keys are matched by exact case and an unknown key may hold a value of another type.
    EXPECT_FALSE(b.deadline.has_value());
}

TEST(ClassifyReply, AbsentAndNullDeadlineAndEmptyResultsRead) {
    auto absent = read_classify_response(reply_with(result_with("", "")));
    auto null = read_classify_response(reply_with(result_with("deadline", "null")));
    ASSERT_TRUE(absent.ok()) << absent.error().text;
    ASSERT_TRUE(null.ok()) << null.error().text;
    // Leaving the deadline out and sending null must give the same value, so later code has one
    // case to handle.
    EXPECT_EQ(*absent, *null);
    // An empty model and an empty list are valid, and the keys may come in either order.
    auto empty = read_classify_response(R"({"results":[],"model":""})");
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->results.empty());
    // This is -2^63, the lowest value an int64_t holds; one less is among the refused replies
    // below.
    auto big = read_classify_response(reply_with(result_with("priority", "-9223372036854775808")));
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->results[0].priority, INT64_MIN);
}

// One refused reply: what names the case in failure output, and message_begins is the start of the
// expected error, so a row can leave out the position where it does not matter.
struct Refusal {
    const char* what;
    std::string reply;
    std::string message_begins;
};

TEST(ClassifyReply, RefusesEachFormFault) {
    // Positions count from 1 and point at the next unread character: {"model":"m"} has 13
    // characters, so a missing field after its brace is at column 14, while a repeated key is
    // reported at its opening quote, column 27 in the results row. A repeated key is refused when
    // met, before missing fields are looked for, so the reply with two models names model and not
    // results. Number rows separate form from range: 80.0 is the wrong type, 2^63 an integer that
    // does not fit.
    const Refusal cases[] = {
        {"empty text", "", "EOF while parsing a value at line 1 column 1"},
        {"blank text", " \n ", "EOF while parsing a value at line 2 column 2"},
        {"missing model", R"({"results":[]})", "missing field `model` at line 1 column 15"},
        {"missing results reported after the brace", R"({"model":"m"})", "missing field `results` at line 1 column 14"},
        {"first missing key in field order", reply_with("{}"), "missing field `id`"},
        {"key in another case is unknown", reply_with(result_with("state", "").substr(0, 1) + "\"State\":\"fyi\"," +
                                                      result_with("state", "").substr(1)),
         "missing field `state`"},
        {"empty deadline", reply_with(result_with("deadline", "{}")), "missing field `at`"},
        {"duplicate results", R"({"model":"m","results":[],"results":[]})", "duplicate field `results` at line 1 column 27"},
        {"duplicate before anything missing", R"({"model":"m","model":"n"})", "duplicate field `model`"},
        {"duplicate inside a result", reply_with(result_with("extra", "\"state\":\"fyi\"")), "duplicate field `state`"},
        {"duplicate inside a deadline",
         reply_with(result_with("deadline", R"({"at":"a","at":"b","quote":"q","evidence_message_id":"1"})")),
         "duplicate field `at`"},
        {"priority with a zero fraction", reply_with(result_with("priority", "80.0")),
         "invalid type: floating point `80.0`, expected i64"},
        {"priority with an exponent", reply_with(result_with("priority", "8e1")), "invalid type: floating point `8e1`"},
        {"priority as digits in a string", reply_with(result_with("priority", "\"80\"")),
         "invalid type: string \"80\", expected i64"},
        {"priority 2^63", reply_with(result_with("priority", "9223372036854775808")),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"priority below the range", reply_with(result_with("priority", "-9223372036854775809")), "invalid value: integer"},
        {"number among the evidence", reply_with(result_with("evidence_message_ids", "[123]")),
         "invalid type: integer `123`, expected a string"},
        {"evidence as a string", reply_with(result_with("evidence_message_ids", "\"12\"")),
         "invalid type: string \"12\", expected a sequence"},
        {"null reason", reply_with(result_with("reason", "null")), "invalid type: null, expected a string"},
        {"boolean model", R"({"model":true,"results":[]})", "invalid type: boolean `true`, expected a string"},
        {"result as a string", reply_with("\"1:10\""), "invalid type: string \"1:10\", expected struct ModelFocusResult"},
        {"results as an object", R"({"model":"m","results":{}})", "invalid type: map, expected a sequence"},
        {"deadline as a number", reply_with(result_with("deadline", "5")),
         "invalid type: integer `5`, expected struct ModelDeadline"},
        {"top level as positional array", R"(["m",[]])", "invalid type: sequence, expected struct ClassifyResponse"},
        {"top level as a string", R"("x")", "invalid type: string \"x\", expected struct ClassifyResponse"},
        {"an echoed string keeps no control, separator or direction character",
         R"({"model":"m","results":["a\u0000\u001b\u0085\u2028\u202e\u2066\u200f\u061cb"]})",
         R"(invalid type: string "a\u0000\u001b\u0085\u2028\u202e\u2066\u200f\u061cb", expected struct ModelFocusResult)"},
        {"a second object after the first", R"({"model":"m","results":[]}{})", "trailing characters at line 1 column 27"},
        {"text after the value", "{\"model\":\"m\",\"results\":[]}\n x", "trailing characters at line 2 column 2"},
        {"a non-JSON blank after the value", "{\"model\":\"m\",\"results\":[]}\xC2\xA0", "trailing characters"},
        {"unknown key with broken JSON", R"({"model":"m","x":[1,],"results":[]})", "expected value"},
        {"unknown key nested too deep", "{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
         "recursion limit exceeded"},
        {"raw control character in a string", "{\"model\":\"a\tb\",\"results\":[]}", "control character"},
        {"lone surrogate", R"({"model":"\ud800","results":[]})", "unexpected end of hex escape"},
        {"invalid UTF-8", "{\"model\":\"\xFF\",\"results\":[]}", "invalid UTF-8"},
        {"missing comma", R"({"model":"m" "results":[]})", "expected `,` or `}`"},
        {"leading zero", reply_with(result_with("priority", "08")), "expected `,` or `}`"},
    };
    for (const auto& c : cases) {
        auto r = read_classify_response(c.reply);
        // Stops at the first reply wrongly accepted, since the checks below read an error that
        // would not exist.
        ASSERT_FALSE(r.ok()) << c.what;
        // rfind with position 0 can match only at the very start, which makes this a prefix test.
        EXPECT_EQ(r.error().text.rfind(c.message_begins, 0), 0u) << c.what << ": " << r.error().text;
        // The position is required even in rows whose expected beginning leaves it out.
        EXPECT_NE(r.error().text.find(" at line "), std::string::npos) << c.what;
        EXPECT_EQ(r.error().kind, ErrorKind::Message) << c.what;
    }
}

TEST(ActivateReply, TakesTheTokenVerbatimOnce) {
    auto r = read_activate_response(" {\"other\":[1],\"access_token\":\" tok en \"} ");
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->access_token, " tok en ");
    // In the raw literal \t is a JSON escape, so the token holds a real tab after decoding. A tab
    // is accepted, unlike the line feed and DEL refused below.
    auto tab = read_activate_response(R"({"access_token":"a\tb"})");
    ASSERT_TRUE(tab.ok());
    EXPECT_EQ(tab->access_token, "a\tb");

    // The token is later sent in an authorization header, where a line feed would end the line and
    // let "Injected: 1" pass as a header of its own. A null token is refused as a wrong type, not
    // treated as missing.
    const Refusal cases[] = {
        {"twice", R"({"access_token":"a","access_token":"b"})", "duplicate field `access_token`"},
        {"a number", R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
        {"null", R"({"access_token":null})", "invalid type: null"},
        {"missing", R"({"token":"a"})", "missing field `access_token`"},
        {"trailing text", R"({"access_token":"a"} x)", "trailing characters"},
        {"a line feed", R"({"access_token":"a\nInjected: 1"})", "invalid value: a string with a control character"},
        {"DEL", R"({"access_token":"a\u007f"})", "invalid value: a string with a control character"},
    };
    for (const auto& c : cases) {
        auto e = read_activate_response(c.reply);
        ASSERT_FALSE(e.ok()) << c.what;
        EXPECT_EQ(e.error().text.rfind(c.message_begins, 0), 0u) << c.what << ": " << e.error().text;
        // Only the line feed row contains this word; there the error must describe the fault
        // without quoting the value, unlike the type errors above, which echo what they found.
        EXPECT_EQ(e.error().text.find("Injected"), std::string::npos) << "the token is not repeated";
    }
}

}  // namespace
