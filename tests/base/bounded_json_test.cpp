// JSON from outside is refused past the nesting cap, at the cap's exact edge, without recursion.
#include <gtest/gtest.h>

#include <string>

#include "base/bounded_json.h"

using lunaro::kMaxJsonDepth;
using lunaro::parse_bounded_json;
using lunaro::parse_json_from_outside;

namespace {
// The count covers only the brackets added here, and any depth in inner comes on top: nested(2,
// '[', ']') gives [[1]], two levels, while {"a":1} as inner makes it three.
std::string nested(size_t levels, char open, char close, const std::string& inner = "1") {
    return std::string(levels, open) + inner + std::string(levels, close);
}
}  // namespace

TEST(BoundedJson, NestingUpToTheCapIsReadAndOneLevelMoreIsRefused) {
    const struct {
        const char* what;
        std::string text;
        bool refused;
    } cases[] = {
        {"arrays at the cap", nested(kMaxJsonDepth, '[', ']'), false},
        {"arrays one past the cap", nested(kMaxJsonDepth + 1, '[', ']'), true},
        {"objects at the cap", nested(kMaxJsonDepth - 1, '[', ']', "{\"a\":1}"), false},
        {"objects one past the cap", nested(kMaxJsonDepth, '[', ']', "{\"a\":{}}"), true},
        {"a hundred thousand levels", nested(100000, '[', ']'), true},
        {"brackets inside a string count for nothing", "{\"a\":\"" + std::string(5000, '[') + "\"}", false},
        {"flat and wide", "[" + std::string(20000, ' ') + "1]", false},
    };
    for (const auto& c : cases) {
        auto j = parse_json_from_outside(c.text);
        EXPECT_EQ(j.is_discarded(), c.refused) << c.what;
        // The flag has to agree with the discarded result for the same text, which ties the
        // refusal to depth and not to a syntax error.
        EXPECT_EQ(parse_bounded_json(c.text).too_deep, c.refused) << c.what;
    }
}

TEST(BoundedJson, TheShallowPartOfATooDeepTextStaysReadable) {
    // cmd stands before the deep array, so a left-to-right read meets it before the cap is passed.
    const std::string text = R"({"cmd":"stats","args":)" + nested(200000, '[', ']') + "}";
    auto j = parse_bounded_json(text);
    ASSERT_TRUE(j.too_deep);
    // This must stop the test on failure, because value() throws on anything but an object.
    ASSERT_TRUE(j.value.is_object());
    EXPECT_EQ(j.value.value("cmd", ""), "stats");
    EXPECT_TRUE(parse_json_from_outside(text).is_discarded());
}

TEST(BoundedJson, NotJsonIsDiscarded) {
    // Broken syntax yields a discarded value, the same sign as excessive depth, and no exception.
    for (const char* bad : {"", "nope", "{\"a\":", "[1,]"}) EXPECT_TRUE(parse_json_from_outside(bad).is_discarded()) << bad;
    EXPECT_EQ(parse_json_from_outside(R"({"a":[1,2]})")["a"][1], 2);
}
