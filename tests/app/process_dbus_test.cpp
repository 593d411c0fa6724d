// The running program as a process: what it sets up for itself before serving, and what its
// bridge answers from the desktop's services.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/lunaro_process.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using lunaro::testing::BridgeClient;
using lunaro::testing::LunaroProcess;
using lunaro::testing::ScratchDir;

namespace {

// Every entry below `dir` with its mode, size and modification time, to see that nothing changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    auto add = [&](const fs::path& p) {
        struct stat sb{};
        if (::lstat(p.c_str(), &sb) != 0) return;
        out[p.string()] = std::to_string(sb.st_mode) + " " + std::to_string(sb.st_size) + " " +
                          std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
    };
    add(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
    return out;
}

// The mask of ignored signals from /proc/<pid>/status (hexadecimal).
unsigned long long ignored_signals(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("SigIgn:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    return 0;
}

// Starts a program on the data folder below `root` and expects it refused because one runs there.
void expect_refused_as_running(const fs::path& root) {
    const fs::path data = root / "data" / "dk.lunaro.app";
    LunaroProcess second(root);
    const auto status = second.wait_exit(20);
    ASSERT_TRUE(status.has_value()) << "the second program kept running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    const std::string said = second.standard_error();
    EXPECT_NE(said.find("Lunaro kører allerede med datamappen " + data.string()), std::string::npos) << said;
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

// Two programs on one data folder would both answer the page, both synchronise and both replay
// the same queued actions: the second start is refused before it touches anything there.
TEST(Process, ASecondProgramOnTheSameDataFolderIsRefusedAndChangesNothing) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir dir;
    LunaroProcess first(dir.path());
    ASSERT_TRUE(first.wait_serving()) << first.standard_error();
    const fs::path data = dir.path() / "data" / "dk.lunaro.app";
    // Loosened, so that a start that went on would tighten it again.
    fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const auto before = snapshot(data);

    expect_refused_as_running(dir.path());
    EXPECT_EQ(snapshot(data), before);

    BridgeClient page(*first.launch());
    ASSERT_TRUE(page.open_stream());
    EXPECT_TRUE(page.call("app_version").has_value()) << "the first program still serves";
    // A program on another data folder runs beside it.
    ScratchDir other;
    LunaroProcess beside(other.path());
    EXPECT_TRUE(beside.wait_serving()) << beside.standard_error();
}

// The lock is the data folder's own: the file lunaro.lock deleted, replaced or made unusable while
// the program runs lets no second program in.
TEST(Process, ALockFileDeletedOrReplacedWhileRunningLetsNoSecondProgramIn) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir dir;
    LunaroProcess first(dir.path());
    ASSERT_TRUE(first.wait_serving()) << first.standard_error();
    const fs::path data = dir.path() / "data" / "dk.lunaro.app", file = data / "lunaro.lock";
    ASSERT_TRUE(fs::is_regular_file(file));
    const struct {
        const char* what;
        std::function<void()> apply;
    } cases[] = {
        {"deleted", [&] { fs::remove(file); }},
        {"replaced by another file",
         [&] {
             lunaro::testing::write_file(data / "ny.lock", "");
             fs::rename(data / "ny.lock", file);
         }},
        {"replaced by a folder",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         }},
        {"made unreadable",
         [&] {
             lunaro::testing::write_file(file, "");
             fs::permissions(file, fs::perms::none);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(file);
        lunaro::testing::write_file(file, "");
        c.apply();
        expect_refused_as_running(dir.path());
    }
    BridgeClient page(*first.launch());
    ASSERT_TRUE(page.open_stream());
    EXPECT_TRUE(page.call("app_version").has_value()) << "the first program still serves";
}

// A lock file that cannot be used (a folder, a link or a FIFO at its name, a file this user may
// not open) neither keeps the program out nor lets a second one in: the folder's lock decides,
// and standard error says that an earlier version, which locks only the file, is not kept out.
TEST(Process, ALockFileThatCannotBeUsedNeitherKeepsTheProgramOutNorLetsASecondIn) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        std::function<void(const fs::path& file)> make;
        bool unusable;  // false where this user opens it all the same
    } cases[] = {
        {"a folder at its name", [](const fs::path& file) { fs::create_directory(file); }, true},
        {"a link at its name",
         [](const fs::path& file) {
             lunaro::testing::write_file(file.parent_path().parent_path() / "brugerens.txt", "brugerens egen fil");
             fs::create_symlink(file.parent_path().parent_path() / "brugerens.txt", file);
         },
         true},
        {"a FIFO at its name", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
        {"a file no one may open",
         [](const fs::path& file) {
             lunaro::testing::write_file(file, "");
             fs::permissions(file, fs::perms::none);
         },
         !root},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path data = dir.path() / "data" / "dk.lunaro.app", file = data / "lunaro.lock";
        fs::create_directories(data);
        c.make(file);

        LunaroProcess first(dir.path());
        ASSERT_TRUE(first.wait_serving()) << first.standard_error();
        if (c.unusable) {
            EXPECT_NE(first.standard_error().find("Lunaro: advarsel: låsefilen " + file.string() + " kunne ikke bruges ("),
                      std::string::npos)
                << first.standard_error();
        }
        expect_refused_as_running(dir.path());
        const fs::path linked = data.parent_path() / "brugerens.txt";
        if (fs::exists(linked)) {
            EXPECT_EQ(lunaro::testing::read_file(linked), "brugerens egen fil");
        }
    }
}

// An earlier version locks only lunaro.lock: while it runs (here the test holds that file's
// lock), a start is refused although the folder itself is free.
TEST(Process, AnEarlierVersionHoldingTheLockFileKeepsTheStartOut) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir dir;
    const fs::path data = dir.path() / "data" / "dk.lunaro.app";
    fs::create_directories(data);
    const int held = ::open((data / "lunaro.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    expect_refused_as_running(dir.path());
    ::close(held);
}

// A data folder this user cannot write is refused as what it is, read-only, before anything is
// made in it; no lock file is blamed, none is there.
TEST(Process, AReadOnlyDataFolderIsRefusedAsReadOnly) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    const bool root = ::geteuid() == 0;
    ScratchDir dir;
    const fs::path data = dir.path() / "data" / "dk.lunaro.app";
    fs::create_directories(data);
    if (root) {
        // The program runs as nobody, beside root's folder, which it may read but not write.
        fs::permissions(data, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        ASSERT_EQ(::chmod(data.parent_path().c_str(), 0711), 0);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    } else {
        fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const auto before = snapshot(data);
    LunaroProcess start(dir.path(), {}, [root] {
        if (root && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(126);
    });
    const auto status = start.wait_exit(20);
    const auto after = snapshot(data);
    fs::permissions(data, fs::perms::owner_all);
    ASSERT_TRUE(status.has_value()) << "the program kept running: " << start.standard_error();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << " " << start.standard_error();
    const std::string said = start.standard_error();
    EXPECT_EQ(said.substr(0, said.find('\n')), "Lunaro kan ikke starte: datamappen " + data.string() +
                                                    " er skrivebeskyttet for din bruger. Giv din bruger lov til at skrive i " +
                                                    data.string() + ", og start så Lunaro igen.")
        << said;
    EXPECT_EQ(after, before);
}

// The lock dies with its process, however it ends: no stale lock keeps the next start out.
TEST(Process, AStartAfterTheFirstWasKilledServes) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir dir;
    {
        LunaroProcess first(dir.path());
        ASSERT_TRUE(first.wait_serving()) << first.standard_error();
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait_exit().has_value());
    }
    LunaroProcess next(dir.path());
    ASSERT_TRUE(next.wait_serving()) << next.standard_error();
    BridgeClient page(*next.launch());
    ASSERT_TRUE(page.open_stream());
    EXPECT_TRUE(page.call("app_version").has_value());
}

// "Åbn" on a file the desktop has no program for: the page gets the opener's own text with
// its class and advice, as it gets a command's error, not a text it can only call unknown.
TEST(Process, AFileWithoutAProgramIsAnsweredWithTheOpenersClassAndAdvice) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir dir;
    const fs::path desktop = dir.path() / "desktop";
    LunaroProcess lunaro(dir.path(), {}, [&] {
        // A desktop without any program registered: GIO reads its handlers from these folders.
        ::setenv("XDG_CONFIG_HOME", (desktop / "config").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (desktop / "share").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (desktop / "etc").c_str(), 1);
    });
    ASSERT_TRUE(lunaro.wait_serving()) << lunaro.standard_error();
    // The data folder's own attachment folder, the one the program made in the shared one.
    fs::path own;
    for (const auto& e : fs::directory_iterator(dir.path() / "cache" / "dk.lunaro.app" / "attachments"))
        if (e.is_directory()) own = e.path();
    ASSERT_FALSE(own.empty());
    const fs::path file = own / "vedhaeftning-1.lunaro-ukendt";
    lunaro::testing::write_file(file, std::string("\x00\x01\x02 ingen kender mig", 20));

    BridgeClient page(*lunaro.launch());
    ASSERT_TRUE(page.open_stream());
    const auto reply = page.call("host.open_path", nlohmann::json{{"path", file.string()}}.dump());
    ASSERT_TRUE(reply.has_value());
    const auto answer = nlohmann::json::parse(*reply);
    EXPECT_EQ(answer["ok"], false) << *reply;
    const auto& error = answer["error"];
    ASSERT_TRUE(error.is_object()) << *reply;
    EXPECT_EQ(error["class"], "local");
    EXPECT_EQ(error["retryable"], false);
    EXPECT_EQ(error["action"], "Der er intet program sat op til at åbne den slags fil. Gem vedhæftningen, og åbn den "
                               "med et program, du selv vælger.");
    EXPECT_EQ(error["detail"], "kunne ikke åbne file://" + file.string() +
                                   " — der er intet program sat op til at åbne den slags fil");
}

}  // namespace
