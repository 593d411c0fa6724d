// The table of every command, wiring each area's command bodies into the dispatcher.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/commands/command_entry.h"
#include "core/dispatcher.h"

namespace lunaro {

// All 46 commands.
const std::vector<CommandSpec>& command_table();
// Exact byte match; nullptr when no command has that name.
const CommandSpec* find_command(std::string_view name);

// Runs the command `name` (exact byte match). Returns false, without calling `reply`, when no
// command of that name is built: the bridge then answers "Command {name} not found".
bool dispatch_command(const AppHandle& app, std::string_view name, const nlohmann::json& args, ReplyFn reply);

}  // namespace lunaro
