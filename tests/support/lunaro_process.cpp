/*
 * Runs the real program as a child and talks to its bridge over loopback sockets. The child writes
 * its launch line to a file, which wait_serving polls and parses into the port and keys a
 * BridgeClient is built from. On the client, open_stream has to succeed before call: each call
 * names the client id from the stream's hello, and its reply arrives on that stream, not in the
 * response to the POST. Replies are searched for in one growing buffer.
 */
#include "support/lunaro_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace lunaro::testing {

namespace {

using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int connect_loopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On Linux the send timeout also bounds connect, so neither it nor a later send blocks for
    // more than 5 s.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Goes on after partial sends; a timeout, an error or a closed peer gives false, with part of the
// data possibly sent.
bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Appends what arrives on `fd` to `in` until `done(in)`, the peer closes or the time is up.
bool read_until(int fd, std::string& in, const std::function<bool(const std::string&)>& done, int seconds) {
    // One deadline covers all the reads, however many pieces arrive. When done already holds for
    // what is in the buffer, nothing is read.
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done(in)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left decides.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return done(in);
        in.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Counts over the whole test program, so that two processes started under the same root get files
// of their own, such as url-1 and url-2.
std::atomic<int> started{0};

}  // namespace

std::optional<LaunchLine> parse_launch_line(const std::string& line) {
    static const std::regex form(
        R"(^Lunaro: http://127\.0\.0\.1:(\d+)/#secret=([0-9a-f]{64})&events=([0-9a-f]{64})&assets=([0-9a-f]{64})&images=(\d+)\n$)");
    std::smatch m;
    // The whole text must match, its final newline included; a line cut short or with more after
    // it gives none.
    if (!std::regex_match(line, m, form)) return std::nullopt;
    return LaunchLine{static_cast<uint16_t>(std::stoi(m[1].str())), m[2].str(), m[3].str(), m[4].str(),
                      static_cast<uint16_t>(std::stoi(m[5].str()))};
}

LunaroProcess::LunaroProcess(const fs::path& root, const std::vector<std::string>& extra_args,
                             const std::function<void()>& in_child) {
    const char* bin = std::getenv("LUNARO_BINARY_DIR");
    // A constructor cannot hold a fatal assertion, so the failure is noted and the path falls back
    // to the current folder.
    EXPECT_NE(bin, nullptr) << "LUNARO_BINARY_DIR is not set";
    const fs::path exe = fs::path(bin ? bin : ".") / "lunaro";
    const std::string n = std::to_string(++started);
    url_file_ = root / ("url-" + n);
    err_file_ = root / ("err-" + n);
    fs::create_directories(root / "data");
    fs::create_directories(root / "cache");
    std::vector<std::string> args{exe.string(), "--no-window", "--url-file", url_file_.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The environment is changed after the fork, in the child alone, so the test's own stays as it
    // was.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) ::dup2(err, 2);
        // Standard error is redirected by now, so what in_child writes there lands in the err file
        // too.
        if (in_child) in_child();
        // The pointers lead into args, which must stay unchanged until execv. If that fails, the
        // child ends with code 127 through _exit, which skips the exit handlers it inherited from
        // the test program.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    EXPECT_GT(pid_, 0);
}

// The child is signalled only while it has not been reaped: until then its pid stays reserved,
// afterwards the system may give the number to another process. signal() keeps to the same rule.
LunaroProcess::~LunaroProcess() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool LunaroProcess::wait_serving(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        std::error_code ec;
        if (fs::exists(url_file_, ec) && fs::file_size(url_file_, ec) > 0) {
            const std::string line = slurp(url_file_);
            // The file may be seen half written, so the line counts only once its newline is
            // there. A complete line of another form then gives false at once, without waiting
            // further.
            if (!line.empty() && line.back() == '\n') {
                launch_ = parse_launch_line(line);
                return launch_.has_value();
            }
        }
        // Looked at after the file, so a program that wrote its line and ended right away is still
        // seen as having served.
        if (!reaped_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return false;
            }
        } else {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::optional<int> LunaroProcess::wait_exit(int seconds) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!reaped_ && Clock::now() < end) {
        int status = 0;
        // The result is the raw wait status, to be read with WIFEXITED and its kin: an exit code
        // of 3 arrives as 768.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            reaped_ = true;
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

void LunaroProcess::signal(int sig) {
    if (!reaped_) ::kill(pid_, sig);
}

// Reads the file anew on each call, so it also works while the program runs, giving what has been
// written so far.
std::string LunaroProcess::standard_error() const {
    return slurp(err_file_);
}

BridgeClient::BridgeClient(const LaunchLine& keys) : keys_(keys) {}

BridgeClient::~BridgeClient() {
    if (stream_fd_ >= 0) ::close(stream_fd_);
}

// Text that arrived earlier counts too, because nothing is removed from stream_in_.
bool BridgeClient::read_stream_until(const std::string& needle, int seconds) {
    return read_until(stream_fd_, stream_in_, [&](const std::string& s) { return s.find(needle) != std::string::npos; },
                      seconds);
}

bool BridgeClient::open_stream(int seconds) {
    stream_fd_ = connect_loopback(keys_.port);
    if (stream_fd_ < 0) return false;
    const std::string host = "127.0.0.1:" + std::to_string(keys_.port);
    if (!send_all(stream_fd_, "GET /events/" + keys_.events + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return false;
    // The hello may come in pieces, so its closing blank line is awaited as well before the id is
    // read. The CR LF pairs that end the response head do not match "\n\n".
    if (!read_stream_until("event: hello\ndata: ", seconds) || !read_stream_until("\n\n", seconds)) return false;
    static const std::regex hello(R"re(event: hello\ndata: \{"client":"([0-9a-f]+)"\})re");
    std::smatch m;
    if (!std::regex_search(stream_in_, m, hello)) return false;
    client_ = m[1].str();
    return true;
}

std::optional<std::string> BridgeClient::call(const std::string& cmd, const std::string& args_json, int seconds) {
    // A fresh id for each call keeps replies to earlier calls, which remain in stream_in_, from
    // being taken for this one.
    const int64_t id = next_id_++;
    const std::string host = "127.0.0.1:" + std::to_string(keys_.port);
    // Put together as text without escaping, so args_json must be valid JSON and cmd free of
    // quotes. Client ab, id 1 and cmd x give {"client":"ab","id":1,"cmd":"x","args":{}}.
    const std::string body = R"({"client":")" + client_ + R"(","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd +
                             R"(","args":)" + args_json + "}";
    int fd = connect_loopback(keys_.port);
    if (fd < 0) return std::nullopt;
    const std::string request = "POST /invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                                "\r\nX-Lunaro-Secret: " + keys_.secret + "\r\nContent-Type: application/json\r\n" +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer;
    const bool sent = send_all(fd, request) &&
                      read_until(fd, answer, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; },
                                 seconds);
    ::close(fd);
    // The response only says whether the call was accepted, so its head is enough; anything but
    // 202 means no reply is awaited.
    if (!sent || answer.rfind("HTTP/1.1 202", 0) != 0) return std::nullopt;
    // The comma ends the number, so that id 1 does not match the reply to id 10.
    const std::string needle = "data: {\"id\":" + std::to_string(id) + ",";
    // The reply is whole only when the newline after it has arrived; npos means that either the
    // reply or its end is still to come.
    auto line_end = [&](const std::string& s) {
        const size_t at = s.find(needle);
        return at == std::string::npos ? std::string::npos : s.find('\n', at);
    };
    if (!read_until(stream_fd_, stream_in_, [&](const std::string& s) { return line_end(s) != std::string::npos; },
                    seconds))
        return std::nullopt;
    // The 6 skips "data: ", so the result starts at the brace of the JSON and stops before the
    // newline.
    const size_t at = stream_in_.find(needle) + 6;
    return stream_in_.substr(at, line_end(stream_in_) - at);
}

}  // namespace lunaro::testing
