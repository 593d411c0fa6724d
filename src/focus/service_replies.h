// Strict reading of the focus service's JSON replies: exactly one value, known keys once, required
// keys present, JSON strings for texts and integer tokens for integers. Form only; the values are
// judged by the validation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lunaro {

struct ModelDeadline {
    std::string at;
    std::string quote;
    std::string evidence_message_id;

    bool operator==(const ModelDeadline&) const = default;
};

struct ModelFocusResult {
    std::string id;
    std::string state;
    int64_t priority = 0;
    std::string confidence;
    std::string reason;
    std::vector<std::string> evidence_message_ids;
    std::string next_action;
    std::optional<ModelDeadline> deadline;  // absent and null alike

    bool operator==(const ModelFocusResult&) const = default;
};

struct ClassifyResponse {
    std::string model;
    std::vector<ModelFocusResult> results;

    bool operator==(const ClassifyResponse&) const = default;
};

struct ActivateResponse {
    std::string access_token;
};

// The reader's message ("missing field `state` at line 1 column 80", "trailing characters at ...")
// is the text of a plain error. Records in positional form (arrays) are refused.
Result<ClassifyResponse> read_classify_response(std::string_view text);

// Also refuses a token holding a byte that cannot stand in a header value (below 32 except tab, or
// 127); the message does not repeat the token.
Result<ActivateResponse> read_activate_response(std::string_view text);

}  // namespace lunaro
