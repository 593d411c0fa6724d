#include "host/server.h"

#include <fcntl.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "host/access.h"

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
}

void status_only(SoupServerMessage* msg, guint code) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, nullptr, SOUP_MEMORY_STATIC, nullptr, 0);
}

void text_reply(SoupServerMessage* msg, guint code, const std::string& text) {
    soup_server_message_set_status(msg, code, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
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

LoopbackServer::LoopbackServer(const AppContext& ctx, std::filesystem::path asset_scope, InvokeFn invoke)
    : ctx_(ctx), asset_scope_(std::move(asset_scope)), invoke_(std::move(invoke)) {}

LoopbackServer::~LoopbackServer() {
    if (server_) {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
}

std::string LoopbackServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string LoopbackServer::launch_url() const {
    return origin() + "/launch?token=" + token_;
}

Status LoopbackServer::listen(const std::vector<uint16_t>& ports) {
    auto token = new_token();
    if (!token) return std::move(token).error();
    token_ = std::move(*token);
    server_ = soup_server_new("server-header", nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &LoopbackServer::on_request, this, nullptr);
    g_signal_connect(server_, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer) {
        g_signal_connect_after(msg, "got-headers", G_CALLBACK(+[](SoupServerMessage* m, gpointer) {
            // libsoup itself turns away paths whose decoded form holds ".." segments (400) before
            // our handler runs; for the asset route that is a refusal like any other: 403.
            if (soup_server_message_get_status(m) != SOUP_STATUS_BAD_REQUEST) return;
            const char* path = g_uri_get_path(soup_server_message_get_uri(m));
            if (path && g_str_has_prefix(path, "/asset/")) status_only(m, SOUP_STATUS_FORBIDDEN);
        }), nullptr);
    }), nullptr);

    auto try_port = [&](uint16_t port, GError** err) {
        GInetAddress* addr = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* sa = g_inet_socket_address_new(addr, port);
        gboolean ok = soup_server_listen(server_, sa, static_cast<SoupServerListenOptions>(0), err);
        g_object_unref(sa);
        g_object_unref(addr);
        return ok;
    };
    bool bound = false;
    for (uint16_t p : ports) {
        if (try_port(p, nullptr)) {
            bound = true;
            break;
        }
    }
    if (!bound) {
        GError* err = nullptr;
        if (!try_port(0, &err)) {
            std::string text = err ? err->message : "ukendt fejl";
            if (err) g_error_free(err);
            return Error::other(text).context("kunne ikke lytte på 127.0.0.1");
        }
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris) port_ = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    if (port_ == 0) return Error::message("kunne ikke finde serverens port");
    g_timeout_add_seconds(15, &LoopbackServer::on_tick, this);
    return {};
}

void LoopbackServer::on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self) {
    auto* s = static_cast<LoopbackServer*>(self);
    try {
        s->handle(msg, path ? path : "/", query);
    } catch (...) {
        status_only(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR);
    }
}

void LoopbackServer::handle(SoupServerMessage* msg, const std::string& path, GHashTable* query) {
    common_headers(msg);
    const std::string method = soup_server_message_get_method(msg);
    RequestFacts facts{method, header(msg, "Host"), header(msg, "Origin"), header(msg, "Cookie"), path == "/launch"};
    switch (check_request(facts, port_, token_)) {
        case Verdict::Ok: break;
        case Verdict::WrongHost: return status_only(msg, SOUP_STATUS_MISDIRECTED_REQUEST);
        case Verdict::Forbidden: return status_only(msg, SOUP_STATUS_FORBIDDEN);
        case Verdict::Unauthorized: return status_only(msg, SOUP_STATUS_UNAUTHORIZED);
    }
    const bool get = method == "GET" || method == "HEAD";
    if (path == "/invoke") {
        if (method != "POST") return status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
        return accept_invoke(msg);
    }
    if (!get) return status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    if (path == "/launch") return serve_launch(msg, query);
    if (path == "/events") return method == "GET" ? open_stream(msg) : status_only(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
    if (path.rfind("/asset/", 0) == 0) return serve_asset(msg, path.substr(7));
    if (path == "/" || path == "/index.html") return serve_page_file(msg, ctx_.window.page);
    return serve_page_file(msg, path);
}

void LoopbackServer::serve_page_file(SoupServerMessage* msg, const std::string& path) {
    auto file = load_page_file(path);
    if (!file) return status_only(msg, SOUP_STATUS_NOT_FOUND);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Cache-Control", "no-cache");
    soup_message_headers_replace(h, "X-Frame-Options", "DENY");
    if (file->mime.rfind("text/html", 0) == 0) soup_message_headers_replace(h, "Content-Security-Policy", ctx_.page_csp().c_str());
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, file->mime.c_str(), SOUP_MEMORY_COPY, file->body.data(), file->body.size());
}

void LoopbackServer::serve_asset(SoupServerMessage* msg, const std::string& encoded) {
    auto forbidden = [&] { status_only(msg, SOUP_STATUS_FORBIDDEN); };
    auto decoded = percent_decode(encoded);
    if (!decoded) return forbidden();
    auto real = resolve_in_scope(*decoded, asset_scope_);
    if (!real) return forbidden();
    int fd = open(real->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return forbidden();
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return forbidden();
    }
    std::string body;
    body.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = read(fd, body.data() + got, body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    body.resize(got);
    gboolean uncertain = FALSE;
    gchar* type = g_content_type_guess(real->c_str(), reinterpret_cast<const guchar*>(body.data()),
                                       std::min<size_t>(body.size(), 4096), &uncertain);
    gchar* mime = type ? g_content_type_get_mime_type(type) : nullptr;
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(h, "Content-Security-Policy", "sandbox");
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    soup_server_message_set_response(msg, mime ? mime : "application/octet-stream", SOUP_MEMORY_COPY, body.data(), body.size());
    g_free(mime);
    g_free(type);
}

void LoopbackServer::serve_launch(SoupServerMessage* msg, GHashTable* query) {
    const char* given = query ? static_cast<const char*>(g_hash_table_lookup(query, "token")) : nullptr;
    if (!given || !tokens_equal(given, token_)) return status_only(msg, SOUP_STATUS_UNAUTHORIZED);
    SoupMessageHeaders* h = soup_server_message_get_response_headers(msg);
    std::string cookie = cookie_name(port_) + "=" + token_ + "; HttpOnly; SameSite=Strict; Path=/";
    soup_message_headers_replace(h, "Set-Cookie", cookie.c_str());
    soup_message_headers_replace(h, "Cache-Control", "no-store");
    soup_server_message_set_redirect(msg, SOUP_STATUS_SEE_OTHER, "/");
}

void LoopbackServer::open_stream(SoupServerMessage* msg) {
    std::string resume_client;
    uint64_t resume_after = 0;
    Client* client = nullptr;
    if (auto last = header(msg, "Last-Event-ID"); last && parse_event_id(*last, resume_client, resume_after)) {
        auto it = clients_.find(resume_client);
        if (it != clients_.end()) client = &it->second;
    }
    if (!client) {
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
    client->stream = msg;
    client->detached_at = 0;

    // The hello carries an id too, so a reconnect always names its client. On a resume it keeps
    // the seq the page already has: were it 0, a second drop before the next frame would make the
    // browser ask for (and get) everything again, and the page would see those events twice.
    const uint64_t have = std::min(resume_after, client->next_seq - 1);
    write_raw(msg, "id: " + client->id + ":" + std::to_string(have) + "\nretry: 1000\nevent: hello\ndata: " +
                       dump(nlohmann::json{{"client", client->id}}) + "\n\n");
    for (auto& f : client->backlog) {
        if (f.seq > resume_after) write(*client, f);
    }
}

void LoopbackServer::on_stream_finished(SoupServerMessage* msg, gpointer self) {
    static_cast<LoopbackServer*>(self)->detach(msg);
}

void LoopbackServer::detach(SoupServerMessage* msg) {
    for (auto& [id, c] : clients_) {
        if (c.stream != msg) continue;
        c.stream = nullptr;
        c.detached_at = g_get_monotonic_time();
        g_signal_handlers_disconnect_by_data(msg, this);
        g_object_unref(msg);
        return;
    }
}

void trim_backlog(std::deque<StreamFrame>& backlog, size_t cap) {
    while (backlog.size() > cap) {
        auto it = std::find_if(backlog.begin(), backlog.end(),
                               [](const StreamFrame& f) { return !f.reply || f.written_at != 0; });
        if (it == backlog.end()) return;
        backlog.erase(it);
    }
}

void LoopbackServer::write_raw(SoupServerMessage* msg, const std::string& text) {
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, text.data(), text.size());
    soup_server_message_unpause(msg);
}

void LoopbackServer::write(Client& c, Frame& f) {
    if (!c.stream) return;
    write_raw(c.stream, f.text);
    f.written_at = g_get_monotonic_time();
}

void LoopbackServer::add_frame(Client& c, const std::string& type, const std::string& data) {
    Frame f{c.next_seq++, {}, 0, type == "reply"};
    f.text = "id: " + c.id + ":" + std::to_string(f.seq) + "\nevent: " + type + "\ndata: " + data + "\n\n";
    c.backlog.push_back(std::move(f));
    write(c, c.backlog.back());
    trim_backlog(c.backlog, kMaxBacklog);
}

void LoopbackServer::accept_invoke(SoupServerMessage* msg) {
    SoupMessageBody* body = soup_server_message_get_request_body(msg);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize len = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &len));
    nlohmann::json call = nlohmann::json::parse(data ? data : "", data ? data + len : nullptr, nullptr, false);
    g_bytes_unref(bytes);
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
    nlohmann::json args = nlohmann::json::object();
    if (auto a = call.find("args"); a != call.end() && !a->is_null()) args = *a;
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
        if (c.stream) write_raw(c.stream, ": ping\n\n");
        ++it;
    }
}

}  // namespace lunaro::host
