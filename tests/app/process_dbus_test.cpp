// The running program as a process: what it sets up for itself before serving.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// The mask of ignored signals from /proc/<pid>/status (hexadecimal).
unsigned long long ignored_signals(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

TEST(Process, IgnoresSigpipe) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    const char* bin = std::getenv("LUNARO_BINARY_DIR");
    ASSERT_NE(bin, nullptr);
    const fs::path exe = fs::path(bin) / "lunaro";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    lunaro::testing::ScratchDir dir;
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "cache");
    const fs::path url_file = dir.path() / "url";

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Started with SIGPIPE at its default, as a shell would start it.
        signal(SIGPIPE, SIG_DFL);
        setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        execl(exe.c_str(), exe.c_str(), "--no-window", "--url-file", url_file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Serving (the URL written) means start-up is over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool serving = false;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(url_file) && fs::file_size(url_file) > 0) {
            serving = true;
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const unsigned long long ignored = serving ? ignored_signals(pid) : 0;
    kill(pid, SIGTERM);
    waitpid(pid, &status, 0);
    ASSERT_TRUE(serving) << "lunaro did not start";
    EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0u) << std::hex << ignored;
}

}  // namespace
