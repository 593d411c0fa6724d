// JSON read from outside the process (the page's calls, a service's answers) is parsed with a
// cap on its nesting: no command or answer needs more, and a deeper value would be copied and
// destroyed recursively, deep enough to overflow the thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lunaro {

inline constexpr size_t kMaxJsonDepth = 64;

struct BoundedJson {
    nlohmann::json value;   // discarded when the text is not JSON
    bool too_deep = false;  // arrays and objects nest more than the cap somewhere
};

// The parse builds nothing below the cap: a container that would open past it is dropped from
// `value` while reading (with all it holds) and `too_deep` is set, so a caller can still name
// what the text was about. The parser keeps its own stack, not the thread's.
BoundedJson parse_bounded_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The value, or a discarded one when the text is not JSON or nests deeper than the cap anywhere.
nlohmann::json parse_json_from_outside(std::string_view text);

}  // namespace lunaro
