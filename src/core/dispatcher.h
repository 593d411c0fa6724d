// The command bridge's entry into the back end.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"

namespace lunaro {

// One answer to one call. On failure `error` is the command's error object (class, retryable,
// action, detail) or a plain string (malformed arguments). Ordered, because records answer their
// keys in a fixed order; dump with the `replace` error handler.
struct CommandReply {
    bool ok = false;
    nlohmann::ordered_json value;  // when ok
    nlohmann::ordered_json error;  // when !ok
};

// Called exactly once per handled call, from any thread.
using ReplyFn = std::function<void(CommandReply)>;

// A command's name as the answers that echo it show it: the page sends names of any length, and
// a long one would ride back over the event stream whole. At most 64 octets, cut at a character
// boundary, then "…".
std::string shown_command_name(std::string_view name);
// "Command {name} not found", with the name as shown.
std::string command_not_found_text(std::string_view name);

// Synchronous commands run and reply before dispatch returns (on the calling, event-loop thread);
// asynchronous ones reply later from a worker thread. The table and dispatch_command over it are
// in app/command_table.h.

}  // namespace lunaro
