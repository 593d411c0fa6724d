// Bodies of the core commands answered inside the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

using JsonResult = CommandResult<nlohmann::ordered_json>;

// {messages, db_bytes}: every stored message of the accounts (queued ones too), and the size of
// the database file after a checkpoint (0 when it cannot be measured).
JsonResult stats_command(AppState& state, const std::vector<int64_t>& account_ids);
JsonResult list_accounts_command(AppState& state);

// The build's version, "major.minor.patch".
std::string app_version_text();

}  // namespace lunaro
