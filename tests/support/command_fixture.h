// A real application state over a fresh database file, and synchronous calls through the dispatcher.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "app/command_table.h"
#include "core/dispatcher.h"
#include "support/scratch_dir.h"

namespace lunaro::testing {

struct CallOutcome {
    bool handled = false;
    std::optional<CommandReply> reply;  // none when not handled or no answer came in time
    int answers = 0;                    // how many times the reply channel was called
    bool answered_before_return = false;
    std::thread::id answer_thread;
};

// Dispatches one call and waits (up to a generous bound) for its answer.
CallOutcome call_command(const AppHandle& app, std::string_view name, const nlohmann::json& args);
// The same for one table entry, also one whose body is a stand-in; `spec` must outlive the call.
CallOutcome call_spec(const CommandSpec& spec, const AppHandle& app, const nlohmann::json& args);

class AppFixture {
public:
    AppFixture();
    AppHandle& app() { return app_; }
    AppState& state() { return app_.state(); }
    Db& db() { return *db_; }  // the state's connection; do not use while a command runs
    const std::filesystem::path& dir() const { return dir_.path(); }

    CallOutcome call(std::string_view name, const nlohmann::json& args) { return call_command(app_, name, args); }
    // The value of a successful call; fails the test otherwise.
    nlohmann::ordered_json value(std::string_view name, const nlohmann::json& args);
    // The error object (or string) of a failed call; fails the test otherwise.
    nlohmann::ordered_json error(std::string_view name, const nlohmann::json& args);

    void exec(std::string_view sql);

private:
    ScratchDir dir_;
    AppHandle app_;
    Db* db_ = nullptr;
};

}  // namespace lunaro::testing
