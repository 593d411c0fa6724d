// The real program, `lunaro --no-window`, started by a test with folders of its own, and a
// plain-socket client of its bridge that calls commands with the keys of its launch line.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lunaro::testing {

struct LaunchLine {
    uint16_t port = 0;
    std::string secret, events, assets;
    uint16_t image_port = 0;
};
// The keys of "Lunaro: http://127.0.0.1:<port>/#secret=…&events=…&assets=…&images=<port>".
std::optional<LaunchLine> parse_launch_line(const std::string& line);

class LunaroProcess {
public:
    // Starts the program built beside the tests ($LUNARO_BINARY_DIR/lunaro) with
    // XDG_DATA_HOME=<root>/data and XDG_CACHE_HOME=<root>/cache and no display, its launch line
    // going to <root>/url-<n> and its standard error to <root>/err-<n>. `in_child` runs in the
    // child before the program replaces it (to set limits, say).
    LunaroProcess(const std::filesystem::path& root, const std::vector<std::string>& extra_args = {},
                  const std::function<void()>& in_child = {});
    ~LunaroProcess();  // kills what still runs
    LunaroProcess(const LunaroProcess&) = delete;
    LunaroProcess& operator=(const LunaroProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the program serves (its launch line is written) or ends; true when serving.
    bool wait_serving(int seconds = 60);
    // Waits for the program to end; its wait status, none when it still runs after `seconds`.
    std::optional<int> wait_exit(int seconds = 30);
    void signal(int sig);
    const std::optional<LaunchLine>& launch() const { return launch_; }
    std::string standard_error() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::filesystem::path url_file_, err_file_;
    std::optional<LaunchLine> launch_;
};

// A page of the program seen over plain sockets: its event stream, and calls answered on it.
class BridgeClient {
public:
    explicit BridgeClient(const LaunchLine& keys);
    ~BridgeClient();
    BridgeClient(const BridgeClient&) = delete;
    BridgeClient& operator=(const BridgeClient&) = delete;

    // Opens the event stream and waits for its hello; false when none comes within `seconds`.
    bool open_stream(int seconds = 10);
    // Calls `cmd` with `args_json` and waits for its reply on the stream; the reply's data line,
    // none when the call is not accepted or not answered within `seconds`.
    std::optional<std::string> call(const std::string& cmd, const std::string& args_json = "{}", int seconds = 10);

private:
    bool read_stream_until(const std::string& needle, int seconds);
    LaunchLine keys_;
    int stream_fd_ = -1;
    std::string stream_in_;
    std::string client_;
    int64_t next_id_ = 1;
};

}  // namespace lunaro::testing
