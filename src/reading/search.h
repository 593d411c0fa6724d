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
inline constexpr unsigned MAX_SEARCH_PARTS = 4;

// The words of a query: split at every run of White_Space (and at NUL), double quotes removed,
// empty words dropped. Nothing else is changed.
std::vector<std::string> search_terms(std::string_view query);
// Each word quoted as a literal phrase, the last one also a prefix, joined by one space; none
// when the query holds no word.
std::optional<std::string> build_fts_query(std::string_view query);

// The best hits of the accounts, with the matched body words marked in the snippet.
Result<std::vector<MessageSummary>> search_messages(AppState& state, const std::vector<int64_t>& account_ids,
                                                    std::string_view query, int64_t limit);

// Up to MAX_SEARCH_PARTS, no more than the machine's cores.
int default_search_parts();

struct SplitSearch {
    std::vector<MessageSummary> hits;
    int parts = 1;  // the rowid ranges scored at once
};
// The same answer, its matches scored in up to `parts` rowid ranges at once, each on a read
// connection and thread of its own, all reading one state of the store. One part where there is
// no read pool, no second free connection, or commits kept falling between the parts' starts.
Result<SplitSearch> search_messages_split(AppState& state, const std::vector<int64_t>& account_ids,
                                          std::string_view query, int64_t limit, int parts);

}  // namespace lunaro
