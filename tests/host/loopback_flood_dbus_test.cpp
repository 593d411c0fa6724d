// The real program's loopback server against another local user who opens connections and never
// finishes their requests: the page's calls are still answered, and standard error stays small.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/lunaro_process.h"
#include "support/scratch_dir.h"

namespace {

using lunaro::testing::BridgeClient;
using lunaro::testing::LunaroProcess;
using lunaro::testing::ScratchDir;

// Opens `count` connections to `port`, each with the start of a request and no end to its
// head, and keeps them until told to stop (or a minute has passed).
[[noreturn]] void flood(uint16_t port, int count, int ready_fd, int stop_fd) {
    ::alarm(60);
    const std::string half = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Halv: ";
    std::vector<int> held;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
        (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        held.push_back(fd);
    }
    (void)::write(ready_fd, "x", 1);
    char c;
    (void)::read(stop_fd, &c, 1);  // returns when the test closes its end
    ::_exit(0);
}

rlim_t soft_limit_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Max open files", 0) == 0) return std::stoull(line.substr(26));
    return 0;
}

TEST(LoopbackFlood, HalfSentRequestsFromAnotherProcessLeaveThePageAnswered) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    struct rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    // The desktop's usual soft limit, and no room above it: what is held must never use it up.
    const rlim_t limit = std::min<rlim_t>(1024, mine.rlim_max);
    ScratchDir dir;
    LunaroProcess app(dir.path(), {}, [limit] {
        struct rlimit l{limit, limit};
        ::setrlimit(RLIMIT_NOFILE, &l);
    });
    ASSERT_TRUE(app.wait_serving()) << app.standard_error();
    BridgeClient page(*app.launch());
    ASSERT_TRUE(page.open_stream());
    ASSERT_TRUE(page.call("app_version").has_value());
    const size_t said_before = app.standard_error().size();

    // 1,500 connections from three other processes, 500 each (each within its own 1,024).
    int ready[2], stop[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(stop), 0);
    std::vector<pid_t> flooders;
    for (int k = 0; k < 3; ++k) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            flood(app.launch()->port, 500, ready[1], stop[0]);
        }
        flooders.push_back(pid);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    int got = 0;
    for (char c; got < 3 && ::read(ready[0], &c, 1) == 1;) ++got;
    EXPECT_EQ(got, 3);

    // While they are held: the open page's calls, and a page that opens its stream now.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(page.call("app_version").has_value()) << "call " << i;
    BridgeClient later(*app.launch());
    EXPECT_TRUE(later.open_stream());
    EXPECT_TRUE(later.call("app_version").has_value());

    ::close(stop[1]);
    for (pid_t pid : flooders) ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    app.signal(SIGTERM);
    EXPECT_TRUE(app.wait_exit().has_value());
    const std::string said = app.standard_error();
    EXPECT_LT(said.size() - said_before, 1024u) << said.substr(said_before, 2000);
}

TEST(LoopbackFlood, TheDescriptorSoftLimitIsRaisedToTheHardLimit) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    struct rlimit mine{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
    ScratchDir dir;
    const rlim_t hard = mine.rlim_max;
    LunaroProcess app(dir.path(), {}, [hard] {
        struct rlimit l{std::min<rlim_t>(1024, hard), hard};
        ::setrlimit(RLIMIT_NOFILE, &l);
    });
    ASSERT_TRUE(app.wait_serving()) << app.standard_error();
    EXPECT_EQ(soft_limit_of(app.pid()), hard);
}

}  // namespace
