/*
 * Opens a TCP connection to the first of a host's addresses that accepts one, completes a verified
 * GnuTLS handshake over it, and then moves bytes with a time limit on each call. The resolving
 * entry point hands its address list to the second one, which does the connecting and the
 * handshake. The socket is non-blocking throughout, so a step that cannot go on waits in poll
 * against a deadline fixed beforehand. Reading and writing report failure as -1 and leave the
 * reason in the stream. The default time-outs and the loaded trust store are shared by the whole
 * process, each under its own mutex; a stream has no lock of its own.
 */
#include "platform/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gnutls/gnutls.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "core/error_model.h"
#include "platform/lib_errors.h"

namespace lunaro {

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_timeouts, which is only read or replaced as a whole.
std::mutex g_timeouts_mutex;
NetTimeouts g_timeouts;

// The most bytes of received text that read keeps in tail_.
constexpr size_t kTailLimit = 4096;

// Milliseconds left for poll, never negative, since a negative time-out would make poll wait for
// ever. Fractions are cut off: 1500.7 ms left gives 1500, and 0.9 ms left gives 0, which makes
// poll check once and return.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    // poll takes an int, so a longer wait is capped instead of wrapping to a negative number.
    return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or the deadline passes. 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
    // An interrupted poll starts again with the time left worked out afresh, so repeated signals
    // cannot stretch the wait beyond the deadline.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        // Ready also covers an error or hang-up on the socket, which poll reports unasked; the
        // caller learns of it from its next call on the descriptor. On -1, errno is still that of
        // poll.
        return r > 0 ? 1 : r;
    }
}

// The results are ignored, because a connection works without keepalive. With these values a
// silent peer is probed after 60 s and then every 15 s, so one that has vanished is given up after
// about 60 + 4 * 15 = 120 s.
void set_keepalive(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    int idle = 60, intvl = 15, cnt = 4;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

// One non-blocking connect bounded by the deadline; the socket stays non-blocking.
Result<int> connect_one(const SocketAddress& a, Clock::time_point deadline) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a.addr);
    // Non-blocking from the start, so that connect returns at once and the wait can be bounded by
    // the deadline.
    int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return io_error_from_errno(errno);
    int r = ::connect(fd, sa, a.len);
    if (r < 0 && errno != EINPROGRESS) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return io_error_from_errno(err);
    }
    // EINPROGRESS: the attempt goes on in the background. A connect that succeeded at once skips
    // this block.
    if (r < 0) {
        int w = wait_fd(fd, POLLOUT, deadline);
        if (w <= 0) {
            int err = w == 0 ? ETIMEDOUT : errno;
            ::close(fd);
            return io_error_from_errno(err);
        }
        // The socket becomes writable when the attempt fails as well as when it succeeds; only
        // SO_ERROR tells the two apart.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            ::close(fd);
            return io_error_from_errno(soerr);
        }
    }
    set_keepalive(fd);
    return fd;
}

}  // namespace

// Several bits can be set together and the first match wins: a certificate that is both expired
// and for another name is reported as WrongName. Bits not listed here, and a status of 0, give
// nullopt, and verification_error then falls back to the library's own text.
std::optional<CertificateRefusal> refusal_of_verify_status(unsigned status) {
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER) return CertificateRefusal::WrongName;
    if (status & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA)) return CertificateRefusal::UnknownIssuer;
    if (status & GNUTLS_CERT_EXPIRED) return CertificateRefusal::Expired;
    return std::nullopt;
}

namespace {

// Needs the session of the failed handshake still alive, because the status is read from it. A
// status that names no refusal becomes a general handshake error, with the library's description
// added when there is one.
Error verification_error(gnutls_session_t s, std::string_view host) {
    unsigned status = gnutls_session_get_verify_cert_status(s);
    if (auto why = refusal_of_verify_status(status)) return certificate_refusal_error(*why, host);
    gnutls_datum_t out{};
    std::string text = "certificate verification failed";
    if (status != 0 &&
        gnutls_certificate_verification_status_print(status, gnutls_certificate_type_get(s), &out, 0) == 0) {
        text += ": ";
        text.append(reinterpret_cast<const char*>(out.data), out.size);
        // The text was allocated by GnuTLS and is ours to free; append has copied it by now.
        gnutls_free(out.data);
    }
    return Error::tls_handshake(std::move(text));
}

}  // namespace

namespace {

using SharedCredentials = std::shared_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>>;

// The file the system trust is read from; its identity tells when it changed.
constexpr const char* kSystemTrustFile = "/etc/ssl/certs/ca-certificates.crt";

// All fields are compared. A file replaced by renaming another over it shows up in the inode, one
// rewritten in place in its size or modification time.
struct TrustFileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long mtime_s = 0, mtime_ns = 0;
    bool operator==(const TrustFileStamp&) const = default;
};

std::optional<TrustFileStamp> trust_file_stamp() {
    struct stat sb {};
    if (::stat(kSystemTrustFile, &sb) != 0) return std::nullopt;
    return TrustFileStamp{sb.st_dev, sb.st_ino, sb.st_size, static_cast<long>(sb.st_mtim.tv_sec),
                          static_cast<long>(sb.st_mtim.tv_nsec)};
}

// Reads the store anew on each call; system_trust decides when that is needed.
Result<SharedCredentials> load_system_trust() {
    gnutls_certificate_credentials_t raw = nullptr;
    int rc = gnutls_certificate_allocate_credentials(&raw);
    if (rc < 0) return gnutls_to_error(rc, true);
    // Ownership passes to the shared pointer before anything else can fail, so the return below
    // frees the credentials too.
    SharedCredentials creds(raw, gnutls_certificate_free_credentials);
    rc = gnutls_certificate_set_x509_system_trust(raw);
    // A positive result is the number of certificates loaded, so only a negative one is an error.
    if (rc < 0) return gnutls_to_error(rc, true);
    return creds;
}

// The system trust store, shared by every connection (credentials are read-only once loaded):
// loading it costs 10-50 ms, once per connection before. It is loaded again when its file
// changed, so a trust store changed while the program runs is still honoured; without that
// file it is loaded for each connection.
Result<SharedCredentials> system_trust() {
    static std::mutex mu;
    static std::optional<TrustFileStamp> loaded_stamp;
    static SharedCredentials loaded;
    // Taken before loading, so that the stamp can be compared with the file as it is afterwards.
    const auto stamp = trust_file_stamp();
    if (!stamp) return load_system_trust();
    // Held during the load as well: connections starting together wait for one load and then share
    // it.
    std::lock_guard<std::mutex> lock(mu);
    if (loaded && loaded_stamp == stamp) return loaded;
    auto fresh = load_system_trust();
    if (!fresh) return fresh;
    // A file replaced while it was read: keep it for this connection only.
    if (trust_file_stamp() == stamp) {
        // Connections holding the former credentials keep them alive through their own shared
        // pointer.
        loaded = *fresh;
        loaded_stamp = stamp;
    }
    return fresh;
}

}  // namespace

// The session uses the credentials by pointer, so they must outlive it. The destructor body ends
// the session first, and creds is released only afterwards, as a member.
struct TlsStream::Impl {
    SharedCredentials creds;
    gnutls_session_t session = nullptr;
    ~Impl() {
        if (session) gnutls_deinit(session);
    }
};

// Hands out a copy, so a later change does not reach a connection already being made.
NetTimeouts net_timeouts() {
    std::lock_guard<std::mutex> lock(g_timeouts_mutex);
    return g_timeouts;
}

void set_net_timeouts(const NetTimeouts& t) {
    std::lock_guard<std::mutex> lock(g_timeouts_mutex);
    g_timeouts = t;
}

// Accepts the bracketed form too: "[::1]" has 5 characters and is cut to the 3 of "::1". The copy
// is needed because inet_pton wants a terminated string, and the buffer has the size of the larger
// of the two address kinds.
bool is_ip_literal(std::string_view host) {
    std::string h(host);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

Error resolver_error(int gai_code, int saved_errno) {
    // Code 0 is the case where the resolver succeeded but returned an empty list.
    if (gai_code == 0 || gai_code == EAI_NONAME || gai_code == EAI_NODATA)
        return Error::classified(ErrorClass::Network, "could not resolve to any addresses");
    // Classified, not an OS error: errno after EAI_SYSTEM (ENOENT, say) would read as local.
    std::string text = "name resolution failed: ";
    if (gai_code == EAI_SYSTEM) {
        char buf[256];
        // This is the GNU strerror_r, which returns the text and may leave buf unused.
        text += strerror_r(saved_errno, buf, sizeof buf);
    } else {
        text += gai_strerror(gai_code);
    }
    return Error::classified(ErrorClass::Network, std::move(text));
}

// Closes without the TLS close notification, which only close() sends. After close() fd_ is -1, so
// the descriptor is not closed twice.
TlsStream::~TlsStream() {
    if (fd_ >= 0) ::close(fd_);
    delete tls_;
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect(const std::string& host, uint16_t port,
                                                      const NetTimeouts& timeouts) {
    // The C interfaces below stop at the first NUL and would work on a shorter name than the one
    // given.
    if (host.find('\0') != std::string::npos) return Error::classified(ErrorClass::Network, "invalid host name");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (gai != 0 || list == nullptr) {
        // Taken before freeaddrinfo can change it; resolver_error needs it for EAI_SYSTEM.
        const int saved_errno = errno;
        if (list) freeaddrinfo(list);
        return resolver_error(gai, saved_errno);
    }

    std::vector<SocketAddress> addresses;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        // An address too large for the storage is passed over, as the copy below would run past
        // its end.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress a;
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        addresses.push_back(a);
    }
    freeaddrinfo(list);
    return connect_to(host, addresses, timeouts);
}

Result<std::unique_ptr<TlsStream>> TlsStream::connect_to(const std::string& host,
                                                         const std::vector<SocketAddress>& addresses,
                                                         const NetTimeouts& timeouts) {
    if (host.find('\0') != std::string::npos) return Error::classified(ErrorClass::Network, "invalid host name");
    std::optional<Error> last;
    int fd = -1;
    for (const SocketAddress& a : addresses) {
        // Each address gets the full connect time: with 30 s and three silent addresses this takes
        // up to 90 s.
        auto r = connect_one(a, Clock::now() + timeouts.connect);
        if (r.ok()) {
            fd = *r;
            break;
        }
        last = std::move(r).error();
    }
    if (fd < 0) return last ? std::move(*last) : Error::classified(ErrorClass::Network, "could not resolve to any addresses");

    std::unique_ptr<TlsStream> s(new TlsStream());
    // From here the stream owns the socket, so each early return below closes it and frees the
    // session.
    s->fd_ = fd;
    s->idle_ = timeouts.idle;
    s->tls_ = new Impl();
    Impl& t = *s->tls_;

    t.creds = LUNARO_TRY(system_trust());
    // GNUTLS_NONBLOCK suits the non-blocking socket, and GNUTLS_NO_SIGNAL keeps a send on a broken
    // connection from raising SIGPIPE.
    int rc = gnutls_init(&t.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
    if (rc < 0) return gnutls_to_error(rc, true);
    // TLS 1.2 at the least, no upper bound.
    const char* err_pos = nullptr;
    rc = gnutls_priority_set_direct(t.session, "NORMAL:-VERS-SSL3.0:-VERS-TLS1.0:-VERS-TLS1.1:-VERS-DTLS-ALL", &err_pos);
    if (rc < 0) return gnutls_to_error(rc, true);
    rc = gnutls_credentials_set(t.session, GNUTLS_CRD_CERTIFICATE, t.creds.get());
    if (rc < 0) return gnutls_to_error(rc, true);
    if (!is_ip_literal(host)) {
        rc = gnutls_server_name_set(t.session, GNUTLS_NAME_DNS, host.data(), host.size());
        if (rc < 0) return gnutls_to_error(rc, true);
    }
    // Chain against the system roots and the certificate's name (or IP address) against `host`.
    gnutls_session_set_verify_cert(t.session, host.c_str(), 0);
    gnutls_transport_set_int(t.session, fd);

    // One deadline for all the round trips together, not one for each wait.
    const auto deadline = Clock::now() + timeouts.handshake;
    for (;;) {
        // Checked on every round, since a server sending a stream of warning alerts would
        // otherwise keep the loop going without reaching a wait.
        if (Clock::now() >= deadline) return Error::tls_handshake("TLS handshake timed out");
        rc = gnutls_handshake(t.session);
        if (rc == GNUTLS_E_SUCCESS) break;
        if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
            // The direction is 1 when the handshake stopped while sending and 0 when it stopped
            // while receiving. Waiting for the wrong one could last until the deadline.
            short ev = gnutls_record_get_direction(t.session) ? POLLOUT : POLLIN;
            int w = wait_fd(fd, ev, deadline);
            if (w == 0) return Error::tls_handshake("TLS handshake timed out");
            if (w < 0) return io_error_from_errno(errno);
            continue;
        }
        if (gnutls_error_is_fatal(rc) == 0) continue;  // a warning alert
        if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR || rc == GNUTLS_E_CERTIFICATE_ERROR)
            return verification_error(t.session, host);
        // A server that offers only versions below our floor refuses the hello, or answers in one.
        if (rc == GNUTLS_E_UNSUPPORTED_VERSION_PACKET ||
            (rc == GNUTLS_E_FATAL_ALERT_RECEIVED && gnutls_alert_get(t.session) == GNUTLS_A_PROTOCOL_VERSION))
            return certificate_refusal_error(CertificateRefusal::OldTls, host);
        return gnutls_to_error(rc, true);
    }
    return s;
}

ssize_t TlsStream::read(void* buf, size_t n) {
    if (!tls_ || fd_ < 0) {
        last_error_ = Error::io(ENOTCONN, "the connection is closed");
        return -1;
    }
    if (n == 0) return 0;
    // libetpan takes 0 bytes for "try again": inside a literal it would call us for ever.
    if (ended_) return -1;
    // Starts anew on each call, so it limits silence and not the length of a whole transfer.
    auto deadline = Clock::now() + idle_;
    for (;;) {
        // Warning alerts and empty records move bytes but no data: they do not hold off the time-out.
        if (Clock::now() >= deadline) {
            last_error_ = io_error_from_errno(ETIMEDOUT, "the server sent nothing");
            return -1;
        }
        // Data already decrypted inside GnuTLS does not make the socket readable, so waiting in
        // poll then could time out with bytes at hand.
        if (gnutls_record_check_pending(tls_->session) == 0) {
            int w = wait_fd(fd_, POLLIN, deadline);
            if (w == 0) {
                last_error_ = io_error_from_errno(ETIMEDOUT, "the server sent nothing");
                return -1;
            }
            if (w < 0) {
                last_error_ = io_error_from_errno(errno);
                return -1;
            }
        }
        ssize_t r = gnutls_record_recv(tls_->session, buf, n);
        if (r > 0) {
            tail_.append(static_cast<const char*>(buf), static_cast<size_t>(r));
            // Drops the oldest bytes: 4000 kept plus 1000 new make 5000, so 904 go and 4096 stay.
            if (tail_.size() > kTailLimit) tail_.erase(0, tail_.size() - kTailLimit);
            return r;
        }
        if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION) {
            // Lasting: later reads fail at once without touching the session or last_error_.
            ended_ = true;
            last_error_ = Error::classified(ErrorClass::Network, r == 0 ? "the server closed the connection"
                                                                        : "the server closed the connection without ending TLS");
            return -1;
        }
        // After a TLS 1.3 handshake, session tickets make even a ready socket answer AGAIN.
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
        if (!gnutls_error_is_fatal(static_cast<int>(r))) continue;
        last_error_ = gnutls_to_error(static_cast<int>(r), false);
        return -1;
    }
}

// May take fewer than n bytes, as one call sends at most one TLS record; the caller goes on from
// the count returned.
ssize_t TlsStream::write(const void* buf, size_t n) {
    if (!tls_ || fd_ < 0) {
        last_error_ = Error::io(ENOTCONN, "the connection is closed");
        return -1;
    }
    auto deadline = Clock::now() + idle_;
    for (;;) {
        // After AGAIN or INTERRUPTED GnuTLS must be called again with the same data, because part
        // of the record may be on its way. The loop therefore repeats with buf and n unchanged.
        ssize_t r = gnutls_record_send(tls_->session, buf, n);
        if (r >= 0) return r;
        if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) {
            int w = wait_fd(fd_, POLLOUT, deadline);
            if (w == 0) {
                last_error_ = io_error_from_errno(ETIMEDOUT, "the server accepted nothing");
                return -1;
            }
            if (w < 0) {
                last_error_ = io_error_from_errno(errno);
                return -1;
            }
            continue;
        }
        last_error_ = gnutls_to_error(static_cast<int>(r), false);
        return -1;
    }
}

void TlsStream::close() {
    if (tls_ && tls_->session && fd_ >= 0) {
        // Best effort and bounded: a server that stopped reading must not hold us here.
        auto deadline = Clock::now() + std::chrono::milliseconds(1000);
        for (;;) {
            // GNUTLS_SHUT_WR sends our notification without waiting for the server's.
            int rc = gnutls_bye(tls_->session, GNUTLS_SHUT_WR);
            if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) break;
            if (wait_fd(fd_, POLLOUT, deadline) <= 0) break;
        }
    }
    if (fd_ >= 0) ::close(fd_);
    // Makes later reads and writes fail with ENOTCONN, and a second close() do nothing. The
    // session itself stays until the destructor.
    fd_ = -1;
}

}  // namespace lunaro
