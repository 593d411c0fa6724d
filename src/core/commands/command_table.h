// The table of every command: name, how it runs, what it needs, its arguments in decoding order,
// and its body once built.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/commands/args.h"
#include "core/dispatcher.h"
#include "core/error_model.h"

namespace lunaro {

enum class Runs { Sync, Async };

// What a command gets besides its arguments.
enum class Needs { None, State, App, AppAndState };

// A built body: runs with the decoded arguments and produces the one answer of the call.
using CommandBody = CommandReply (*)(const AppHandle& app, const Args& args);

struct CommandSpec {
    std::string_view name;
    Runs runs;
    Needs needs;
    std::vector<ArgSpec> args;
    CommandBody body;  // nullptr: not built, the bridge answers "Command {name} not found"
};

// All 46 commands.
const std::vector<CommandSpec>& command_table();
// Exact byte match; nullptr when no command has that name.
const CommandSpec* find_command(std::string_view name);

// Runs one command as its entry says: a synchronous one on the calling thread, an asynchronous
// one as a pool task that decodes its own arguments. The call is answered exactly once, also
// when the body throws (a CommandError of class local). `c` must outlive the call.
void run_command_spec(const CommandSpec& c, const AppHandle& app, const nlohmann::json& args, ReplyFn reply);

// Answers from command results.
CommandReply reply_value(nlohmann::ordered_json value);
CommandReply reply_error(const CommandError& e);
CommandReply reply_text(std::string text);  // a failure of the call: a plain string

template <typename T>
CommandReply to_reply(CommandResult<T> r) {
    if (!r.ok()) return reply_error(r.error());
    return reply_value(nlohmann::ordered_json(std::move(r.value())));
}

}  // namespace lunaro
