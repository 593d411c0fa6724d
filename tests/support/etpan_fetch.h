// Test helper: libetpan's own response parser over raw server text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sync/parse/body_structure.h"

namespace lunaro::test {

// `fetch` is one untagged FETCH response as a server sends it, e.g.
// "* 1 FETCH (UID 7 BODYSTRUCTURE (...))" (CRLF optional). Literals may follow their
// {n} marker in the same text. nullopt when libetpan cannot parse it or no BODYSTRUCTURE.
std::optional<BodyNode> parse_fetch_bodystructure(std::string_view fetch);

}  // namespace lunaro::test
