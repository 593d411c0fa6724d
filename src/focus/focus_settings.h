// The switch and status record of the focus feature (the one row of focus_settings), the device
// token's removal, and the status the interface shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// The credential-store user key of the focus service's device access token.
inline constexpr std::string_view FOCUS_TOKEN_KEY = "focus:device";

struct FocusStatus {
    bool enabled = false;
    int64_t active = 0;  // cards the focus list shows with FYI cards hidden
    std::optional<int64_t> last_success;
    std::string last_error;

    bool operator==(const FocusStatus&) const = default;
};

// Keys enabled, active, last_success, last_error in that order.
nlohmann::ordered_json to_json(const FocusStatus& s);

// The longest last_error stored or shown, in bytes; a longer text is cut and ends in "…".
inline constexpr size_t FOCUS_LAST_ERROR_MAX_BYTES = 1024;

// The caller holds the database lock for these.
// Switching on or off also clears a pending error and a quota wait.
Status set_focus_enabled(Db& db, bool enabled);
// Success stamps last_success and clears last_error and the quota wait; failure stores `message`
// (cleaned and cut to FOCUS_LAST_ERROR_MAX_BYTES) as last_error and `wait_until` (Unix seconds,
// 0 for none) as the time before which no run starts.
Status record_focus_outcome(Db& db, bool success, std::string_view message, int64_t wait_until = 0);
Result<FocusStatus> load_focus_status(Db& db);

// Whether a run may start at `now`: focus is on and no quota wait lasts. Any failure to read
// counts as no.
bool focus_may_run(Db& db, int64_t now);
// The end of the quota wait that lasts at `now` (Unix seconds), or none. A stored end beyond the
// end of tomorrow (focus_quota_wait_limit) is taken as ending then, and stored so.
std::optional<int64_t> focus_quota_wait(Db& db, int64_t now);

// Deletes the device token; no stored token is success. Needs no database lock.
Status delete_focus_token();

}  // namespace lunaro
