// A command table entry: name, how it runs, what it needs, its arguments in decoding order, and its
// body once built. The table itself is wired at the top of the program, where every area is known.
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

// Exact byte match in `table`; nullptr when no command has that name.
const CommandSpec* find_command_in(const std::vector<CommandSpec>& table, std::string_view name);

// Runs the command `name` of `table`; false, without calling `reply`, when it has no built body.
bool dispatch_from(const std::vector<CommandSpec>& table, const AppHandle& app, std::string_view name,
                   const nlohmann::json& args, ReplyFn reply);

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
