// The watch over a server's input: nesting outside strings and literals, and literal sizes.
#include <gtest/gtest.h>

#include <string>

#include "platform/imap_input_guard.h"

namespace lunaro {
namespace {

// The bracket after FETCH is the first level, so depth - 1 more are added: nested(3) opens two
// before "TEXT" and is 3 deep. depth must be at least 1, as a negative count would turn into a
// huge size_t.
std::string nested(int depth) {
    return "* 1 FETCH (UID 2 BODYSTRUCTURE " + std::string(static_cast<size_t>(depth - 1), '(') +
           "\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1" + std::string(static_cast<size_t>(depth - 1), ')') + ")\r\n";
}

struct Case {
    const char* what;
    std::string input;
    bool accepted;
};

TEST(ImapInputGuard, RefusesDeepNestingAndHugeLiteralsOnly) {
    // 300 is past the depth limit wherever brackets count, so these must go unnoticed in a string
    // or literal and be refused elsewhere.
    const std::string parens(300, '(');
    // More digits than a 64-bit number can hold, so a size that wrapped round while being read
    // could look small.
    const std::string digits113(113, '9');
    const Case cases[] = {
        {"an ordinary answer", "* 1 FETCH (UID 1 FLAGS (\\Seen) BODYSTRUCTURE (\"TEXT\" \"PLAIN\" NIL NIL NIL \"7BIT\" 1 1))\r\nA1 OK done\r\n", true},
        {"nesting at the limit", nested(ImapInputGuard::kMaxDepth), true},
        {"nesting one beyond", nested(ImapInputGuard::kMaxDepth + 1), false},
        {"deep nesting", nested(5000), false},
        {"parentheses in a quoted string", "* 1 FETCH (UID 1 ENVELOPE (\"" + parens + "\"))\r\n", true},
        {"an escaped quote keeps the string open", "* 1 FETCH (UID 1 X (\"a\\\"" + parens + "\"))\r\n", true},
        {"parentheses in a literal", "* 1 FETCH (UID 1 BODY[TEXT] {300}\r\n" + parens + ")\r\n", true},
        {"parentheses after a literal count again", "* 1 FETCH (UID 1 BODY[TEXT] {1}\r\nx " + parens + ")\r\n", false},
        {"each line starts at depth 0", "* 1 FETCH (" + std::string(200, '(') + "\r\n* 2 FETCH (" + std::string(200, '(') + "\r\n", true},
        {"balanced lists never add up", [] {
             // Each list closes before the next opens, so the depth only moves between 1 and 2
             // although 1001 brackets are opened.
             std::string s = "* 1 FETCH (UID 1";
             for (int i = 0; i < 1000; ++i) s += " (a b)";
             return s + ")\r\n";
         }(), true},
        {"a status line's text is not a literal", "* OK {400}\r\n" + std::string(300, '(') + "\r\n", false},
        {"a literal of 64 MiB", "* 1 FETCH (UID 1 BODY[TEXT] {67108864}\r\n", true},
        {"a literal one byte larger", "* 1 FETCH (UID 1 BODY[TEXT] {67108865}\r\n", false},
        {"a literal of 4294967295 bytes", "* 1 FETCH (UID 1 BODY[TEXT] {4294967295}\r\n", false},
        {"a literal size of 113 digits", "* 1 FETCH (UID 7 BODYSTRUCTURE (\"TEXT\" {" + digits113 + "}\r\n", false},
        {"a binary literal", "* 1 FETCH (UID 1 BINARY[1] ~{99999999999}\r\n", false},
        {"a huge size in a status line", "* OK [ALERT] {99999999999}\r\n", false},
        {"braces that are no literal", "* 1 FETCH (UID 1 X {abc} (a))\r\n", true},
    };
    for (const Case& c : cases) {
        // A new guard for each case, since a refusal sticks to the guard that made it.
        ImapInputGuard whole;
        EXPECT_EQ(whole.accept(c.input.data(), c.input.size()), c.accepted) << c.what;
        EXPECT_EQ(whole.refused(), !c.accepted) << c.what;
        // The same verdict whatever pieces the bytes arrive in.
        ImapInputGuard bytewise;
        bool ok = true;
        // accept stands to the left of && so that it sees every byte, also after a refusal; the
        // other way round the rest would be skipped.
        for (char ch : c.input) ok = bytewise.accept(&ch, 1) && ok;
        EXPECT_EQ(ok, c.accepted) << c.what << " (byte by byte)";
    }
}

TEST(ImapInputGuard, TheLiteralCapFollowsTheMessageSizeWhenLarger) {
    // Exactly the cap set below: a literal of that size still passes, where 64 MiB is the limit
    // otherwise.
    const std::string answer = "* 1 FETCH (UID 1 BODY[TEXT] {100000000}\r\n";
    ImapInputGuard guard;
    guard.set_literal_cap(100000000);
    EXPECT_TRUE(guard.accept(answer.data(), answer.size()));
    ImapInputGuard small;
    small.set_literal_cap(1000);  // a smaller size never lowers the cap
    EXPECT_EQ(small.literal_cap(), ImapInputGuard::kLiteralCap);
    EXPECT_FALSE(small.accept(answer.data(), answer.size()));
    EXPECT_NE(small.refusal().find("literal"), std::string::npos);
}

TEST(ImapInputGuard, ARefusalIsFinal) {
    ImapInputGuard guard;
    const std::string deep = nested(1000);
    EXPECT_FALSE(guard.accept(deep.data(), deep.size()));
    // Would be accepted by a new guard; here it is turned down, and the reason kept is still that
    // of the first refusal.
    const std::string fine = "A1 OK done\r\n";
    EXPECT_FALSE(guard.accept(fine.data(), fine.size()));
    EXPECT_NE(guard.refusal().find("nested"), std::string::npos);
}

}  // namespace
}  // namespace lunaro
