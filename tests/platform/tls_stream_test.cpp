// The TLS stream's time-outs against servers that keep bytes moving without ever getting
// anywhere: warning alerts during the handshake and instead of data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <vector>
#include <string>
#include <thread>

#include "core/error_model.h"
#include "platform/tls_stream.h"
#include "support/imap_servers.h"
#include "support/watchdog.h"

namespace lunaro {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A loopback listener whose one connection is served by `serve` on a thread of its own until
// the client goes away or the test ends.
class OneShotServer {
public:
    explicit OneShotServer(std::function<void(int fd, const std::atomic<bool>& stop)> serve) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this, serve = std::move(serve)] {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) return;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            serve(c, stop_);
            ::close(c);
        });
    }
    ~OneShotServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

SocketAddress ipv4(const char* ip, uint16_t port) {
    SocketAddress a;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.addr);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, ip, &in->sin_addr);
    a.len = sizeof(sockaddr_in);
    return a;
}

TEST(TlsStream, TriesEachAddressInTurnAndUsesTheFirstThatAnswers) {
    testsrv::FakeImap first("ok"), second("ok");
    // Nothing listens on 127.0.0.2 at the scripted servers' ports (they are bound to 127.0.0.1).
    const SocketAddress refused = ipv4("127.0.0.2", first.port());
    const SocketAddress also_refused = ipv4("127.0.0.2", second.port());
    auto s = TlsStream::connect_to("localhost", {refused, also_refused, ipv4("127.0.0.1", first.port()),
                                                 ipv4("127.0.0.1", second.port())});
    ASSERT_TRUE(s.ok()) << describe_error(s.error()).detail;
    char greeting[64];
    EXPECT_GT((*s)->read(greeting, sizeof greeting), 0);
    (*s)->close();
    EXPECT_EQ(first.server_names(), std::vector<std::string>{"localhost"});
    EXPECT_TRUE(second.server_names().empty());

    // When no address answers, the last attempt's error is the cause.
    auto none = TlsStream::connect_to("localhost", {refused, also_refused});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(classify_error(none.error()), ErrorClass::Network);
    EXPECT_EQ(none.error().kind, ErrorKind::Io);
    EXPECT_EQ(none.error().code, ECONNREFUSED);
    auto empty = TlsStream::connect_to("localhost", {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text, "could not resolve to any addresses");
}

// A TLS record holding one warning alert (user_canceled), as sent before any key is agreed.
constexpr unsigned char kPlainWarningAlert[] = {0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x5a};

TEST(TlsStream, WarningAlertsDoNotHoldOffTheHandshakeTimeout) {
    OneShotServer server([](int fd, const std::atomic<bool>& stop) {
        char hello[4096];
        if (::recv(fd, hello, sizeof hello, 0) <= 0) return;
        const auto until = Clock::now() + std::chrono::seconds(15);
        while (!stop && Clock::now() < until) {
            if (::send(fd, kPlainWarningAlert, sizeof kPlainWarningAlert, MSG_NOSIGNAL) < 0) return;
            // GnuTLS itself gives up a handshake after some 16 warnings: slowly enough that the time-out comes first.
            std::this_thread::sleep_for(milliseconds(60));
        }
    });
    const auto start = Clock::now();
    auto s = test::within(milliseconds(10'000), "the handshake", [&] {
        return TlsStream::connect("127.0.0.1", server.port(), {milliseconds(2000), milliseconds(700), milliseconds(5000)});
    });
    const auto took = Clock::now() - start;
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(classify_error(s.error()), ErrorClass::Network) << describe_error(s.error()).detail;
    EXPECT_EQ(s.error().text, "TLS handshake timed out");
    EXPECT_LT(took, milliseconds(3000));
}

// Where a server session writes while it prepares its burst.
ssize_t push_to_string(gnutls_transport_ptr_t p, const void* data, size_t n) {
    static_cast<std::string*>(p)->append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
}

TEST(TlsStream, WarningAlertsDoNotHoldOffTheIdleTimeout) {
    // Enough alerts that the client is still working through them long after its idle time:
    // each read then always finds bytes waiting, and only the time-out itself can end it.
    constexpr int kAlerts = 100'000;
    const auto& ca = testsrv::test_ca_dir();
    std::atomic<bool> burst_ready{false};
    OneShotServer server([&](int fd, const std::atomic<bool>& stop) {
        gnutls_certificate_credentials_t creds = nullptr;
        gnutls_session_t session = nullptr;
        gnutls_certificate_allocate_credentials(&creds);
        gnutls_certificate_set_x509_key_file(creds, (ca / "server.crt").c_str(), (ca / "server.key").c_str(),
                                             GNUTLS_X509_FMT_PEM);
        gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
        // TLS 1.2, where a warning alert is an ordinary thing to send.
        gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", nullptr);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, creds);
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 5000);
        int rc;
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && !gnutls_error_is_fatal(rc));
        std::string burst;
        if (rc == 0) {
            gnutls_transport_set_push_function(session, push_to_string);
            gnutls_transport_set_ptr(session, &burst);
            for (int i = 0; i < kAlerts; ++i) gnutls_alert_send(session, GNUTLS_AL_WARNING, GNUTLS_A_USER_CANCELED);
        }
        burst_ready = true;
        for (size_t off = 0; off < burst.size() && !stop;) {
            ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        gnutls_deinit(session);
        gnutls_certificate_free_credentials(creds);
    });
    const milliseconds idle(50);
    auto s = TlsStream::connect("127.0.0.1", server.port(), {milliseconds(2000), milliseconds(5000), idle});
    ASSERT_TRUE(s.ok()) << describe_error(s.error()).detail;
    while (!burst_ready) std::this_thread::sleep_for(milliseconds(5));
    char buf[64];
    ssize_t n = test::within(milliseconds(60'000), "the read", [&] { return (*s)->read(buf, sizeof buf); });
    EXPECT_EQ(n, -1);
    ASSERT_TRUE((*s)->last_error().has_value());
    const Error& e = *(*s)->last_error();
    EXPECT_EQ(classify_error(e), ErrorClass::Network) << describe_error(e).detail;
    // The time-out, while alerts are still waiting: not the server's close after its last one.
    EXPECT_EQ(e.kind, ErrorKind::Io) << describe_error(e).detail;
    EXPECT_EQ(e.code, ETIMEDOUT) << describe_error(e).detail;
}

}  // namespace
}  // namespace lunaro
