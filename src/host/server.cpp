#include "host/server.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>

#include "base/bounded_json.h"
#include "base/executor.h"
#include "core/preview_image_kinds.h"
#include "host/access.h"
#include "host/cookie_filter.h"

namespace lunaro::host {

namespace {

constexpr int64_t kKeepWrittenUs = 30 * G_USEC_PER_SEC;   // written frames kept for a reconnect
constexpr int64_t kForgetClientUs = 300 * G_USEC_PER_SEC;  // a stream gone this long: client forgotten
constexpr size_t kMaxBacklog = 2000;

std::string dump(const nlohmann::json& j) {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Command answers keep their keys in the order the command wrote them.
std::string dump(const nlohmann::ordered_json& j) {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string_view> header(SoupServerMessage* msg, const char* name) {
    const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
    if (!v) return std::nullopt;
    return std::string_view(v);
}

void common_headers(SoupServerMessage* msg) {
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(h, "Referrer-Policy", "no-referrer");
    // libsoup 3.2 never notices that a client closed a kept-alive connection between requests,
    // and keeps its socket for good. Every connection therefore ends with its answer; the page
    // makes few requests, and its event stream is one long answer anyway.
    soup_message_headers_replace(h, "Connection", "close");
}

// The query, still percent-encoded: libsoup decodes the path alone, and GLib only normalises
// the query's escapes (an unreserved byte decoded, hex digits in upper case), which decodes the same.
std::optional<std::string_view> query_of(SoupServerMessage* msg) {
    const char* q = g_uri_get_query(soup_server_message_get_uri(msg));
    if (!q) return std::nullopt;
    return std::string_view(q);
}

void status_only(SoupServerMessage* msg, guint code) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

void text_reply(SoupServerMessage* msg, guint code, const std::string& text) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// A refused request is answered at once, before its body is read: the connection is taken from
// libsoup, the refusal written and the sending side shut. What the client still sends is read
// and thrown away for a while (closing on unread data would reset the connection and could lose
// the answer on its way), then the connection is closed.
constexpr size_t kMaxDrainBytes = 64 * 1024 * 1024;
constexpr guint kDrainSeconds = 5;

struct Drain {
    GIOStream* stream = nullptr;
    GCancellable* cancel = nullptr;
    guint timer = 0;
    size_t total = 0;
    char buf[16 * 1024];
};

void drain_next(Drain* d);

void on_drained(GObject* src, GAsyncResult* res, gpointer data) {
    auto* d = static_cast<Drain*>(data);
    gssize n = g_input_stream_read_finish(G_INPUT_STREAM(src), res, nullptr);
    if (n > 0) {
        d->total += static_cast<size_t>(n);
        if (d->total < kMaxDrainBytes) return drain_next(d);
    }
    if (d->timer) g_source_remove(d->timer);
    g_io_stream_close(d->stream, nullptr, nullptr);
    g_object_unref(d->stream);
    g_object_unref(d->cancel);
    delete d;
}

void drain_next(Drain* d) {
    g_input_stream_read_async(g_io_stream_get_input_stream(d->stream), d->buf, sizeof d->buf, G_PRIORITY_LOW, d->cancel,
                              &on_drained, d);
}

// Connections reach libsoup through the cookie filter, as streams, so libsoup knows no socket
// of theirs: each connection's socket rides on its remote address, which the message keeps.
constexpr char kSocketKey[] = "lunaro-socket";

GSocket* socket_of(SoupServerMessage* msg) {
    if (GSocket* sock = soup_server_message_get_socket(msg)) return sock;
    GSocketAddress* remote = soup_server_message_get_remote_address(msg);
    return remote ? static_cast<GSocket*>(g_object_get_data(G_OBJECT(remote), kSocketKey)) : nullptr;
}

void refuse_early(SoupServerMessage* msg, guint status) {
    GSocket* sock = socket_of(msg);
    if (sock) g_object_ref(sock);
    GIOStream* stream = soup_server_message_steal_connection(msg);
    if (!stream) {
        if (sock) g_object_unref(sock);
        soup_server_message_set_status(msg, status, nullptr);
        return;
    }
    const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + soup_status_get_phrase(status) +
                             "\r\nContent-Length: 0\r\nX-Content-Type-Options: nosniff\r\n"
                             "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
    GOutputStream* out = g_io_stream_get_output_stream(stream);
    g_output_stream_write_all(out, head.data(), head.size(), nullptr, nullptr, nullptr);
    g_output_stream_flush(out, nullptr, nullptr);
    if (sock) {
        g_socket_shutdown(sock, FALSE, TRUE, nullptr);
        g_object_unref(sock);
    }
    auto* d = new Drain();
    d->stream = stream;
    d->cancel = g_cancellable_new();
    d->timer = g_timeout_add_seconds(kDrainSeconds, [](gpointer p) -> gboolean {
        auto* dr = static_cast<Drain*>(p);
        dr->timer = 0;
        g_cancellable_cancel(dr->cancel);
        return G_SOURCE_REMOVE;
    }, d);
    drain_next(d);
}

// A connection that can no longer be written as promised (a stream too far behind, an asset file
// that shrank): shut, so that libsoup ends the message with an error.
void shut_connection(SoupServerMessage* msg) {
    if (GSocket* sock = socket_of(msg)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
}

bool stream_closed_by_peer(SoupServerMessage* msg) {
    GSocket* sock = socket_of(msg);
    return sock && g_socket_condition_check(sock, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0;
}

// "<client>:<seq>" as sent in each frame's id.
bool parse_event_id(std::string_view v, std::string& client, uint64_t& seq) {
    size_t colon = v.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto tail = v.substr(colon + 1);
    auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), seq);
    if (ec != std::errc() || p != tail.data() + tail.size()) return false;
    client = std::string(v.substr(0, colon));
    return true;
}

}  // namespace

// What a fetch of the image route carries to the pool and back: plain data alone. The message
// it answers stays with the main loop, which alone touches and releases it.
struct RemoteImageJob {
    std::string url;
    RemoteImageRules rules;
    std::atomic<bool> cancel{false};
    RemoteImage image;  // written on the pool before the job is handed back
};

// Where a job is handed back: the server, while it answers the fetches begun under it. Read and
// written on the main loop only; the pool merely holds it.
struct RemoteImageHome {
    LoopbackServer* server = nullptr;
};

namespace {

struct RemoteImageHandback {
    std::shared_ptr<RemoteImageHome> home;
    std::shared_ptr<RemoteImageJob> job;
};

const char* remote_status_name(RemoteImageStatus s) {
    switch (s) {
        case RemoteImageStatus::Image: return "image";
        case RemoteImageStatus::Refused: return "refused";
        case RemoteImageStatus::Failed: return "failed";
    }
    return "failed";
}

void release_remote_fetch(SoupServerMessage* msg, gulong finished_handler) {
    g_signal_handler_disconnect(msg, finished_handler);
    g_object_unref(msg);
}

}  // namespace

LoopbackServer::LoopbackServer(const AppContext& ctx, std::filesystem::path asset_scope, InvokeFn invoke)
    : ctx_(ctx),
      asset_scope_(std::move(asset_scope)),
      invoke_(std::move(invoke)),
      remote_home_(std::make_shared<RemoteImageHome>(RemoteImageHome{this})) {}

LoopbackServer::~LoopbackServer() {
    cancel_remote_images();
    remote_home_->server = nullptr;
    if (tick_source_) g_source_remove(tick_source_);
    if (accept_retry_) g_source_remove(accept_retry_);
    if (header_sweep_) g_source_remove(header_sweep_);
    if (accept_cancel_) {
        // A pending accept then ends cancelled, without touching this server.
        g_cancellable_cancel(accept_cancel_);
        g_object_unref(accept_cancel_);
    }
    for (const Unverified& u : unverified_) g_object_weak_unref(G_OBJECT(u.socket), &LoopbackServer::on_socket_gone, this);
    unverified_.clear();
    if (listener_) {
        g_socket_listener_close(listener_);
        g_object_unref(listener_);
    }
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::string LoopbackServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::image_origin() const {
    return "http://127.0.0.1:" + std::to_string(image_port_);
}

std::string LoopbackServer::remote_image_base() const {
    return image_origin() + remote_prefix(keys_);
}

std::string LoopbackServer::launch_url() const {
    return origin() + "/#" + launch_fragment(keys_, image_port_);
}

Status LoopbackServer::listen(const std::vector<uint16_t>& ports) {
    auto keys = new_access_keys();
    if (!keys) return std::move(keys).error();
    keys_ = std::move(*keys);
    server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &LoopbackServer::on_request, this, nullptr);
    g_signal_connect(server_, "request-started", G_CALLBACK(&LoopbackServer::on_request_started), this);

    // Our own listener and accept loop, not libsoup's: each connection is handed to libsoup
    // through the cookie filter, and a failing accept neither spins nor floods the log.
    listener_ = g_socket_listener_new();
    // Room for a burst of connections, so that the page's own are not left waiting for a retry.
    g_socket_listener_set_backlog(listener_, 128);
    auto try_port = [&](uint16_t port, uint16_t& bound_port, GError** err) {
        GInetAddress* addr = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* sa = g_inet_socket_address_new(addr, port);
        GSocketAddress* bound_at = nullptr;
        gboolean ok = g_socket_listener_add_address(listener_, sa, G_SOCKET_TYPE_STREAM,
                                                    G_SOCKET_PROTOCOL_TCP, nullptr, &bound_at, err);
        if (ok && bound_at) bound_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound_at));
        if (bound_at) g_object_unref(bound_at);
        g_object_unref(sa);
        g_object_unref(addr);
        return ok;
    };
    auto any_port = [&](uint16_t& bound_port) -> Status {
        GError* err = nullptr;
        if (try_port(0, bound_port, &err)) return {};
        std::string text = err ? err->message : "ukendt fejl";
        if (err) g_error_free(err);
        return Error::other(text).context("kunne ikke lytte på 127.0.0.1");
    };
    bool bound = false;
    for (uint16_t p : ports) {
        if (try_port(p, port_, nullptr)) {
            bound = true;
            break;
        }
    }
    if (!bound) LUNARO_TRY(any_port(port_));
    LUNARO_TRY(any_port(image_port_));
    if (port_ == 0 || image_port_ == 0) return Error::message("kunne ikke finde serverens port");
    accept_cancel_ = g_cancellable_new();
    accept_next();
    tick_source_ = g_timeout_add_seconds(15, &LoopbackServer::on_tick, this);
    return {};
}

void LoopbackServer::accept_next() {
    g_socket_listener_accept_async(listener_, accept_cancel_, &LoopbackServer::on_accepted, this);
}

void LoopbackServer::on_accepted(GObject* listener, GAsyncResult* res, gpointer self) {
    GError* err = nullptr;
    GSocketConnection* conn = g_socket_listener_accept_finish(G_SOCKET_LISTENER(listener), res, nullptr, &err);
    if (!conn) {
        // Cancelled only by the destructor: the server is gone.
        const bool gone = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (!gone) static_cast<LoopbackServer*>(self)->accept_failed(err);
        g_clear_error(&err);
        return;
    }
    auto* s = static_cast<LoopbackServer*>(self);
    s->take_connection(conn);
    g_object_unref(conn);
    s->accept_next();
}

// The connection that could not be taken stays queued; the next try waits a moment, so that a
// lasting shortage of descriptors neither spins the main loop nor writes a line per try.
void LoopbackServer::accept_failed(const GError* err) {
    constexpr guint kRetryMs = 100;
    if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES) && !unverified_.empty()) close_unverified(0);
    const int64_t now = g_get_monotonic_time();
    if (accept_logged_at_ == 0 || now - accept_logged_at_ >= kAcceptLogIntervalUs) {
        std::string line = std::string("Lunaro: kunne ikke tage imod en forbindelse: ") + (err ? err->message : "ukendt fejl");
        if (accept_failures_unlogged_ > 0)
            line += " (og " + std::to_string(accept_failures_unlogged_) + " gange mere siden sidst)";
        std::fprintf(stderr, "%s\n", line.c_str());
        accept_logged_at_ = now;
        accept_failures_unlogged_ = 0;
    } else {
        ++accept_failures_unlogged_;
    }
    accept_retry_ = g_timeout_add(kRetryMs, &LoopbackServer::on_accept_retry, this);
}

gboolean LoopbackServer::on_accept_retry(gpointer self) {
    auto* s = static_cast<LoopbackServer*>(self);
    s->accept_retry_ = 0;
    s->accept_next();
    return G_SOURCE_REMOVE;
}

void LoopbackServer::take_connection(GSocketConnection* conn) {
    GSocketAddress* local = g_socket_connection_get_local_address(conn, nullptr);
    GSocketAddress* remote = g_socket_connection_get_remote_address(conn, nullptr);
    if (local && remote) {
        GSocket* sock = g_socket_connection_get_socket(conn);
        g_object_set_data_full(G_OBJECT(remote), kSocketKey, g_object_ref(sock), g_object_unref);
        track_unverified(sock);
        GIOStream* io = filtered_connection(conn);
        if (!soup_server_accept_iostream(server_, io, local, remote, nullptr)) g_io_stream_close(io, nullptr, nullptr);
        g_object_unref(io);
    } else {
        g_io_stream_close(G_IO_STREAM(conn), nullptr, nullptr);
    }
    if (local) g_object_unref(local);
    if (remote) g_object_unref(remote);
}

void LoopbackServer::track_unverified(GSocket* sock) {
    while (unverified_.size() >= kMaxUnverifiedConnections) close_unverified(0);
    unverified_.push_back(Unverified{sock, g_get_monotonic_time()});
    g_object_weak_ref(G_OBJECT(sock), &LoopbackServer::on_socket_gone, this);
    if (!header_sweep_) header_sweep_ = g_timeout_add_seconds(1, &LoopbackServer::on_header_sweep, this);
}

// Shut both ways: libsoup, or the drain, then sees the end and lets the connection go.
void LoopbackServer::close_unverified(size_t index) {
    GSocket* sock = unverified_[index].socket;
    unverified_.erase(unverified_.begin() + static_cast<std::ptrdiff_t>(index));
    g_object_weak_unref(G_OBJECT(sock), &LoopbackServer::on_socket_gone, this);
    if (!g_socket_is_closed(sock)) g_socket_shutdown(sock, TRUE, TRUE, nullptr);
}

void LoopbackServer::verified(GSocket* sock) {
    for (auto it = unverified_.begin(); it != unverified_.end(); ++it) {
        if (it->socket != sock) continue;
        g_object_weak_unref(G_OBJECT(sock), &LoopbackServer::on_socket_gone, this);
        unverified_.erase(it);
        return;
    }
}

void LoopbackServer::mark_headed(GSocket* sock) {
    for (Unverified& u : unverified_)
        if (u.socket == sock) u.headed = true;
}

void LoopbackServer::on_socket_gone(gpointer self, GObject* gone) {
    auto& list = static_cast<LoopbackServer*>(self)->unverified_;
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (G_OBJECT(it->socket) != gone) continue;
        list.erase(it);
        return;
    }
}

gboolean LoopbackServer::on_header_sweep(gpointer self) {
    auto* s = static_cast<LoopbackServer*>(self);
    s->sweep_headers();
    if (!s->unverified_.empty()) return G_SOURCE_CONTINUE;
    s->header_sweep_ = 0;
    return G_SOURCE_REMOVE;
}

void LoopbackServer::sweep_headers() {
    const int64_t cutoff = g_get_monotonic_time() - static_cast<int64_t>(header_timeout_s_) * G_USEC_PER_SEC;
    for (size_t i = 0; i < unverified_.size();) {
        const Unverified& u = unverified_[i];
        if (g_socket_is_closed(u.socket) || (!u.headed && u.accepted_at <= cutoff)) close_unverified(i);
        else ++i;
    }
}

void LoopbackServer::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
    auto* s = static_cast<LoopbackServer*>(self);
    try {
        s->handle(msg, path ? path : "/", query);
    } catch (...) {
        status_only(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
}

void LoopbackServer::on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self) {
    g_signal_connect_after(msg, "got-headers", G_CALLBACK(&LoopbackServer::on_got_headers), self);
}

void LoopbackServer::on_got_headers(SoupServerMessage* msg, gpointer self) {
    try {
        static_cast<LoopbackServer*>(self)->check_early(msg);
    } catch (...) {
        refuse_early(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
}

// Host, Origin and keys are checked, and a body that is too large refused, as soon as the
// headers are in: a refused request's body is never read, and no body grows past the cap.
void LoopbackServer::check_early(SoupServerMessage* msg) {
    GSocket* sock = socket_of(msg);
    if (sock) mark_headed(sock);
    const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
    const std::string path = raw && *raw ? raw : "/";
    if (guint status = soup_server_message_get_status(msg); status != 0) {
        // libsoup itself turns away paths whose decoded form holds ".." segments (400); for the
        // asset route that is a refusal like any other: 403.
        if (status == SOUP_STATUS_BAD_REQUEST && path.rfind("/asset/", 0) == 0) status = SOUP_STATUS_FORBIDDEN;
        return refuse_early(msg, status);
    }
    const std::string method = soup_server_message_get_method(msg);
    // The message's path is decoded once, as the handler will see it.
    RequestFacts facts{method, path, header(msg, "Host"), header(msg, "Origin"), header(msg, kSecretHeader),
                       to_image_port(msg), query_of(msg)};
    switch (check_request(facts, port_, image_port_, keys_)) {
        case Verdict::Ok: break;
        case Verdict::WrongHost: return refuse_early(msg, SOUP_STATUS_MISDIRECTED_REQUEST);
        case Verdict::Forbidden: return refuse_early(msg, SOUP_STATUS_FORBIDDEN);
        case Verdict::Unauthorized: return refuse_early(msg, SOUP_STATUS_UNAUTHORIZED);
    }
    // The page's files are served to anyone who names the right host, but only a connection
    // that showed a key is no longer counted among the unverified.
    if (sock && (facts.to_image_port || route_needs_key(path))) verified(sock);
    SoupMessageHeaders* req = soup_server_message_get_request_headers(msg);
    switch (soup_message_headers_get_encoding(req)) {
        case SOUP_ENCODING_CONTENT_LENGTH:
            if (soup_message_headers_get_content_length(req) > static_cast<goffset>(kMaxRequestBody))
                return refuse_early(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
            break;
        case SOUP_ENCODING_NONE:
            break;
        default:  // chunked: counted as it arrives
            g_object_set_data(G_OBJECT(msg), "lunaro-body-bytes", nullptr);
            g_signal_connect(msg, "got-chunk", G_CALLBACK(&LoopbackServer::on_got_chunk), this);
            break;
    }
}

void LoopbackServer::on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self) {
    auto total = reinterpret_cast<uintptr_t>(g_object_get_data(G_OBJECT(msg), "lunaro-body-bytes"));
    total += g_bytes_get_size(chunk);
    g_object_set_data(G_OBJECT(msg), "lunaro-body-bytes", reinterpret_cast<gpointer>(total));
    if (total <= kMaxRequestBody) return;
    g_signal_handlers_disconnect_by_func(msg, reinterpret_cast<gpointer>(&LoopbackServer::on_got_chunk), self);
    refuse_early(msg, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
}

bool LoopbackServer::to_image_port(SoupServerMessage* msg) const {
    GSocketAddress* local = soup_server_message_get_local_address(msg);
    return local && G_IS_INET_SOCKET_ADDRESS(local) &&
           g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)) == image_port_;
}

void LoopbackServer::handle(SoupServerMessage* msg, const std::string& path, GHashTable*) {
    common_headers(msg);
    const std::string method = soup_server_message_get_method(msg);
    RequestFacts facts{method, path, header(msg, "Host"), header(msg, "Origin"), header(msg, kSecretHeader),
                       to_image_port(msg), query_of(msg)};
    switch (check_request(facts, port_, image_port_, keys_)) {
        case Verdict::Ok: break;
        case Verdict::WrongHost: return status_only(msg, SOUP_STATUS_MISDIRECTED_REQUEST);
        case Verdict::Forbidden: return status_only(msg, SOUP_STATUS_FORBIDDEN);
        case Verdict::Unauthorized: return status_only(msg, SOUP_STATUS_UNAUTHORIZED);
    }
    const bool get = method == "GET" || method == "HEAD";
    if (facts.to_image_port) {
        if (!get) return status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return serve_remote_image(msg, *remote_url_of(path, facts.query, keys_));
    }
    if (path == "/invoke") {
        if (method != "POST") return status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return accept_invoke(msg);
    }
    if (!get) return status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    if (path.rfind("/events/", 0) == 0)
        return method == "GET" ? open_stream(msg) : status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    // libsoup has decoded the path once already; a second decoding would turn a cached
    // "a%41.png" into "aA.png".
    if (auto file = asset_path_of(path, keys_)) return serve_asset(msg, std::string(*file));
    if (path == "/" || path == "/index.html") return serve_page_file(msg, ctx_.window.page);
    return serve_page_file(msg, path);
}

void LoopbackServer::serve_page_file(SoupServerMessage* msg, const std::string& path) {
    auto file = load_page_file(path);
    if (!file) return status_only(msg, SOUP_STATUS_NOT_FOUND);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    if (file->mime.rfind("text/html", 0) == 0)
        soup_message_headers_replace(h, "Content-Security-Policy", ctx_.page_csp(image_origin() + "/remote/").c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, file->mime.c_str(), SOUP_MEMORY_COPY, file->body.data(), file->body.size());
}

namespace {

constexpr size_t kAssetChunk = 64 * 1024;

// An asset file being sent: the next chunk is read only once the previous one is written, so a
// large file never sits in memory whole and the main loop reads one chunk at a time.
struct AssetBody {
    int fd;
    off_t left;
    bool complete = false;
    AssetBody(int f, off_t l) : fd(f), left(l) {}
    AssetBody(const AssetBody&) = delete;
    AssetBody& operator=(const AssetBody&) = delete;
    ~AssetBody() { ::close(fd); }
};

void send_asset_chunk(SoupServerMessage* msg, AssetBody* a) {
    if (a->complete) return;
    SoupMessageBody* body = soup_server_message_get_response_body(msg);
    if (a->left > 0) {
        std::string buf(static_cast<size_t>(std::min<off_t>(a->left, kAssetChunk)), '\0');
        ssize_t n;
        do n = ::read(a->fd, buf.data(), buf.size());
        while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The file shrank or cannot be read: the promised length cannot be kept.
            a->left = 0;
            shut_connection(msg);
        } else {
            a->left -= n;
            soup_message_body_append(body, SOUP_MEMORY_COPY, buf.data(), static_cast<size_t>(n));
        }
    }
    if (a->left <= 0) {
        a->complete = true;
        soup_message_body_complete(body);
    }
    soup_server_message_unpause(msg);
}

void on_asset_chunk_written(SoupServerMessage* msg, gpointer data) {
    send_asset_chunk(msg, static_cast<AssetBody*>(data));
}

// The real path of an open descriptor, as the kernel resolved it.
std::optional<std::string> descriptor_path(int fd) {
    char buf[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::optional<std::string_view> asset_image_type(std::string_view file_name, std::string_view leading_bytes) {
    size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const PreviewImageKind* kind = preview_kind_of_bytes(leading_bytes);
    if (!kind || file_name.substr(dot + 1) != kind->stored_extension) return std::nullopt;
    return kind->stored_type;
}

void LoopbackServer::serve_asset(SoupServerMessage* msg, const std::string& path) {
    auto forbidden = [&] { status_only(msg, SOUP_STATUS_FORBIDDEN); };
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return forbidden();
    // Opened first and then judged by what was opened: no link as the last component, no
    // waiting on a FIFO, and the descriptor's own file must be a regular file inside the cache.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return forbidden();
    std::unique_ptr<AssetBody> body(new AssetBody{fd, 0});
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return forbidden();
    auto real = descriptor_path(fd);
    char scope_buf[PATH_MAX];
    if (!real || !realpath(asset_scope_.c_str(), scope_buf)) return forbidden();
    std::string scope = scope_buf;
    if (scope.back() != '/') scope.push_back('/');
    if (real->size() <= scope.size() || real->compare(0, scope.size(), scope) != 0) return forbidden();

    char head[16];
    ssize_t got = ::pread(fd, head, sizeof head, 0);
    const std::string_view leading(head, got > 0 ? static_cast<size_t>(got) : 0);
    const auto image = asset_image_type(std::filesystem::path(*real).filename().string(), leading);

    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", "sandbox");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    // Only the preview image kinds are shown by the page; anything else (a script, a style sheet,
    // a page) must never be taken for content of the page's own origin.
    if (image) {
        soup_message_headers_set_content_type(h, std::string(*image).c_str(), nullptr);
    } else {
        soup_message_headers_set_content_type(h, "application/octet-stream", nullptr);
        soup_message_headers_replace(h, "Content-Disposition", "attachment");
    }
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CONTENT_LENGTH);
    soup_message_headers_set_content_length(h, st.st_size);
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    if (std::string_view(soup_server_message_get_method(msg)) == "HEAD" || st.st_size == 0) {
        soup_message_body_complete(soup_server_message_get_response_body(msg));
        return;
    }
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    body->left = st.st_size;
    AssetBody* a = body.release();
    g_signal_connect_data(msg, "wrote-chunk", G_CALLBACK(&on_asset_chunk_written), a,
                          [](gpointer p, GClosure*) { delete static_cast<AssetBody*>(p); }, GConnectFlags(0));
    send_asset_chunk(msg, a);
}

void LoopbackServer::serve_remote_image(SoupServerMessage* msg, const std::string& url) {
    // A URL with a control character in it is no address a mail could mean.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7F) return status_only(msg, SOUP_STATUS_FORBIDDEN);
    auto job = std::make_shared<RemoteImageJob>();
    job->url = url;
    job->rules = remote_rules_;
    RemoteFetch& fetch = remote_fetches_[job.get()];
    fetch.msg = static_cast<SoupServerMessage*>(g_object_ref(msg));
    fetch.job = job;
    fetch.finished_handler = g_signal_connect(msg, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                                                  auto* f = static_cast<RemoteFetch*>(data);
                                                  f->gone = true;
                                                  f->job->cancel = true;
                                              }), &fetch);
    soup_server_message_pause(msg);
    if (image_watch_) image_watch_(msg);
    if (!remote_poll_) remote_poll_ = g_timeout_add(500, &LoopbackServer::on_remote_poll, this);
    spawn_blocking([job, home = remote_home_] {
        try {
            job->image = fetch_remote_image(job->url, job->rules, [&job] { return job->cancel.load(); });
        } catch (...) {
            job->image = RemoteImage{};
        }
        // Handed back as a source of the main loop's context, never through
        // g_main_context_invoke: with no loop running, that would run the answer on this thread.
        GSource* done = g_idle_source_new();
        g_source_set_priority(done, G_PRIORITY_DEFAULT);
        g_source_set_callback(done, &LoopbackServer::on_remote_image_done, new RemoteImageHandback{home, job},
                              [](gpointer p) { delete static_cast<RemoteImageHandback*>(p); });
        g_source_attach(done, g_main_context_default());
        g_source_unref(done);
    });
}

gboolean LoopbackServer::on_remote_image_done(gpointer handback) {
    const auto* back = static_cast<const RemoteImageHandback*>(handback);
    if (LoopbackServer* server = back->home->server) server->answer_remote_image(*back->job);
    return G_SOURCE_REMOVE;
}

void LoopbackServer::answer_remote_image(const RemoteImageJob& job) {
    auto it = remote_fetches_.find(&job);
    if (it == remote_fetches_.end()) return;
    RemoteFetch& f = it->second;
    // Gone: its client closed it, or the server itself is going.
    if (!f.gone) {
        if (image_trace_) image_trace_(std::string("remote-image ") + remote_status_name(job.image.status) + " " + job.url);
        SoupMessageHeaders* h = soup_server_message_get_response_headers(f.msg);
        soup_message_headers_replace(h, "Content-Security-Policy", "sandbox");
        soup_message_headers_replace(h, "Cache-Control", "no-store");
        if (job.image.status == RemoteImageStatus::Image) {
            soup_server_message_set_status(f.msg, SOUP_STATUS_OK, nullptr);
            soup_server_message_set_response(f.msg, job.image.type.c_str(), SOUP_MEMORY_COPY, job.image.bytes.data(),
                                             job.image.bytes.size());
        } else {
            status_only(f.msg, job.image.status == RemoteImageStatus::Refused ? SOUP_STATUS_FORBIDDEN
                                                                              : SOUP_STATUS_BAD_GATEWAY);
        }
        soup_server_message_unpause(f.msg);
    }
    release_remote_fetch(f.msg, f.finished_handler);
    remote_fetches_.erase(it);
}

void LoopbackServer::cancel_remote_images() {
    for (auto& [job, f] : remote_fetches_) {
        f.job->cancel = true;
        release_remote_fetch(f.msg, f.finished_handler);
    }
    remote_fetches_.clear();
    if (remote_poll_) g_source_remove(remote_poll_);
    remote_poll_ = 0;
    // Jobs begun before now find no server when they come back.
    remote_home_->server = nullptr;
    remote_home_ = std::make_shared<RemoteImageHome>(RemoteImageHome{this});
}

gboolean LoopbackServer::on_remote_poll(gpointer self) {
    auto* s = static_cast<LoopbackServer*>(self);
    s->poll_remote_images();
    if (!s->remote_fetches_.empty()) return G_SOURCE_CONTINUE;
    s->remote_poll_ = 0;
    return G_SOURCE_REMOVE;
}

// An image request sends nothing after its head: a readable connection is one its client closed.
void LoopbackServer::poll_remote_images() {
    for (auto& [job, f] : remote_fetches_)
        if (!f.gone && stream_closed_by_peer(f.msg)) f.job->cancel = true;
}

void LoopbackServer::open_stream(SoupServerMessage* msg) {
    std::string resume_client;
    uint64_t resume_after = 0;
    Client* client = nullptr;
    if (auto last = header(msg, "Last-Event-ID"); last && parse_event_id(*last, resume_client, resume_after)) {
        auto it = clients_.find(resume_client);
        if (it != clients_.end()) client = &it->second;
    }
    auto live_streams = [this] {
        size_t n = 0;
        for (const auto& [id, c] : clients_) n += c.stream ? 1 : 0;
        return n;
    };
    size_t live = live_streams();
    if (live >= kMaxStreams) {
        // A page's stream sends nothing after its request: a readable socket is a closed one,
        // which libsoup would only notice at the next write.
        for (auto& [id, c] : clients_)
            if (c.stream && stream_closed_by_peer(c.stream)) drop_stream(c);
        live = live_streams();
    }
    if (live >= kMaxStreams && !(client && client->stream)) return status_only(msg, SOUP_STATUS_SERVICE_UNAVAILABLE);
    if (!client) {
        if (clients_.size() >= kMaxClients) {
            // Forget the page gone longest; every other one has a live stream.
            auto oldest = clients_.end();
            for (auto it = clients_.begin(); it != clients_.end(); ++it)
                if (!it->second.stream && (oldest == clients_.end() || it->second.detached_at < oldest->second.detached_at))
                    oldest = it;
            if (oldest == clients_.end()) return status_only(msg, SOUP_STATUS_SERVICE_UNAVAILABLE);
            clients_.erase(oldest);
        }
        auto id = new_token();
        if (!id) return status_only(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
        std::string cid = id->substr(0, 32);
        client = &clients_[cid];
        client->id = cid;
        resume_after = 0;
    }
    if (client->stream) {
        // A newer stream of the same page replaces the old one.
        SoupServerMessage* old = static_cast<SoupServerMessage*>(g_object_ref(client->stream));
        soup_message_body_complete(soup_server_message_get_response_body(old));
        soup_server_message_unpause(old);
        detach(old);
        g_object_unref(old);
    }

    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_content_type(h, "text/event-stream", nullptr);
    soup_message_headers_set_encoding(h, SOUP_ENCODING_CHUNKED);
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
    g_object_ref(msg);
    g_signal_connect(msg, "finished", G_CALLBACK(&LoopbackServer::on_stream_finished), this);
    g_signal_connect(msg, "wrote-chunk", G_CALLBACK(&LoopbackServer::on_stream_wrote_chunk), this);
    client->stream = msg;
    client->detached_at = 0;
    client->in_flight.clear();
    client->queued_bytes = 0;

    // The hello carries an id too, so a reconnect always names its client. On a resume it keeps
    // the seq the page already has: were it 0, a second drop before the next frame would make the
    // browser ask for (and get) everything again, and the page would see those events twice.
    const uint64_t have = std::min(resume_after, client->next_seq - 1);
    write_raw(*client, "id: " + client->id + ":" + std::to_string(have) + "\nretry: 1000\nevent: hello\ndata: " +
                           dump(nlohmann::json{{"client", client->id}}) + "\n\n", 0);
    for (auto& f : client->backlog) {
        if (f.seq > resume_after) write(*client, f);
    }
}

void LoopbackServer::on_stream_finished(SoupServerMessage* msg, gpointer self) {
    static_cast<LoopbackServer*>(self)->detach(msg);
}

void LoopbackServer::on_stream_wrote_chunk(SoupServerMessage* msg, gpointer self) {
    static_cast<LoopbackServer*>(self)->stream_wrote_chunk(msg);
}

// A frame counts as sent only once libsoup has written it to the socket.
void LoopbackServer::stream_wrote_chunk(SoupServerMessage* msg) {
    for (auto& [id, c] : clients_) {
        if (c.stream != msg) continue;
        if (c.in_flight.empty()) return;
        InFlight done = c.in_flight.front();
        c.in_flight.pop_front();
        c.queued_bytes -= std::min(c.queued_bytes, done.bytes);
        if (done.seq == 0) return;
        auto it = std::lower_bound(c.backlog.begin(), c.backlog.end(), done.seq,
                                   [](const Frame& f, uint64_t seq) { return f.seq < seq; });
        if (it != c.backlog.end() && it->seq == done.seq) it->written_at = g_get_monotonic_time();
        return;
    }
}

void LoopbackServer::detach(SoupServerMessage* msg) {
    for (auto& [id, c] : clients_) {
        if (c.stream != msg) continue;
        c.stream = nullptr;
        c.detached_at = g_get_monotonic_time();
        c.in_flight.clear();
        c.queued_bytes = 0;
        g_signal_handlers_disconnect_by_data(msg, this);
        g_object_unref(msg);
        return;
    }
}

// The client does not keep up: its stream ends, and what it has not had stays in the backlog
// for the reconnect.
void LoopbackServer::drop_stream(Client& c) {
    SoupServerMessage* msg = c.stream;
    g_object_ref(msg);
    shut_connection(msg);
    detach(msg);
    g_object_unref(msg);
}

void trim_backlog(std::deque<StreamFrame>& backlog, size_t cap) {
    while (backlog.size() > cap) {
        auto it = std::find_if(backlog.begin(), backlog.end(),
                               [](const StreamFrame& f) { return !f.reply || f.written_at != 0; });
        if (it == backlog.end()) return;
        backlog.erase(it);
    }
}

void LoopbackServer::write_raw(Client& c, const std::string& text, uint64_t seq) {
    soup_message_body_append(soup_server_message_get_response_body(c.stream), SOUP_MEMORY_COPY, text.data(), text.size());
    c.in_flight.push_back(InFlight{seq, text.size()});
    c.queued_bytes += text.size();
    soup_server_message_unpause(c.stream);
}

void LoopbackServer::write(Client& c, Frame& f) {
    if (!c.stream) return;
    write_raw(c, f.text, f.seq);
}

void LoopbackServer::add_frame(Client& c, const std::string& type, const std::string& data) {
    Frame f{c.next_seq++, {}, 0, type == "reply"};
    f.text = "id: " + c.id + ":" + std::to_string(f.seq) + "\nevent: " + type + "\ndata: " + data + "\n\n";
    // One frame on an idle stream always goes, however large; past that the queue is bounded.
    if (c.stream && c.queued_bytes > 0 && c.queued_bytes + f.text.size() > kMaxQueuedStreamBytes) drop_stream(c);
    c.backlog.push_back(std::move(f));
    write(c, c.backlog.back());
    trim_backlog(c.backlog, kMaxBacklog);
}

void LoopbackServer::accept_invoke(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    BoundedJson parsed = parse_bounded_json(std::string_view(data ? data : "", data ? len : 0));
    g_bytes_unref(bytes);
    nlohmann::json& call = parsed.value;
    if (!call.is_object()) return text_reply(msg, SOUP_STATUS_BAD_REQUEST, "ugyldigt kald");
    auto client = call.find("client");
    auto id = call.find("id");
    auto cmd = call.find("cmd");
    if (client == call.end() || !client->is_string() || id == call.end() ||
        !(id->is_number_unsigned() || (id->is_number_integer() && id->get<int64_t>() >= 0)) ||
        (id->is_number_unsigned() && id->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) || cmd == call.end() ||
        !cmd->is_string())
        return text_reply(msg, SOUP_STATUS_BAD_REQUEST, "ugyldigt kald");
    std::string cid = client->get<std::string>();
    if (clients_.find(cid) == clients_.end()) return text_reply(msg, SOUP_STATUS_CONFLICT, "ukendt side");
    if (parsed.too_deep) {
        // Answered like any argument the dispatcher cannot decode; nothing runs.
        status_only(msg, SOUP_STATUS_ACCEPTED);
        const std::string name = cmd->get<std::string>();
        return post_reply(cid, id->get<int64_t>(),
                          CommandReply{false, nullptr,
                                       "invalid args `args` for command `" + name + "`: nested deeper than " +
                                           std::to_string(kMaxJsonDepth) + " levels"});
    }
    nlohmann::json args = nlohmann::json::object();
    if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = std::move(*a);
    status_only(msg, SOUP_STATUS_ACCEPTED);
    invoke_(cid, id->get<int64_t>(), cmd->get<std::string>(), args);
}

void LoopbackServer::post_reply(const std::string& client, int64_t id, const CommandReply& reply) {
    // Keys in the documented order: id, ok, then value or error.
    std::string data = "{\"id\":" + std::to_string(id) + (reply.ok ? ",\"ok\":true,\"value\":" + dump(reply.value)
                                                                   : ",\"ok\":false,\"error\":" + dump(reply.error)) + "}";
    post(Outgoing{false, client, "reply", std::move(data)});
}

void LoopbackServer::post_event(const std::string& name, const nlohmann::ordered_json& payload) {
    post(Outgoing{true, {}, "event", "{\"event\":" + dump(nlohmann::json(name)) + ",\"payload\":" + dump(payload) + "}"});
}

void LoopbackServer::post(Outgoing item) {
    {
        std::lock_guard<std::mutex> l(out_m_);
        out_.push_back(std::move(item));
    }
    // Runs at once on the main loop's own thread, else is queued to it; either way every item is
    // written in the order it was posted.
    g_main_context_invoke(nullptr, &LoopbackServer::on_drain, this);
}

gboolean LoopbackServer::on_drain(gpointer self) {
    static_cast<LoopbackServer*>(self)->drain();
    return G_SOURCE_REMOVE;
}

void LoopbackServer::drain() {
    for (;;) {
        std::deque<Outgoing> batch;
        {
            std::lock_guard<std::mutex> l(out_m_);
            batch.swap(out_);
        }
        if (batch.empty()) return;
        for (auto& item : batch) {
            if (item.is_event) {
                for (auto& [id, c] : clients_) add_frame(c, item.type, item.data);
            } else if (auto it = clients_.find(item.client); it != clients_.end()) {
                add_frame(it->second, item.type, item.data);
            }
        }
    }
}

gboolean LoopbackServer::on_tick(gpointer self) {
    static_cast<LoopbackServer*>(self)->tick();
    return G_SOURCE_CONTINUE;
}

void LoopbackServer::tick() {
    const int64_t now = g_get_monotonic_time();
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client& c = it->second;
        if (!c.stream && c.detached_at && now - c.detached_at > kForgetClientUs) {
            it = clients_.erase(it);
            continue;
        }
        while (!c.backlog.empty() && c.backlog.front().written_at && now - c.backlog.front().written_at > kKeepWrittenUs)
            c.backlog.pop_front();
        if (c.stream) write_raw(c, ": ping\n\n", 0);
        ++it;
    }
}

}  // namespace lunaro::host
