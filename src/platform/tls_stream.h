// A TCP connection with TLS from the first byte: the server's chain verified against the system
// trust store and its name against the host, bounded connect, handshake and idle times.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/error_model.h"

namespace lunaro {

struct NetTimeouts {
    std::chrono::milliseconds connect{30'000};    // per address tried
    std::chrono::milliseconds handshake{30'000};  // the whole TLS handshake
    std::chrono::milliseconds idle{120'000};      // without a single byte moving; not a cap on a long transfer
};

// The process-wide time-outs for new connections (tests shorten them).
NetTimeouts net_timeouts();
void set_net_timeouts(const NetTimeouts& t);

// One address to connect to, as the resolver gives it.
struct SocketAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

// The refusal a certificate verification status (the TLS library's bits) names, if any.
std::optional<CertificateRefusal> refusal_of_verify_status(unsigned status);

class TlsStream {
public:
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Resolves `host`, tries each address in the resolver's order, and completes a verified TLS
    // handshake. Errors: a resolver failure or a failed connect (network), a handshake or
    // verification failure (TlsHandshake).
    static Result<std::unique_ptr<TlsStream>> connect(const std::string& host, uint16_t port,
                                                      const NetTimeouts& timeouts = net_timeouts());
    // The same after resolving: each address in order until a connect succeeds (the error of the
    // last attempt when none does); `host` is what the certificate and the server name are for.
    static Result<std::unique_ptr<TlsStream>> connect_to(const std::string& host,
                                                         const std::vector<SocketAddress>& addresses,
                                                         const NetTimeouts& timeouts = net_timeouts());

    // Bytes moved, or -1 on failure (see last_error). The end of the stream is a failure too
    // (class network), with or without the server's TLS close: inside a response it always is.
    ssize_t read(void* buf, size_t n);
    ssize_t write(const void* buf, size_t n);
    // Sends the TLS close notification (best effort) and closes the socket.
    void close();
    int fd() const { return fd_; }

    // Why the last read or write failed.
    const std::optional<Error>& last_error() const { return last_error_; }
    // The last bytes received (a bounded tail), so that the final response line can be read again.
    std::string_view recent_input() const { return tail_; }

private:
    TlsStream() = default;
    struct Impl;
    Impl* tls_ = nullptr;
    int fd_ = -1;
    std::chrono::milliseconds idle_{120'000};
    std::optional<Error> last_error_;
    bool ended_ = false;  // the server closed the connection
    std::string tail_;
};

// A failed getaddrinfo (its code, and errno as it was after the call): always class network;
// "could not resolve to any addresses" when the name has no address.
Error resolver_error(int gai_code, int saved_errno);

// True when `host` is an IPv4 or IPv6 literal (no SNI is sent for those).
bool is_ip_literal(std::string_view host);

}  // namespace lunaro
