// The loopback server the page talks to: page files, the event stream that carries replies and
// events in back-end order, command calls, and the asset protocol; and, on a port of its own, the
// image route through which a mail's remote images load.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib-object.h>
#include <nlohmann/json.hpp>

#include "core/dispatcher.h"
#include "base/result.h"
#include "host/access.h"
#include "host/app_context.h"
#include "host/remote_images.h"

typedef struct _SoupServer SoupServer;
typedef struct _GSocket GSocket;
typedef struct _GSocketListener GSocketListener;
typedef struct _GSocketConnection GSocketConnection;
typedef struct _GCancellable GCancellable;
typedef struct _GAsyncResult GAsyncResult;
typedef struct _SoupServerMessage SoupServerMessage;

namespace lunaro::host {

// One message of a page's event stream, kept for a stream that reconnects.
struct StreamFrame {
    uint64_t seq;
    std::string text;
    int64_t written_at = 0;  // monotonic µs when written to a live stream; 0 while not yet
    bool reply = false;      // a command's answer: kept until written, whatever the cap
};

// Drops frames until at most `cap` are left, oldest first, but never an answer not yet written:
// its call would never be answered.
void trim_backlog(std::deque<StreamFrame>& backlog, size_t cap);

// The type the asset route serves a file under: its preview image kind's type when the file's
// name carries that kind's extension and its leading bytes are that kind's; none otherwise.
std::optional<std::string_view> asset_image_type(std::string_view file_name, std::string_view leading_bytes);

// The largest body a request may carry: room for the largest call the page makes (a draft with
// its whole text), far below what would strain the process.
inline constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;
// Event-stream bytes handed to a stream but not yet taken by its client. A stream whose client
// falls further behind is dropped; its reconnect (Last-Event-ID) picks up where the page was.
inline constexpr size_t kMaxQueuedStreamBytes = 4 * 1024 * 1024;
// Open event streams at one time, and pages remembered for a reconnect.
inline constexpr size_t kMaxStreams = 16;
inline constexpr size_t kMaxClients = 64;
// Connections that have not yet shown a valid key (still sending their head, or refused and being
// drained). Past the cap the oldest is closed: anyone on this machine can connect, and held
// connections must never use up the descriptors the page's own calls need.
inline constexpr size_t kMaxUnverifiedConnections = 128;
// A connection whose request head is not whole this long after it was accepted is closed.
inline constexpr int kHeaderSeconds = 5;
// A failing accept (out of descriptors, say) is written to standard error at most this often.
inline constexpr int64_t kAcceptLogIntervalUs = 60 * G_USEC_PER_SEC;

// What a fetch of the image route carries to the pool and back, and where it is handed back
// (server.cpp).
struct RemoteImageJob;
struct RemoteImageHome;

class LoopbackServer {
public:
    // Called on the main loop for each accepted call; must answer through post_reply exactly once.
    using InvokeFn = std::function<void(const std::string& client, int64_t id, const std::string& cmd,
                                        const nlohmann::json& args)>;

    LoopbackServer(const AppContext& ctx, std::filesystem::path asset_scope, InvokeFn invoke);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // The folder the asset route serves from (the attachment cache); set before listening.
    void set_asset_scope(std::filesystem::path dir) { asset_scope_ = std::move(dir); }
    // How the image route fetches; set before listening.
    void set_remote_image_rules(RemoteImageRules rules) { remote_rules_ = std::move(rules); }
    // Test seam (`--test-log`): told, on the main loop, of each image the route answered, as
    // "remote-image image|refused|failed URL".
    void set_image_trace(std::function<void(const std::string&)> trace) { image_trace_ = std::move(trace); }
    // Test seam: told, on the main loop, of each image request's message as the route takes it,
    // so that a test can follow where the message is answered and released.
    void set_image_message_watch(std::function<void(SoupServerMessage*)> watch) { image_watch_ = std::move(watch); }
    // On the main loop's thread once the loop has ended (and when the server goes): every image
    // still being fetched is cancelled and its message released here, unanswered. A fetch that
    // ends later answers nothing; with no loop running, nothing would answer it on this thread.
    void cancel_remote_images();

    // Binds 127.0.0.1 on the first free port of `ports`, else on any free port, and the image
    // route on a free port of its own: a browser keeps at most six connections to one origin,
    // and images that take their time there would hold back the page's own calls.
    Status listen(const std::vector<uint16_t>& ports);

    // How long a connection may take to send its request head; tests shorten it.
    void set_header_timeout(int seconds) { header_timeout_s_ = seconds; }

    uint16_t port() const { return port_; }
    uint16_t image_port() const { return image_port_; }
    const AccessKeys& keys() const { return keys_; }
    std::string origin() const;
    std::string image_origin() const;
    // "http://127.0.0.1:<image port>/remote/<capability>/?": a mail's remote image is this
    // followed by its URL, percent-encoded, as the query.
    std::string remote_image_base() const;
    std::string launch_url() const;

    // Any thread. Delivered on the main loop, in the order posted.
    void post_reply(const std::string& client, int64_t id, const CommandReply& reply);
    void post_event(const std::string& name, const nlohmann::ordered_json& payload);

private:
    using Frame = StreamFrame;
    struct InFlight {
        uint64_t seq;  // 0 for the hello and pings
        size_t bytes;
    };
    struct Client {
        std::string id;
        uint64_t next_seq = 1;
        std::deque<Frame> backlog;
        SoupServerMessage* stream = nullptr;
        int64_t detached_at = 0;
        // What the stream was handed and has not yet written to its socket, oldest first.
        std::deque<InFlight> in_flight;
        size_t queued_bytes = 0;
    };
    struct Outgoing {
        bool is_event;
        std::string client;
        std::string type;
        std::string data;
    };

    // A connection that has shown no valid key yet.
    struct Unverified {
        GSocket* socket;
        int64_t accepted_at;  // monotonic µs
        bool headed = false;  // its request head is in (it is being refused and drained)
    };

    static void on_accepted(GObject* listener, GAsyncResult* res, gpointer self);
    static gboolean on_accept_retry(gpointer self);
    static void on_socket_gone(gpointer self, GObject* gone);
    static gboolean on_header_sweep(gpointer self);
    static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
    static void on_request_started(SoupServer*, SoupServerMessage* msg, gpointer self);
    static void on_got_headers(SoupServerMessage* msg, gpointer self);
    static void on_got_chunk(SoupServerMessage* msg, GBytes* chunk, gpointer self);
    static void on_stream_wrote_chunk(SoupServerMessage* msg, gpointer self);
    static void on_stream_finished(SoupServerMessage* msg, gpointer self);
    static gboolean on_drain(gpointer self);
    static gboolean on_tick(gpointer self);

    void accept_next();
    void take_connection(GSocketConnection* conn);
    void accept_failed(const GError* err);
    void track_unverified(GSocket* sock);
    void verified(GSocket* sock);
    void mark_headed(GSocket* sock);
    void close_unverified(size_t index);
    void sweep_headers();

    void check_early(SoupServerMessage* msg);
    void handle(SoupServerMessage* msg, const std::string& path, GHashTable* query);
    void serve_page_file(SoupServerMessage* msg, const std::string& path);
    void serve_asset(SoupServerMessage* msg, const std::string& path);
    void serve_remote_image(SoupServerMessage* msg, const std::string& url);
    static gboolean on_remote_image_done(gpointer handback);
    void answer_remote_image(const RemoteImageJob& job);
    static gboolean on_remote_poll(gpointer self);
    void poll_remote_images();
    bool to_image_port(SoupServerMessage* msg) const;
    void open_stream(SoupServerMessage* msg);
    void accept_invoke(SoupServerMessage* msg);

    void post(Outgoing item);
    void drain();
    void add_frame(Client& c, const std::string& type, const std::string& data);
    void write(Client& c, Frame& f);
    void write_raw(Client& c, const std::string& text, uint64_t seq);
    void stream_wrote_chunk(SoupServerMessage* msg);
    void drop_stream(Client& c);
    void detach(SoupServerMessage* msg);
    void tick();

    const AppContext& ctx_;
    std::filesystem::path asset_scope_;
    InvokeFn invoke_;
    GSocketListener* listener_ = nullptr;  // accepts; each connection goes on to server_
    GCancellable* accept_cancel_ = nullptr;
    guint accept_retry_ = 0;
    int64_t accept_logged_at_ = 0;
    uint64_t accept_failures_unlogged_ = 0;
    std::deque<Unverified> unverified_;  // oldest first; main loop only
    guint header_sweep_ = 0;
    int header_timeout_s_ = kHeaderSeconds;
    SoupServer* server_ = nullptr;
    guint tick_source_ = 0;  // removed with the server, so a late tick never reaches a freed one
    uint16_t port_ = 0;
    uint16_t image_port_ = 0;
    AccessKeys keys_;
    RemoteImageRules remote_rules_;
    std::function<void(const std::string&)> image_trace_;
    std::function<void(SoupServerMessage*)> image_watch_;
    // An image being fetched (main loop only): its message, held and paused until the job comes
    // back, is the main loop's alone; the pool has the job. Its client's connection is watched,
    // so that a fetch whose client has gone stops.
    struct RemoteFetch {
        SoupServerMessage* msg = nullptr;  // a reference of its own
        gulong finished_handler = 0;
        bool gone = false;  // the message ended before its answer
        std::shared_ptr<RemoteImageJob> job;
    };
    std::map<const RemoteImageJob*, RemoteFetch> remote_fetches_;
    std::shared_ptr<RemoteImageHome> remote_home_;
    guint remote_poll_ = 0;
    std::map<std::string, Client> clients_;  // main loop only

    std::mutex out_m_;
    std::deque<Outgoing> out_;
};

}  // namespace lunaro::host
