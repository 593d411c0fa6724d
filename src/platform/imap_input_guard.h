// A watch over the bytes a server sends, before libetpan sees them. libetpan parses nested lists
// (BODYSTRUCTURE above all) recursively and allocates a literal's declared size at once, so a
// hostile or broken server could overflow a thread's stack or exhaust memory before any limit
// of ours applies. The guard follows the response grammar only as far as needed: parenthesis
// depth outside quoted strings and literals, and the size each literal declares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lunaro {

class ImapInputGuard {
public:
    // Deeper than any real answer (servers cap MIME nesting near 100) and far below what the
    // parser can take on the 2 MiB background thread (it needs about 420 bytes a level).
    static constexpr int kMaxDepth = 256;
    static constexpr std::uint64_t kLiteralCap = 64ull << 20;

    // The literal cap for what follows: the larger of kLiteralCap and `bytes` (a message's size
    // as its structure gave it). Zero restores the default.
    void set_literal_cap(std::uint64_t bytes) { cap_ = bytes > kLiteralCap ? bytes : kLiteralCap; }
    std::uint64_t literal_cap() const { return cap_; }

    // Looks at the next `n` bytes of the stream. False when they must not reach the parser;
    // from then on every call is false and refusal() says why.
    bool accept(const char* p, std::size_t n);
    bool refused() const { return !refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

private:
    enum class State { LineStart, Normal, Quoted, QuotedEscape, Size, SizeEnd, SizeCr, Literal, Text };
    State state_ = State::LineStart;
    int depth_ = 0;
    std::uint64_t size_ = 0;  // the literal size being read, or the literal bytes still to come
    bool size_digits_ = false;
    std::uint64_t text_size_ = 0;  // a size announced in a status line's text
    bool text_digits_ = false;
    std::string first_;       // the line's first two words, to tell a status line from data
    std::uint64_t cap_ = kLiteralCap;
    std::string refusal_;
};

}  // namespace lunaro
