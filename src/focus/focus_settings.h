// The switch and status record of the focus feature (the one row of focus_settings), the device
// token's removal, and the status the interface shows.
#pragma once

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

// The caller holds the database lock for these three.
// Switching on or off also clears a pending error.
Status set_focus_enabled(Db& db, bool enabled);
// Success stamps last_success and clears last_error; failure stores `message` as last_error.
Status record_focus_outcome(Db& db, bool success, std::string_view message);
Result<FocusStatus> load_focus_status(Db& db);

// Deletes the device token; no stored token is success. Needs no database lock.
Status delete_focus_token();

}  // namespace lunaro
