// The desktop web-view host: builds the application from its services, setup hook, command
// handler and configuration, and runs it on the GLib main loop.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/dispatcher.h"
#include "base/result.h"
#include "host/app_context.h"

namespace lunaro::host {

struct HostOptions {
    bool no_window = false;
    std::optional<std::filesystem::path> url_file;
    // Test seams, each active only when its flag is given.
    std::optional<std::filesystem::path> test_dialogs;  // --no-window only
    std::optional<std::filesystem::path> test_opener;   // --no-window only
    std::optional<std::string> test_emit_event;         // --no-window only
    std::optional<std::filesystem::path> test_log;
    // The image route treats connections to this port of a loopback address as public.
    std::optional<uint16_t> test_public_port;
};

// Reads the command line; an error holds the text to print before exiting with status 2.
Result<HostOptions> parse_host_args(int argc, char** argv);
const char* host_usage();

using SetupHook = std::function<Status(const AppHandle&)>;
// Runs on the main thread once the main loop has ended, before the process exits.
using CloseHook = std::function<void(const AppHandle&)>;
using CommandHandler =
    std::function<bool(const AppHandle&, std::string_view name, const nlohmann::json& args, ReplyFn reply)>;

class App {
public:
    virtual ~App() = default;
    // Runs the main loop on this thread; the setup hook runs first, inside it. Never returns.
    [[noreturn]] virtual void run() = 0;
};

class AppBuilder {
public:
    explicit AppBuilder(HostOptions options);
    ~AppBuilder();

    AppBuilder& opener();
    AppBuilder& dialogs();
    AppBuilder& notifications();
    AppBuilder& setup(SetupHook hook);
    AppBuilder& commands(CommandHandler handler);
    AppBuilder& on_close(CloseHook hook);
    // Where the web view keeps its data (local storage) and cache.
    AppBuilder& website_data(std::filesystem::path data_dir, std::filesystem::path cache_dir);

    Result<std::unique_ptr<App>> build(AppContext ctx);

    struct Parts;

private:
    std::unique_ptr<Parts> p_;
};

// Raises this process's soft limit of open descriptors to its hard limit.
void raise_descriptor_limit();

// A start that must not go on (another program already serves the same data folder, or its lock
// cannot be taken): `line` on standard error and, in window mode with a display, `headline` and
// `detail` in a message dialog the user closes; then the process ends with status 1.
[[noreturn]] void refuse_start(const HostOptions& options, const std::string& line, const std::string& headline,
                               const std::string& detail);

// Writes "<text>" to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& text);

}  // namespace lunaro::host
