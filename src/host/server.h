// The loopback server the page talks to: page files, the event stream that carries replies and
// events in back-end order, command calls, and the asset protocol.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "core/dispatcher.h"
#include "base/result.h"
#include "host/app_context.h"

typedef struct _SoupServer SoupServer;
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

    // Binds 127.0.0.1 on the first free port of `ports`, else on any free port.
    Status listen(const std::vector<uint16_t>& ports);

    uint16_t port() const { return port_; }
    const std::string& token() const { return token_; }
    std::string origin() const;
    std::string launch_url() const;

    // Any thread. Delivered on the main loop, in the order posted.
    void post_reply(const std::string& client, int64_t id, const CommandReply& reply);
    void post_event(const std::string& name, const nlohmann::ordered_json& payload);

private:
    using Frame = StreamFrame;
    struct Client {
        std::string id;
        uint64_t next_seq = 1;
        std::deque<Frame> backlog;
        SoupServerMessage* stream = nullptr;
        int64_t detached_at = 0;
    };
    struct Outgoing {
        bool is_event;
        std::string client;
        std::string type;
        std::string data;
    };

    static void on_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer self);
    static void on_stream_finished(SoupServerMessage* msg, gpointer self);
    static gboolean on_drain(gpointer self);
    static gboolean on_tick(gpointer self);

    void handle(SoupServerMessage* msg, const std::string& path, GHashTable* query);
    void serve_page_file(SoupServerMessage* msg, const std::string& path);
    void serve_asset(SoupServerMessage* msg, const std::string& encoded);
    void serve_launch(SoupServerMessage* msg, GHashTable* query);
    void open_stream(SoupServerMessage* msg);
    void accept_invoke(SoupServerMessage* msg);

    void post(Outgoing item);
    void drain();
    void add_frame(Client& c, const std::string& type, const std::string& data);
    void write(Client& c, Frame& f);
    void write_raw(SoupServerMessage* msg, const std::string& text);
    void detach(SoupServerMessage* msg);
    void tick();

    const AppContext& ctx_;
    std::filesystem::path asset_scope_;
    InvokeFn invoke_;
    SoupServer* server_ = nullptr;
    uint16_t port_ = 0;
    std::string token_;
    std::map<std::string, Client> clients_;  // main loop only

    std::mutex out_m_;
    std::deque<Outgoing> out_;
};

}  // namespace lunaro::host
