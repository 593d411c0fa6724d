// The loopback server in this process, driven over real sockets: refusals before the body is
// read, the body cap, the asset route's types and file checks, and the event streams' bounds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bounded_json.h"
#include "host/app_context.h"
#include "host/server.h"
#include "reading/attachment_cache.h"
#include "reading/attachments.h"
#include "reading/sanitize.h"
#include "support/loopback_http.h"
#include "support/scratch_dir.h"

namespace fs = std::filesystem;
using namespace lunaro::host;
using lunaro::CommandReply;
using lunaro::testing::ScratchDir;
using lunaro::testing::write_file;

namespace {

void iterate() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A client connection whose reads and writes never block, so that the server, on this thread's
// main loop, runs in between.
class Conn {
public:
    explicit Conn(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~Conn() { ::close(fd_); }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Sends as much as the peer takes until `stop` says enough (or all is sent); false when the
    // peer stopped taking it for `seconds`.
    bool send(std::string_view data, double seconds = 10, const std::function<bool()>& stop = {}) {
        auto end = deadline(seconds);
        while (!data.empty()) {
            if (stop && stop()) return true;
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n > 0) {
                data.remove_prefix(static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            iterate();
            pump_in();
            if (std::chrono::steady_clock::now() > end) return false;
        }
        return true;
    }
    // Reads until `done(received)` or the peer closes or the time is up.
    const std::string& read_until(const std::function<bool(const std::string&)>& done, double seconds = 10) {
        auto end = deadline(seconds);
        while (!done(in_) && !eof_ && std::chrono::steady_clock::now() < end) {
            iterate();
            if (!pump_in()) ::usleep(1000);
        }
        return in_;
    }
    bool has_response() const { return in_.find("\r\n\r\n") != std::string::npos; }
    int status() const { return in_.size() > 12 ? std::stoi(in_.substr(9, 3)) : 0; }
    std::string header(const std::string& name) const {
        std::string key = "\r\n" + name + ": ";
        size_t at = in_.find(key);
        if (at == std::string::npos || at > in_.find("\r\n\r\n")) return {};
        at += key.size();
        return in_.substr(at, in_.find("\r\n", at) - at);
    }
    std::string body() const { return in_.substr(in_.find("\r\n\r\n") + 4); }
    bool eof() const { return eof_; }
    // Takes what has arrived without waiting; true once the peer has closed its side.
    bool closed_by_peer() {
        pump_in();
        return eof_;
    }
    const std::string& received() const { return in_; }

private:
    static std::chrono::steady_clock::time_point deadline(double s) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(s * 1000));
    }
    bool pump_in() {
        char buf[65536];
        bool any = false;
        for (;;) {
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                in_.append(buf, static_cast<size_t>(n));
                any = true;
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
            return any;
        }
    }
    int fd_ = -1;
    std::string in_;
    bool eof_ = false;
};

std::vector<std::pair<std::string, std::string>> frames_of(const std::string& raw);

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = build_app_context();
        ASSERT_TRUE(c.ok());
        ctx = std::move(c).value();
        scope = dir.path() / "cache" / "attachments";
        fs::create_directories(scope);
        server = std::make_unique<LoopbackServer>(ctx, scope, [this](const std::string& client, int64_t id,
                                                                       const std::string& cmd, const nlohmann::json&) {
            calls.push_back(cmd);
            server->post_reply(client, id, CommandReply{true, "svar", nullptr});
        });
        ASSERT_TRUE(server->listen({}).ok());
        host = "127.0.0.1:" + std::to_string(server->port());
        secret = std::string(kSecretHeader) + ": " + server->keys().secret + "\r\n";
        events = "/events/" + server->keys().events;
        asset = "/asset/" + server->keys().assets + "/";
    }
    void TearDown() override {
        server.reset();
        iterate();
    }

    std::string head(const std::string& method, const std::string& path, const std::string& extra = "") {
        return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
    }
    std::string page_headers() { return secret + "Origin: http://" + host + "\r\n"; }

    // GET routes carry their key in the path, never a secret header.
    std::unique_ptr<Conn> get(const std::string& path, const std::string& method = "GET") {
        auto c = std::make_unique<Conn>(server->port());
        c->send(head(method, path));
        return c;
    }

    // The page's own round trip: an event stream, then app_version as its call `id`; true once the
    // call was accepted and its answer came on the stream within `seconds`.
    bool page_call_answered(int id, double seconds) {
        auto stream = get(events);
        stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
        const auto hello = frames_of(stream->received());
        if (hello.size() != 1) return false;
        const std::string client = hello[0].second.substr(0, hello[0].second.find(':'));
        const std::string call = R"({"client":")" + client + R"(","id":)" + std::to_string(id) + R"(,"cmd":"app_version","args":{}})";
        Conn post(server->port());
        if (!post.send(head("POST", "/invoke", page_headers() + "Content-Length: " + std::to_string(call.size()) + "\r\n") + call))
            return false;
        post.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
        if (post.status() != 202) return false;
        const std::string answer = R"("id":)" + std::to_string(id) + R"(,"ok":true)";
        stream->read_until([&](const std::string& s) { return s.find(answer) != std::string::npos; }, seconds);
        return stream->received().find(answer) != std::string::npos;
    }

    ScratchDir dir;
    AppContext ctx;
    fs::path scope;
    std::unique_ptr<LoopbackServer> server;
    std::string host, secret, events, asset;
    std::vector<std::string> calls;
};

TEST_F(Server, RefusesOnItsHeadersAloneWithoutWaitingForTheBody) {
    const std::string big = "Content-Length: 200000000\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"foreign origin", head("POST", "/invoke", secret + "Origin: http://evil.example\r\n" + big), 403},
        {"no secret", head("POST", "/invoke", "Origin: http://" + host + "\r\n" + big), 401},
        {"stream without its key", head("GET", "/events", big), 401},
        {"other host", "POST /invoke HTTP/1.1\r\nHost: localhost\r\n" + page_headers() + big + "\r\n", 421},
        {"body above the cap", head("POST", "/invoke", page_headers() + "Content-Length: " +
                                                           std::to_string(kMaxRequestBody + 1) + "\r\n"), 413},
        {"asset path with dot segments", head("GET", asset + "%2Ftmp%2F..%2Fetc%2Fpasswd", big), 403},
    };
    for (const auto& c : cases) {
        Conn conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << c.what;
        conn.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
        ASSERT_TRUE(conn.has_response()) << c.what << ": no answer before the body";
        EXPECT_EQ(conn.status(), c.status) << c.what;
        EXPECT_EQ(conn.header("Connection"), "close") << c.what;
        EXPECT_EQ(conn.body(), "") << c.what;
    }
    EXPECT_TRUE(calls.empty());
}

TEST_F(Server, AChunkedBodyIsCutOffAtTheCap) {
    Conn conn(server->port());
    ASSERT_TRUE(conn.send(head("POST", "/invoke", page_headers() + "Transfer-Encoding: chunked\r\n")));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    const size_t chunks = kMaxRequestBody / 0x10000 + 64;
    for (size_t i = 0; i < chunks && !conn.has_response(); ++i) conn.send(chunk, 10, [&] { return conn.has_response(); });
    conn.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
    EXPECT_EQ(conn.status(), 413);
    EXPECT_TRUE(calls.empty());

    // A call within the cap, chunked, is read and taken.
    Conn ok(server->port());
    const std::string call = R"({"client":"nobody","id":1,"cmd":"app_version","args":{}})";
    char size[16];
    std::snprintf(size, sizeof size, "%zx", call.size());
    ASSERT_TRUE(ok.send(head("POST", "/invoke", page_headers() + "Transfer-Encoding: chunked\r\n") + size + "\r\n" + call +
                        "\r\n0\r\n\r\n"));
    ok.read_until([](const std::string& s) { return s.find("ukendt side") != std::string::npos; }, 5);
    EXPECT_EQ(ok.status(), 409) << ok.received();
}

std::string encode_path(const std::string& p) {
    gchar* e = g_uri_escape_string(p.c_str(), nullptr, FALSE);
    std::string s = e;
    g_free(e);
    return s;
}

const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "rest of a png";

TEST_F(Server, AssetRouteDecodesOnceAndServesOnlyPreviewImagesAsTheirType) {
    write_file(scope / "a%41.png", kPng + "-percent");
    write_file(scope / "aA.png", kPng + "-decoded-twice");
    write_file(scope / "50%.png", kPng + "-fifty");
    write_file(scope / "skript.js", "alert(1)");
    write_file(scope / "side.html", "<script>alert(1)</script>");
    write_file(scope / "forklaedt.png", "<svg onload=alert(1)>");
    write_file(scope / "billede.gif", "GIF89a....");
    write_file(scope / "billede.bin", kPng);
    const struct {
        const char* name;
        std::string body;
        const char* type;
        bool attachment;
    } cases[] = {
        {"a%41.png", kPng + "-percent", "image/png", false},
        {"50%.png", kPng + "-fifty", "image/png", false},
        {"billede.gif", "GIF89a....", "image/gif", false},
        {"skript.js", "alert(1)", "application/octet-stream", true},
        {"side.html", "<script>alert(1)</script>", "application/octet-stream", true},
        {"forklaedt.png", "<svg onload=alert(1)>", "application/octet-stream", true},
        {"billede.bin", kPng, "application/octet-stream", true},
    };
    for (const auto& c : cases) {
        auto conn = get(asset + encode_path((scope / c.name).string()));
        conn->read_until([&](const std::string& s) { return s.size() >= s.find("\r\n\r\n") + 4 + c.body.size() &&
                                                            s.find("\r\n\r\n") != std::string::npos; }, 5);
        EXPECT_EQ(conn->status(), 200) << c.name;
        EXPECT_EQ(conn->body(), c.body) << c.name;
        EXPECT_EQ(conn->header("Content-Type"), c.type) << c.name;
        EXPECT_EQ(conn->header("Content-Disposition"), c.attachment ? "attachment" : "") << c.name;
        EXPECT_EQ(conn->header("Content-Security-Policy"), "sandbox") << c.name;
        EXPECT_EQ(conn->header("X-Content-Type-Options"), "nosniff") << c.name;
    }
}

TEST_F(Server, AssetRouteJudgesTheOpenedFileAndSendsLargeFilesWhole) {
    const fs::path outside = dir.path() / "hemmelig.png";
    write_file(outside, kPng + "secret");
    fs::create_symlink(outside, scope / "genvej.png");
    fs::create_symlink(scope / "a.png", scope / "intern-genvej.png");
    write_file(scope / "a.png", kPng);
    fs::create_directory_symlink(dir.path(), scope / "mappe-genvej");
    ASSERT_EQ(::mkfifo((scope / "fifo.png").c_str(), 0600), 0);
    fs::create_directory(scope / "mappe");
    for (const fs::path& p : {scope / "genvej.png", scope / "intern-genvej.png", scope / "mappe-genvej" / "hemmelig.png",
                              scope / "fifo.png", scope / "mappe", scope / "findes-ikke.png", dir.path() / "cache" / "x.png",
                              fs::path("relativ.png")}) {
        auto conn = get(asset + encode_path(p.string()));
        conn->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
        EXPECT_EQ(conn->status(), 403) << p;
        EXPECT_EQ(conn->body(), "") << p;
    }

    // Several chunks, and a HEAD that gets the length without the body.
    std::string large = kPng;
    for (int i = 0; large.size() < 3 * 1024 * 1024 + 17; ++i) large += std::to_string(i) + ",";
    write_file(scope / "stor.png", large);
    auto conn = get(asset + encode_path((scope / "stor.png").string()));
    conn->read_until([&](const std::string& s) {
        size_t h = s.find("\r\n\r\n");
        return h != std::string::npos && s.size() - h - 4 >= large.size();
    }, 10);
    EXPECT_EQ(conn->header("Content-Length"), std::to_string(large.size()));
    EXPECT_TRUE(conn->body() == large) << conn->body().size() << " of " << large.size();
    auto head_conn = get(asset + encode_path((scope / "stor.png").string()), "HEAD");
    head_conn->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
    EXPECT_EQ(head_conn->status(), 200);
    EXPECT_EQ(head_conn->header("Content-Length"), std::to_string(large.size()));
    head_conn->read_until([](const std::string&) { return false; }, 0.2);
    EXPECT_EQ(head_conn->body(), "");
}

// The frames of an event stream (chunked transfer), as (event, id) pairs.
std::vector<std::pair<std::string, std::string>> frames_of(const std::string& raw) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos) return out;
    std::string data;
    for (at += 4; at < raw.size();) {
        size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) break;
        size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
        if (n == 0 || eol + 2 + n > raw.size()) break;
        data.append(raw, eol + 2, n);
        at = eol + 2 + n + 2;
    }
    for (size_t pos = 0;;) {
        size_t end = data.find("\n\n", pos);
        if (end == std::string::npos) break;
        std::string frame = data.substr(pos, end - pos);
        pos = end + 2;
        std::string event, id;
        for (size_t l = 0; l < frame.size();) {
            size_t e = frame.find('\n', l);
            if (e == std::string::npos) e = frame.size();
            std::string line = frame.substr(l, e - l);
            if (line.rfind("event: ", 0) == 0) event = line.substr(7);
            if (line.rfind("id: ", 0) == 0) id = line.substr(4);
            l = e + 1;
        }
        if (!event.empty()) out.emplace_back(event, id);
    }
    return out;
}

TEST_F(Server, StreamsAreCappedInNumber) {
    std::vector<std::unique_ptr<Conn>> streams;
    for (size_t i = 0; i < kMaxStreams; ++i) {
        streams.push_back(get(events));
        streams.back()->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
        ASSERT_EQ(streams.back()->status(), 200) << i;
    }
    auto extra = get(events);
    extra->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
    EXPECT_EQ(extra->status(), 503);
    // A page that closed its stream makes room.
    streams.pop_back();
    auto again = get(events);
    again->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    EXPECT_EQ(again->status(), 200);
}

TEST_F(Server, AClientThatDoesNotReadIsDroppedAndItsReconnectGetsWhatItMissed) {
    auto stream = get(events);
    stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    const auto hello = frames_of(stream->received());
    ASSERT_EQ(hello.size(), 1u);
    const std::string client = hello[0].second.substr(0, hello[0].second.find(':'));

    // 40 MB of events while the client reads nothing, an answer in the middle, then enough small
    // events to push the answer out of a backlog that believed it sent.
    const nlohmann::ordered_json big{{"fill", std::string(64 * 1024, 'e')}};
    for (int i = 0; i < 300; ++i) {
        server->post_event("stor", big);
        iterate();
    }
    server->post_reply(client, 7, CommandReply{true, "svaret", nullptr});
    for (int i = 0; i < 2300; ++i) server->post_event("lille", nlohmann::ordered_json{{"i", i}});
    iterate();

    // Reading now: what the socket held, then the end of the stream.
    stream->read_until([](const std::string&) { return false; }, 10);
    ASSERT_TRUE(stream->eof()) << "the stream was never dropped";
    const auto got = frames_of(stream->received());
    ASSERT_GT(got.size(), 1u);
    ASSERT_LT(got.size(), 300u);
    const std::string last_id = got.back().second;

    auto resumed = std::make_unique<Conn>(server->port());
    resumed->send(head("GET", events, "Last-Event-ID: " + last_id + "\r\n"));
    const std::string end_id = client + ":" + std::to_string(300 + 1 + 2300 + 0);
    resumed->read_until([&](const std::string& s) { return s.find("id: " + end_id + "\n") != std::string::npos; }, 20);
    const auto rest = frames_of(resumed->received());
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest[0].first, "hello");
    EXPECT_EQ(rest[0].second, last_id);
    bool answered = false;
    for (const auto& [event, id] : rest) answered |= event == "reply";
    EXPECT_TRUE(answered) << "the answer that was never really sent is gone";
    EXPECT_EQ(rest.back().second, end_id);
}


size_t open_descriptors() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

TEST_F(Server, ConnectionsTheClientClosesAreReleased) {
    auto stream = get(events);
    stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    const auto hello = frames_of(stream->received());
    ASSERT_EQ(hello.size(), 1u);
    const std::string client = hello[0].second.substr(0, hello[0].second.find(':'));

    const size_t before = open_descriptors();
    // Each call on a connection of its own, closed by the client once answered, as a browser
    // does with connections it no longer needs.
    for (int i = 0; i < 2000; ++i) {
        const std::string call = R"({"client":")" + client + R"(","id":)" + std::to_string(i + 1) + R"(,"cmd":"x","args":{}})";
        Conn c(server->port());
        ASSERT_TRUE(c.send(head("POST", "/invoke", page_headers() + "Content-Length: " + std::to_string(call.size()) + "\r\n") +
                           call))
            << i;
        c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
        ASSERT_EQ(c.status(), 202) << i;
        EXPECT_EQ(c.header("Connection"), "close") << i;
    }
    // The server closes its side once it has answered; give the loop the turns it needs.
    for (int turn = 0; turn < 2000 && open_descriptors() > before + 4; ++turn) {
        iterate();
        ::usleep(1000);
    }
    EXPECT_LE(open_descriptors(), before + 4);
    EXPECT_EQ(calls.size(), 2000u);

    auto page = get("/");
    page->read_until([](const std::string& s) { return s.find("</html>") != std::string::npos; }, 5);
    EXPECT_EQ(page->status(), 200);
}

// Any program on this machine can plant cookies for 127.0.0.1, as many as the browser keeps (180
// of 4 KB), and the browser sends them all to every port: the server must not stop answering.
TEST_F(Server, PlantedCookiesOfAnySizeChangeNothing) {
    std::string jar;
    for (int i = 0; i < 180; ++i) jar += (i ? "; " : "") + ("kage" + std::to_string(i)) + "=" + std::string(4000, 'k');
    const std::string cookies = "Cookie: " + jar + "\r\n";
    // The same cookies over several lines, one folded.
    const std::string split = "cookie: " + jar.substr(0, 300000) + "\r\n\t" + jar.substr(300000, 200000) + "\r\nCOOKIE: " +
                              jar.substr(500000) + "\r\n";
    auto stream = get(events);
    stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    const auto hello = frames_of(stream->received());
    ASSERT_EQ(hello.size(), 1u);
    const std::string client = hello[0].second.substr(0, hello[0].second.find(':'));
    const std::string call = R"({"client":")" + client + R"(","id":1,"cmd":"kald","args":{}})";
    const std::string length = "Content-Length: " + std::to_string(call.size()) + "\r\n";
    const struct {
        const char* what;
        std::string request;
        int status;
        std::string body_has;
    } cases[] = {
        {"the page", head("GET", "/", cookies), 200, "</html>"},
        {"the page, cookies over several lines", head("GET", "/", "Accept: */*\r\n" + split + "Accept-Language: da\r\n"), 200, "</html>"},
        {"the event stream", head("GET", events, cookies), 200, "event: hello"},
        {"a call", head("POST", "/invoke", cookies + page_headers() + length) + call, 202, ""},
        {"a call, cookies over several lines", head("POST", "/invoke", split + page_headers() + length) + call, 202, ""},
        // Everything but the cookies is read as before.
        {"a call without the secret", head("POST", "/invoke", cookies + "Origin: http://" + host + "\r\n" + length) + call, 401, ""},
        {"a cookie named like the secret header", head("POST", "/invoke", "Cookie: " + std::string(kSecretHeader) + "=" + server->keys().secret + "\r\nOrigin: http://" + host + "\r\n" + length) + call, 401, ""},
    };
    for (const auto& c : cases) {
        Conn conn(server->port());
        ASSERT_TRUE(conn.send(c.request)) << c.what;
        conn.read_until([&](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos && s.find(c.body_has) != std::string::npos; }, 5);
        ASSERT_TRUE(conn.has_response()) << c.what << ": no answer";
        EXPECT_EQ(conn.status(), c.status) << c.what;
        EXPECT_NE(conn.body().find(c.body_has), std::string::npos) << c.what;
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"kald", "kald"}));
}

TEST_F(Server, ACallNestedPastTheCapIsAnsweredAsInvalidArgsAndNeverRuns) {
    auto stream = get(events);
    stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    const auto hello = frames_of(stream->received());
    ASSERT_EQ(hello.size(), 1u);
    const std::string client = hello[0].second.substr(0, hello[0].second.find(':'));

    // The call object is one level, args a second; arrays inside make up the rest.
    const struct {
        size_t levels;
        bool refused;
    } cases[] = {{lunaro::kMaxJsonDepth, false}, {lunaro::kMaxJsonDepth + 1, true}, {100000, true}};
    int64_t id = 0;
    for (const auto& c : cases) {
        const size_t arrays = c.levels - 2;
        const std::string call = R"({"client":")" + client + R"(","id":)" + std::to_string(++id) +
                                 R"(,"cmd":"stats","args":{"accountIds":)" + std::string(arrays, '[') +
                                 std::string(arrays, ']') + "}}";
        const size_t calls_before = calls.size();
        Conn conn(server->port());
        ASSERT_TRUE(conn.send(head("POST", "/invoke", page_headers() + "Content-Length: " + std::to_string(call.size()) +
                                                          "\r\n") + call));
        conn.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
        EXPECT_EQ(conn.status(), 202) << c.levels;
        const std::string answer = "\"id\":" + std::to_string(id) + ",\"ok\":";
        stream->read_until([&](const std::string& s) { return s.find(answer) != std::string::npos; }, 5);
        const std::string& got = stream->received();
        const size_t at = got.find(answer);
        ASSERT_NE(at, std::string::npos) << c.levels;
        if (c.refused) {
            EXPECT_EQ(calls.size(), calls_before) << c.levels;
            EXPECT_NE(got.find("\"ok\":false,\"error\":\"invalid args `args` for command `stats`: nested deeper than 64 levels\"", at),
                      std::string::npos)
                << got.substr(at, 200);
        } else {
            EXPECT_EQ(calls.size(), calls_before + 1) << c.levels;
        }
    }
}

}  // namespace

// Files written by the attachment cache itself, as the page asks for them.
TEST_F(Server, AssetRouteServesWhatTheAttachmentCacheWrote) {
    lunaro::Db db = lunaro::testing::open_fresh_database(dir.path() / "lunaro.db");
    lunaro::testing::exec_or_fail(db,
                                  "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x', 'h', 993);"
                                  "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');"
                                  "INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1);"
                                  "INSERT INTO attachments (id, message_id, path, filename) VALUES "
                                  "(1, 1, '2', 'Skærm.PNG'), (2, 1, '3', 'side.html'), (3, 1, '4', 'forklaedt.png');");
    const std::string html = "<script>alert(1)</script>";
    auto opened = lunaro::open_attachment_cache_folder(scope);
    ASSERT_TRUE(opened.ok() && opened->folder);
    lunaro::AttachmentFolder& folder = *opened->folder;
    auto png = lunaro::write_attachment_cache_file(db, folder, 1, "Skærm.PNG", "image/png; name=\"Skærm.PNG\"", kPng);
    auto page = lunaro::write_attachment_cache_file(db, folder, 2, "side.html", "text/html", html);
    // Named and declared as a PNG, but not one: filed as "bin" and never served as an image.
    auto fake = lunaro::write_attachment_cache_file(db, folder, 3, "forklaedt.png", "image/png", html);
    ASSERT_TRUE(png.ok() && page.ok() && fake.ok());
    const struct {
        std::string path, body, type;
        bool attachment;
    } cases[] = {
        {png->path, kPng, "image/png", false},
        {page->path, html, "application/octet-stream", true},
        {fake->path, html, "application/octet-stream", true},
    };
    for (const auto& c : cases) {
        auto conn = get(asset + encode_path(c.path));
        conn->read_until([&](const std::string& s) {
            return s.find("\r\n\r\n") != std::string::npos && s.size() >= s.find("\r\n\r\n") + 4 + c.body.size();
        }, 5);
        EXPECT_EQ(conn->status(), 200) << c.path;
        EXPECT_EQ(conn->body(), c.body) << c.path;
        EXPECT_EQ(conn->header("Content-Type"), c.type) << c.path;
        EXPECT_EQ(conn->header("Content-Disposition"), c.attachment ? "attachment" : "") << c.path;
        EXPECT_EQ(conn->header("Content-Security-Policy"), "sandbox") << c.path;
        EXPECT_EQ(conn->header("X-Content-Type-Options"), "nosniff") << c.path;
    }
    // The database beside the cache is no cached file.
    auto outside = get(asset + encode_path((dir.path() / "lunaro.db").string()));
    outside->read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 5);
    EXPECT_EQ(outside->status(), 403);
    EXPECT_EQ(outside->body(), "");
}

// Another local user can connect as often as they like without knowing any key. A connection
// that has not sent its whole request head in time is closed, whether it sends nothing, stops
// halfway or trickles; the page's stream, which showed its key, stays.
TEST_F(Server, AConnectionThatDoesNotFinishItsHeadInTimeIsClosed) {
    server->set_header_timeout(1);
    auto stream = get(events);
    stream->read_until([](const std::string& s) { return s.find("event: hello") != std::string::npos; }, 5);
    ASSERT_NE(stream->received().find("event: hello"), std::string::npos);

    Conn silent(server->port());
    Conn half(server->port());
    ASSERT_TRUE(half.send("GET / HTTP/1.1\r\nHost: " + host + "\r\n"));
    Conn trickle(server->port());
    const std::string slow = "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Langsom: " + std::string(200, 'a');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    for (size_t i = 0; i < slow.size() && !trickle.eof() && std::chrono::steady_clock::now() < end; ++i) {
        trickle.send(slow.substr(i, 1), 1);
        trickle.read_until([](const std::string&) { return false; }, 0.1);
    }
    EXPECT_TRUE(trickle.eof()) << "a head sent a byte at a time is still read";
    silent.read_until([](const std::string&) { return false; }, 5);
    half.read_until([](const std::string&) { return false; }, 5);
    EXPECT_TRUE(silent.eof());
    EXPECT_TRUE(half.eof());
    EXPECT_EQ(half.received(), "") << "closed without an answer";

    EXPECT_FALSE(stream->closed_by_peer());
    server->post_event("efter", nlohmann::ordered_json::object());
    stream->read_until([](const std::string& s) { return s.find("efter") != std::string::npos; }, 5);
    EXPECT_NE(stream->received().find("efter"), std::string::npos);
}

// Past the cap of connections without a key the oldest are closed, so that held connections
// never crowd out the page's calls.
TEST_F(Server, HeldConnectionsWithoutAKeyNeverCrowdOutThePage) {
    constexpr size_t kExtra = 40;
    std::vector<std::unique_ptr<Conn>> held;
    for (size_t i = 0; i < kMaxUnverifiedConnections + kExtra; ++i) {
        held.push_back(std::make_unique<Conn>(server->port()));
        held.back()->send("GET / HTTP/1.1\r\nHost: " + host + "\r\n");
        iterate();
    }
    EXPECT_TRUE(page_call_answered(7, 5));

    for (int turn = 0; turn < 50; ++turn) iterate();
    size_t closed = 0, oldest_closed = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        if (!held[i]->closed_by_peer()) continue;
        ++closed;
        if (i < kExtra) ++oldest_closed;
    }
    // The stream took a place too until it showed its key.
    EXPECT_GE(closed, kExtra + 1);
    EXPECT_LE(closed, kExtra + 2);
    EXPECT_EQ(oldest_closed, kExtra) << "the oldest go first";
}

// Out of descriptors, an accept fails until some are free again: it is tried again calmly and
// written to standard error once, not at every try; the waiting connection is then served.
TEST_F(Server, AFailingAcceptIsLoggedOnceAndTheWaitingConnectionIsServedLater) {
    Conn waiting(server->port());
    ASSERT_TRUE(waiting.send(head("GET", "/")));
    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    ::testing::internal::CaptureStderr();
    struct rlimit none = saved;
    none.rlim_cur = 3;  // no descriptor beyond the standard three can be made
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    // One turn of the loop at a time: a server that retried at once would never let it rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
        ::usleep(1000);
    }
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err.substr(0, 2000);
    EXPECT_NE(err.find("kunne ikke tage imod en forbindelse"), std::string::npos) << err.substr(0, 2000);

    waiting.read_until([](const std::string& s) { return s.find("</html>") != std::string::npos; }, 5);
    EXPECT_EQ(waiting.status(), 200);
}

// The program's main loop: g_main_loop_run on a thread of its own, with the server made inside
// the loop and ended on its thread once the loop is over, as the program does. Sources then go
// from the pool to a loop that really runs elsewhere, and the test's own thread only talks to
// the server over sockets (its turns of the context do nothing while the loop owns it).
class LoopThread {
public:
    ~LoopThread() { end([] {}); }
    // Returns once `begin` has run inside the loop.
    void start(std::function<void()> begin) {
        begin_ = std::move(begin);
        std::promise<void> ready;
        thread_ = std::thread([this, &ready] {
            id_ = std::this_thread::get_id();
            loop_ = g_main_loop_new(nullptr, FALSE);
            ready_ = &ready;
            g_idle_add(+[](gpointer self) -> gboolean {
                auto* t = static_cast<LoopThread*>(self);
                t->begin_();
                t->ready_->set_value();
                return G_SOURCE_REMOVE;
            }, this);
            g_main_loop_run(loop_);
            std::function<void()> after;
            {
                std::lock_guard<std::mutex> l(m_);  // GLib's own locks are futexes ThreadSanitizer cannot see
                after = std::move(after_);
            }
            after();
            g_main_loop_unref(loop_);
        });
        ready.get_future().wait();
    }
    // Ends the loop, runs `after` on its thread and waits for that thread; nothing once ended.
    void end(std::function<void()> after) {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> l(m_);
            after_ = std::move(after);
        }
        g_main_loop_quit(loop_);
        thread_.join();
    }
    std::thread::id id() const { return id_; }

private:
    std::thread thread_;
    std::thread::id id_;
    GMainLoop* loop_ = nullptr;
    std::function<void()> begin_, after_;
    std::promise<void>* ready_ = nullptr;
    std::mutex m_;
};

// Where the image route's messages were answered (its trace), finished and released. Lives as
// long as the process: a message released late must still find it.
struct MessageThreads {
    std::mutex m;
    size_t watched = 0;
    std::vector<std::thread::id> answered, finished, released;

    static MessageThreads& fresh() {
        static MessageThreads* all = new MessageThreads();
        std::lock_guard<std::mutex> l(all->m);
        all->watched = 0;
        all->answered.clear();
        all->finished.clear();
        all->released.clear();
        return *all;
    }
    void note(std::vector<std::thread::id>& where) {
        std::lock_guard<std::mutex> l(m);
        where.push_back(std::this_thread::get_id());
    }
    void watch(SoupServerMessage* msg) {
        {
            std::lock_guard<std::mutex> l(m);
            ++watched;
        }
        g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer self) {
            auto* t = static_cast<MessageThreads*>(self);
            t->note(t->finished);
        }), this);
        g_object_weak_ref(G_OBJECT(msg), +[](gpointer self, GObject*) {
            auto* t = static_cast<MessageThreads*>(self);
            t->note(t->released);
        }, this);
    }
    // Every watched message finished and released, and everything on `loop`'s thread.
    void expect_all_on(std::thread::id loop) {
        std::lock_guard<std::mutex> l(m);
        EXPECT_EQ(released.size(), watched) << "a message of the image route was never released";
        for (const auto& [what, where] : {std::pair{"answered", &answered}, std::pair{"finished", &finished},
                                          std::pair{"released", &released}})
            EXPECT_EQ(std::count(where->begin(), where->end(), loop), static_cast<long>(where->size()))
                << where->size() - static_cast<size_t>(std::count(where->begin(), where->end(), loop))
                << " image messages " << what << " off the main loop's thread";
    }
};

// The image route, on its own port, over a web server of the test's own (made public with the
// test seam) and a local service that must never be reached. The server runs on a real main
// loop of its own; every test ends with each of the route's messages answered, finished and
// released on that loop's thread.
class ImageRoute : public Server {
protected:
    void SetUp() override {
        loop.start([this] {
            Server::SetUp();
            lunaro::host::RemoteImageRules rules;
            rules.public_test_port = web.port();
            server->set_remote_image_rules(rules);
            server->set_image_trace([this](const std::string&) { threads.note(threads.answered); });
            server->set_image_message_watch([this](SoupServerMessage* msg) { threads.watch(msg); });
        });
        images = "127.0.0.1:" + std::to_string(server->image_port());
    }
    void TearDown() override {
        end_loop();
        threads.expect_all_on(loop.id());
    }
    // Ends the loop as the program does: the fetches still running are cancelled on its thread,
    // then the server goes there, after `meanwhile` ran there too.
    void end_loop(const std::function<void()>& meanwhile = [] {}) {
        loop.end([this, &meanwhile] {
            if (!server) return;
            server->cancel_remote_images();
            meanwhile();
            server.reset();
        });
    }
    std::string web_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web.port()) + path; }
    // The route's path for `url`, as the sanitiser writes it.
    std::string route_path(const std::string& url) const {
        std::string full = lunaro::image_route_address(server->remote_image_base(), url);
        return full.substr(full.find("/remote/"));
    }
    std::unique_ptr<Conn> fetch(const std::string& path, const std::string& extra = "") {
        auto c = std::make_unique<Conn>(server->image_port());
        c->send("GET " + path + " HTTP/1.1\r\nHost: " + images + "\r\n" + extra + "\r\n");
        return c;
    }
    static void answered(Conn& c) {
        c.read_until([](const std::string& s) {
            size_t end = s.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            size_t at = s.find("Content-Length: ");
            return at != std::string::npos && at < end && s.size() >= end + 4 + std::stoul(s.substr(at + 16));
        }, 30);
    }
    static bool within(double seconds, const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            ::usleep(5000);
        }
        return true;
    }

    lunaro::testing::LoopbackHttp local{[](const auto&) { return lunaro::testing::LoopbackHttp::answer(200, "image/png", kPng); }};
    lunaro::testing::LoopbackHttp web{[](const lunaro::testing::LoopbackHttp::Request& r) -> std::optional<std::string> {
        if (r.path == "/hold") return std::nullopt;
        if (r.path == "/missing") return lunaro::testing::LoopbackHttp::answer(404, "text/plain", "nej");
        if (r.path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return lunaro::testing::LoopbackHttp::answer(200, "text/html", lunaro::testing::tiny_png());
    }};
    MessageThreads& threads = MessageThreads::fresh();
    LoopThread loop;
    std::string images;
};

TEST_F(ImageRoute, AnImageIsServedOnItsOwnPortWithItsKeyAsTheKindItsBytesShow) {
    // Cookies planted on 127.0.0.1 and a referrer reach the route, but never the sender.
    auto c = fetch(route_path(web_url("/logo.png?uge=51&a b")), "Cookie: lunaro=x\r\nReferer: http://" + host + "/\r\n");
    answered(*c);
    EXPECT_EQ(c->status(), 200);
    EXPECT_EQ(c->body(), lunaro::testing::tiny_png());
    EXPECT_EQ(c->header("Content-Type"), "image/png");
    EXPECT_EQ(c->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c->header("Content-Security-Policy"), "sandbox");
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].path, "/logo.png?uge=51&a%20b");
    EXPECT_EQ(web.requests()[0].headers.count("cookie"), 0u);
    EXPECT_EQ(web.requests()[0].headers.count("referer"), 0u);

    const std::string local_url = "http://127.0.0.1:" + std::to_string(local.port()) + "/x.png";
    const std::string wrong_key = "/remote/" + std::string(64, '0') + "/?" + lunaro::image_route_address("", web_url("/a.png"));
    const struct {
        const char* what;
        uint16_t port;
        std::string path;
        int status;
    } cases[] = {
        {"an address on this machine", server->image_port(), route_path(local_url), 403},
        {"an answer other than 200", server->image_port(), route_path(web_url("/missing")), 502},
        {"a wrong capability", server->image_port(), wrong_key, 401},
        {"the page's own files on the image port", server->image_port(), "/", 401},
        {"the route on the page's port", server->port(), route_path(web_url("/a.png")), 404},
    };
    for (const auto& t : cases) {
        Conn conn(t.port);
        const std::string authority = "127.0.0.1:" + std::to_string(t.port);
        conn.send("GET " + t.path + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
        conn.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 30);
        EXPECT_EQ(conn.status(), t.status) << t.what;
        EXPECT_EQ(conn.body(), "") << t.what;
    }
    EXPECT_EQ(local.connections(), 0u);
    EXPECT_EQ(web.requests().size(), 2u);  // the image, and the one answered 404
}

// A browser keeps at most six connections to one origin: images that take their time hold their
// own port's, never the page's. While eight wait on a sender that does not answer, the page's
// calls are answered; a client that gives up ends its fetch.
TEST_F(ImageRoute, ImagesThatTakeTheirTimeHoldBackNoCallOfThePage) {
    std::vector<std::unique_ptr<Conn>> waiting;
    for (int i = 0; i < 8; ++i) waiting.push_back(fetch(route_path(web_url("/hold"))));
    for (int turn = 0; turn < 200 && web.requests().size() < 8; ++turn) {
        iterate();
        ::usleep(5000);
    }
    ASSERT_EQ(web.requests().size(), 8u) << "the route fetches them side by side";
    EXPECT_TRUE(page_call_answered(3, 10));
    for (const auto& w : waiting) EXPECT_FALSE(w->has_response());
    waiting.clear();
    for (int turn = 0; turn < 1000 && web.given_up() < 8; ++turn) {
        iterate();
        ::usleep(10000);
    }
    EXPECT_EQ(web.given_up(), 8u) << "each fetch ends with its client";
}

// Images answered side by side while the pool's jobs come back at any time: each message is
// answered and released on the loop's thread, never by a pool thread that dropped its last hold.
TEST_F(ImageRoute, ManyImagesAreAnsweredAndReleasedOnTheMainLoopAlone) {
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < 48; ++i) conns.push_back(fetch(route_path(web_url(i % 6 == 5 ? "/missing" : "/a" + std::to_string(i) + ".png"))));
    for (size_t i = 0; i < conns.size(); ++i) {
        answered(*conns[i]);
        EXPECT_EQ(conns[i]->status(), i % 6 == 5 ? 502 : 200) << i;
    }
    conns.clear();
    end_loop();
    std::lock_guard<std::mutex> l(threads.m);
    EXPECT_EQ(threads.watched, 48u);
    EXPECT_EQ(threads.answered.size(), 48u);
}

// The program's loop ends while images are being fetched: the fetches are cancelled, and one
// whose answer comes after the loop ended is answered by nobody, least of all its pool thread.
TEST_F(ImageRoute, AFetchRunningWhenTheLoopEndsIsCancelledAndNeverAnsweredFromThePool) {
    auto held = fetch(route_path(web_url("/hold")));
    auto slow = fetch(route_path(web_url("/slow")));
    ASSERT_TRUE(within(10, [&] { return web.requests().size() == 2; }));
    end_loop([&] {
        EXPECT_TRUE(within(10, [&] { return web.given_up() == 1; })) << "the held fetch was not cancelled";
        // The slow answer comes 300 ms after its request, and its job then goes back.
        ::usleep(600 * 1000);
    });
    std::lock_guard<std::mutex> l(threads.m);
    EXPECT_EQ(threads.watched, 2u);
    EXPECT_TRUE(threads.answered.empty()) << "a fetch was answered after the loop ended";
}

// A dot segment in an image's address is removed as a browser removes it from the path, and
// kept in the query; the route's own address carries it through the server untouched.
TEST_F(ImageRoute, AnAddressWithDotSegmentsIsFetchedAsABrowserReadsIt) {
    auto c = fetch(route_path(web_url("/a/../b/./%2E%2e/c/logo.png?fra=/a/../b")));
    answered(*c);
    EXPECT_EQ(c->status(), 200);
    ASSERT_EQ(web.requests().size(), 1u);
    EXPECT_EQ(web.requests()[0].path, "/c/logo.png?fra=/a/../b");
}
