// Full-text search over the stored messages, the user's text searched as literal words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "reading/message_lists.h"

namespace lunaro {

inline constexpr int64_t MAX_SEARCH_HITS = 200;

// The words of a query: split at every run of White_Space (and at NUL), double quotes removed,
// empty words dropped. Nothing else is changed.
std::vector<std::string> search_terms(std::string_view query);
// Each word quoted as a literal phrase, the last one also a prefix, joined by one space; none
// when the query holds no word.
std::optional<std::string> build_fts_query(std::string_view query);

// The best hits of the accounts, with the matched body words marked in the snippet.
Result<std::vector<MessageSummary>> search_messages(AppState& state, const std::vector<int64_t>& account_ids,
                                                    std::string_view query, int64_t limit);

}  // namespace lunaro
