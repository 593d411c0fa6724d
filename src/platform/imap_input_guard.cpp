/*
 * Runs server bytes through a state machine that refuses input nested too deeply or announcing too
 * large a literal. State, depth and half-read size live in members, so a response may be cut at
 * any byte between two calls. The start of a line decides how the rest is read: data lines pass
 * through the quoted string and literal states, while status text is watched only for parentheses
 * and sizes. A refusal is final, since its stored text is also the flag tested on entry.
 */
#include "platform/imap_input_guard.h"

#include <algorithm>
#include <string_view>

namespace lunaro {

namespace {

// The whole word is compared after folding ASCII letters, so "ok" counts and "OKAY" does not.
bool is_status_word(std::string_view w) {
    std::string up(w);
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return up == "OK" || up == "NO" || up == "BAD" || up == "BYE" || up == "PREAUTH";
}

}  // namespace

bool ImapInputGuard::accept(const char* p, std::size_t n) {
    if (refused()) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        switch (state_) {
            case State::Literal: {
                // Skipped in one step: a literal's bytes are data, never grammar.
                const std::uint64_t take = std::min<std::uint64_t>(size_, n - i);
                size_ -= take;
                // One less than taken, as the loop's own ++i adds the last step. With size_ 10 and
                // 4 bytes left, size_ falls to 6 and the next call goes on in Literal. SizeCr
                // enters this state only with size_ above zero, so take is at least 1.
                i += static_cast<std::size_t>(take) - 1;
                // Normal and not LineStart: the response line goes on after a literal, with its
                // depth_ kept.
                if (size_ == 0) state_ = State::Normal;
                continue;
            }
            case State::LineStart: {
                // The tag and the word after it: a status line's text ("* OK ...", "+ ...") holds
                // no literals and no quoted strings, a data line ("* 1 FETCH (...") may.
                if (c == '\n') {
                    first_.clear();
                    continue;
                }
                // The length limit keeps first_ small; a line whose first words run longer counts
                // as data.
                if (c == '(' || c == ')' || c == '"' || c == '{' || first_.size() >= 32) {
                    first_.clear();
                    state_ = State::Normal;
                    break;  // this byte is the data line's
                }
                if (first_.empty() && c == '+') {
                    state_ = State::Text;
                    continue;
                }
                if (c == ' ' || c == '\r') {
                    const std::size_t sp = first_.find(' ');
                    if (sp == std::string::npos && c == ' ') {
                        first_ += c;
                        continue;
                    }
                    // After "* OK " first_ holds "* OK", so the line is status text; after "* 1 "
                    // the word is "1", so it is data.
                    const bool status = sp != std::string::npos && is_status_word(std::string_view(first_).substr(sp + 1));
                    first_.clear();
                    state_ = status ? State::Text : State::Normal;
                    if (c == '\r') continue;
                    continue;
                }
                first_ += c;
                continue;
            }
            default: break;
        }
        switch (state_) {
            case State::Quoted:
                if (c == '\\') state_ = State::QuotedEscape;
                else if (c == '"') state_ = State::Normal;
                else if (c == '\n') {  // a broken string: the parser ends the line here too
                    state_ = State::LineStart;
                    depth_ = 0;
                }
                continue;
            case State::QuotedEscape:
                state_ = c == '\n' ? State::LineStart : State::Quoted;
                if (c == '\n') depth_ = 0;
                continue;
            case State::Size:
            case State::SizeEnd:
                if (state_ == State::Size && c >= '0' && c <= '9') {
                    size_digits_ = true;
                    size_ = size_ * 10 + static_cast<std::uint64_t>(c - '0');
                    // Checked at every digit, so that a number of any length cannot wrap.
                    if (size_ > cap_) {
                        refusal_ = "the server announced a literal larger than " + std::to_string(cap_) + " bytes";
                        return false;
                    }
                    continue;
                }
                // The plus of a non-synchronizing literal, as in "{12+}", may stand only between
                // digits and brace.
                if (state_ == State::Size && c == '+' && size_digits_) {
                    state_ = State::SizeEnd;
                    continue;
                }
                if (c == '}' && size_digits_) {
                    state_ = State::SizeCr;
                    continue;
                }
                // The byte goes on to the Normal handling below, so a parenthesis or line end here
                // still counts.
                state_ = State::Normal;  // not a literal after all
                break;
            case State::SizeCr:
                if (c == '\r') continue;
                if (c == '\n') {
                    // "{0}" has no bytes to skip, and the Literal step relies on size_ being above
                    // zero.
                    if (size_ > 0) state_ = State::Literal;
                    else state_ = State::Normal;
                    continue;
                }
                state_ = State::Normal;
                break;
            default: break;
        }
        // Normal or Text.
        if (c == '\n') {
            state_ = State::LineStart;
            depth_ = 0;
            text_digits_ = false;
            continue;
        }
        if (c == '(') {
            if (++depth_ > kMaxDepth) {
                refusal_ = "the server's answer is nested more than " + std::to_string(kMaxDepth) + " levels deep";
                return false;
            }
        } else if (c == ')') {
            // Held at zero, so surplus closing parentheses cannot make room for deeper nesting
            // later in the line.
            if (depth_ > 0) --depth_;
        } else if (c == '"' && state_ == State::Normal) {
            state_ = State::Quoted;
        } else if (c == '{') {
            // A status line's text is not parsed for literals, so its bytes stay watched, but
            // a size it announces is held to the cap all the same.
            if (state_ == State::Normal) {
                state_ = State::Size;
                size_ = 0;
                size_digits_ = false;
            } else {
                text_size_ = 0;
                text_digits_ = true;
            }
        } else if (state_ == State::Text && text_digits_) {
            if (c >= '0' && c <= '9') {
                text_size_ = text_size_ * 10 + static_cast<std::uint64_t>(c - '0');
                if (text_size_ > cap_) {
                    refusal_ = "the server announced a literal larger than " + std::to_string(cap_) + " bytes";
                    return false;
                }
            } else {
                text_digits_ = false;
            }
        }
    }
    return true;
}

}  // namespace lunaro
