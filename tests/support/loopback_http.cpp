/*
 * Serves HTTP on threads: an acceptor starts one thread for each connection, which reads a request
 * head, records it, asks the handler and sends the answer. The threads and the owning object share
 * one State. A single byte written to the stop pipe is left unread, so it wakes every waiting
 * thread and not just the first. The destructor writes that byte, then joins the acceptor before
 * the connection threads.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace lunaro::testing {

namespace {

// An address that is neither IPv4 nor IPv6 leaves the zeroed buffer as it is and gives an empty
// string.
std::string address_text(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    if (a.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

// The mutex guards requests and threads, and the counters are atomic so that they can be read
// without it. The handler, the descriptors and the port are set before the acceptor starts and
// stay unchanged while threads run, so those read them without a lock.
struct LoopbackHttp::State {
    Handler handler;
    int listen_fd = -1;
    int stop_pipe[2] = {-1, -1};
    uint16_t port = 0;
    std::atomic<size_t> connections{0};
    std::atomic<size_t> let_go{0};
    mutable std::mutex m;
    std::vector<Request> requests;
    std::vector<std::thread> threads;
    std::thread acceptor;

    // Waits for `fd` to be readable, or the stop; false on the stop.
    bool wait_readable(int fd) const {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            int n = ::poll(p, 2, -1);
            if (n < 0 && errno == EINTR) continue;
            // The stop wins when both descriptors are ready. A hang-up or an error counts as
            // readable, so that the recv that follows reports it to the caller.
            return n > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
        }
    }

    // Owns fd and closes it on each way out. One request is taken per connection, and only its
    // head is parsed.
    void serve(int fd, std::string from) {
        std::string in;
        char buf[16384];
        size_t head_end;
        // The head may come in several pieces. The search runs over all that was gathered, so a
        // blank line split between two reads is still found.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            if (!wait_readable(fd)) return (void)::close(fd);
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return (void)::close(fd);
            in.append(buf, static_cast<size_t>(n));
        }
        Request r;
        r.from = std::move(from);
        std::string head = in.substr(0, head_end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // The first and the last space enclose the path: in "GET /a HTTP/1.1" they are at 3 and 6,
        // which leaves the two characters from 4 on.
        size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        r.method = first.substr(0, sp1);
        r.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
        // Here at points to the CR LF before the next header line, hence the step of 2. The last
        // line has no CR LF within head, so end becomes npos and the loop stops; a request without
        // headers does not enter it.
        for (size_t at = line_end; at != std::string::npos && at < head.size();) {
            size_t start = at + 2, end = head.find("\r\n", start);
            std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
            size_t colon = line.find(':');
            if (colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                // The cast to unsigned char is needed because tolower is undefined for negative
                // values, which a plain char may hold.
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A header that comes twice keeps its last value.
                r.headers[name] = value;
            }
            at = end;
        }
        {
            // Recorded before the handler is asked, so that a test that has its answer also finds
            // the request in requests(). The lock ends with this block, which lets the handler
            // take its time or call requests() itself.
            std::lock_guard<std::mutex> l(m);
            requests.push_back(r);
        }
        // Runs on the connection's thread without a lock, so a handler must bear being called by
        // several threads at once.
        std::optional<std::string> out = handler(r);
        if (!out) {
            // Held until the stop, or until the client gives up.
            if (wait_readable(fd)) ++let_go;
            return (void)::close(fd);
        }
        std::string_view rest = *out;
        while (!rest.empty()) {
            // send may take only a part of the data. MSG_NOSIGNAL turns a client that has gone
            // into an error here, where SIGPIPE would end the whole test program.
            ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            rest.remove_prefix(static_cast<size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        // Read what the client still sends until it closes, so that the answer is not reset away.
        while (wait_readable(fd) && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
    }
};

// Does not throw when the address or port cannot be had: no thread starts and listen_fd stays -1,
// which listening() reports.
LoopbackHttp::LoopbackHttp(Handler handler, const std::string& address, uint16_t port)
    : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.handler = std::move(handler);
    if (::pipe(s.stop_pipe) != 0) return;
    const bool v6 = address.find(':') != std::string::npos;
    s.listen_fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &a.sin6_addr);
        ::setsockopt(s.listen_fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        rc = ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        rc = ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(s.listen_fd, 64) != 0) {
        ::close(s.listen_fd);
        s.listen_fd = -1;
        return;
    }
    // With port 0 the system picks the port at bind, so the real number has to be asked for
    // afterwards.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&bound), &len);
    s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::shared_ptr<State> keep = state_;
    s.acceptor = std::thread([keep] {
        State& st = *keep;
        while (st.wait_readable(st.listen_fd)) {
            sockaddr_storage peer{};
            socklen_t peer_length = sizeof peer;
            int fd = ::accept4(st.listen_fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++st.connections;
            // Taken before the thread is started, since the vector is also reached by the
            // destructor. The new thread takes over fd, and its copy of keep holds the State.
            std::lock_guard<std::mutex> l(st.m);
            st.threads.emplace_back([keep, fd, from = address_text(peer)] { keep->serve(fd, from); });
        }
    });
}

LoopbackHttp::~LoopbackHttp() {
    State& s = *state_;
    if (s.stop_pipe[1] >= 0) {
        char c = 1;
        (void)!::write(s.stop_pipe[1], &c, 1);
    }
    // The acceptor must be gone before the list is taken, or it could add a thread that nobody
    // joins.
    if (s.acceptor.joinable()) s.acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> l(s.m);
        // Moved out and joined without the lock: a connection thread locks m to record its
        // request, and joining it with m held would deadlock. A handler that is still running
        // delays the destructor until it returns.
        threads.swap(s.threads);
    }
    for (auto& t : threads) t.join();
    // The descriptors are closed only after the joins, because the threads poll them until they
    // end.
    if (s.listen_fd >= 0) ::close(s.listen_fd);
    for (int fd : s.stop_pipe)
        if (fd >= 0) ::close(fd);
}

bool LoopbackHttp::listening() const { return state_->listen_fd >= 0; }
uint16_t LoopbackHttp::port() const { return state_->port; }
size_t LoopbackHttp::connections() const { return state_->connections.load(); }
size_t LoopbackHttp::given_up() const { return state_->let_go.load(); }

// Answers a copy made under the lock, so later requests do not change what the caller holds.
std::vector<LoopbackHttp::Request> LoopbackHttp::requests() const {
    std::lock_guard<std::mutex> l(state_->m);
    return state_->requests;
}

// Builds the length from the body, so "hi" gives Content-Length: 2. Each entry of headers is a
// full "Name: value" line without its CR LF, and an empty type leaves out Content-Type.
std::string LoopbackHttp::answer(int status, const std::string& type, const std::string& body,
                                 const std::vector<std::string>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!type.empty()) out += "Content-Type: " + type + "\r\n";
    for (const auto& h : headers) out += h + "\r\n";
    return out + "\r\n" + body;
}

std::string tiny_png() {
    static const unsigned char png[] = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
        0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
        0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
    // The size is passed along because the data holds zero bytes, at which a string built from the
    // pointer alone would end.
    return std::string(reinterpret_cast<const char*>(png), sizeof png);
}

std::string tiny_gif() {
    static const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                        0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                        0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                        0x44, 0x01, 0x00, 0x3b};
    return std::string(reinterpret_cast<const char*>(gif), sizeof gif);
}

}  // namespace lunaro::testing
