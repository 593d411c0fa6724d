// Checking a classify reply against the batch that was sent, and storing it as focus cards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sqlite.h"
#include "focus/focus_candidates.h"
#include "focus/service_replies.h"

namespace lunaro {

// The longest reason a card takes from the service, in characters; a longer one refuses the reply.
inline constexpr size_t MAX_REASON_CHARS = 320;
// The longest deadline quote a card keeps, in characters: a line of the card; a longer one is cut
// and ends in "…".
inline constexpr size_t FOCUS_QUOTE_MAX_CHARS = 200;
// The longest model name stored, shown or sent back, in bytes; a longer one is cut and ends in "…".
inline constexpr size_t FOCUS_MODEL_MAX_BYTES = 128;

// A model name from the service as it is stored, shown and sent back: cleaned and cut.
std::string bounded_model_name(std::string_view raw);
// A card's text from the service (its reason, its deadline quote) as it is stored and shown: valid
// UTF-8 without NUL, other control characters (C0, DEL, C1) or invisible direction characters,
// each run of white space (line breaks, U+2028 and U+2029 among it) one blank and none at either
// end; at most `max_chars` characters, the last of them "…" where it was cut.
std::string focus_card_text(std::string_view raw, size_t max_chars);
// An ISO 8601 calendar date, alone or with a time of day and an optional zone:
// YYYY-MM-DD[THH:MM[:SS[.fraction]][Z|+HH:MM|-HH:MM]], every field within its range.
bool is_iso_date_time(std::string_view text);

bool is_focus_state(std::string_view s);
bool is_focus_confidence(std::string_view s);
bool is_next_action(std::string_view s);

// The sent mails of one thread by their id text, each with its body as sent.
using FocusSourceIndex = std::map<std::string, std::string, std::less<>>;

struct ValidatedFocusResult {
    int64_t account_id = 0;
    int64_t thread_id = 0;
    std::string version;
    std::string state;
    int64_t priority = 0;  // as sent; clamped when stored
    std::string confidence;
    std::string reason;  // focus_card_text of the service's
    std::vector<int64_t> evidence_ids;
    std::string next_action;
    std::optional<std::string> deadline_at;  // none without a deadline, or when its `at` is no ISO date
    // The quote as it was matched in the mail, white space collapsed, then focus_card_text within
    // FOCUS_QUOTE_MAX_CHARS; empty without a deadline.
    std::string deadline_quote;
    std::string model;           // bounded_model_name of the reply's

    bool operator==(const ValidatedFocusResult&) const = default;
};

// In the reply's order, or the plain error of the first failed check.
Result<std::vector<ValidatedFocusResult>> validate_focus_results(const std::vector<FocusThread>& batch,
                                                                  const ClassifyResponse& reply);
Result<std::vector<int64_t>> resolve_evidence_ids(const std::vector<std::string>& ids, const FocusSourceIndex& index);
// The white-space-separated words joined by single blanks.
std::string collapse_whitespace(std::string_view text);

// One transaction; nothing of the batch is stored when any row fails. The caller holds the lock.
Status store_focus_results(Db& db, const std::vector<ValidatedFocusResult>& results);

}  // namespace lunaro
