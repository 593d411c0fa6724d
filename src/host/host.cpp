/*
 * Turns command-line options and an application context into a running host: a loopback server
 * with either a GTK window for its page or a headless mode that announces the launch address.
 * AppBuilder gathers hooks and wishes, build() settles the mode and creates the helpers, and run()
 * drives the GLib main loop, inside which start() wires the services, calls the setup hook and
 * then lets the server listen. Page commands come in through invoke(), which answers host.* names
 * itself and passes the rest to the application's handler. The process ends through _Exit, so the
 * long-lived objects are not destroyed at shutdown.
 */
#include "host/host.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/error_model.h"
#include "host/access.h"
#include "host/navigation_policy.h"
#include "host/server.h"
#include "host/services.h"
#include "host/url_file.h"
#include "host/window.h"

namespace lunaro::host {

const char* host_usage() {
    return "Brug: lunaro [--no-window [--url-file FIL] [--test-dialogs FIL] [--test-opener FIL] "
           "[--test-emit-event NAVN]] [--test-log FIL] [--test-public-port PORT]";
}

// Walks the arguments once and stops at the first error. Rules that span several flags are checked
// after the loop, so the order of the flags does not matter.
Result<HostOptions> parse_host_args(int argc, char** argv) {
    HostOptions o;
    bool test_seam = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the flag and moves i past it, so the loop does not read the
        // value as a flag. A missing or empty value is an error.
        auto value = [&](const char* flag) -> Result<std::string> {
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return Error::message(std::string(flag) + " kræver en værdi");
            return std::string(argv[++i]);
        };
        if (a == "--no-window") {
            o.no_window = true;
        } else if (a == "--url-file") {
            o.url_file = LUNARO_TRY(value("--url-file"));
        } else if (a == "--test-dialogs") {
            o.test_dialogs = LUNARO_TRY(value("--test-dialogs"));
            test_seam = true;
        } else if (a == "--test-opener") {
            o.test_opener = LUNARO_TRY(value("--test-opener"));
            test_seam = true;
        } else if (a == "--test-emit-event") {
            o.test_emit_event = LUNARO_TRY(value("--test-emit-event"));
            test_seam = true;
        } else if (a == "--test-log") {
            o.test_log = LUNARO_TRY(value("--test-log"));
        } else if (a == "--test-public-port") {
            const std::string v = LUNARO_TRY(value("--test-public-port"));
            unsigned port = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
            // The whole text must be a number from 1 to 65535: "80a" stops before the end, "70000"
            // parses but is too large, and "-1" is refused because from_chars takes no minus sign
            // for an unsigned type.
            if (ec != std::errc() || end != v.data() + v.size() || port == 0 || port > 65535)
                return Error::message("--test-public-port kræver et portnummer");
            o.test_public_port = static_cast<uint16_t>(port);
        } else {
            return Error::message("ukendt argument: " + a);
        }
    }
    // The log and the public port do not set test_seam, so they also work with a window.
    if (test_seam && !o.no_window) return Error::message("--test-dialogs, --test-opener og --test-emit-event kræver --no-window");
    return o;
}

void refuse_start(const HostOptions& options, const std::string& line, const std::string& headline,
                  const std::string& detail) {
    // Standard output is flushed before the error line is written, so earlier output is not lost:
    // _Exit below does not flush stdio buffers.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    g_set_prgname(LUNARO_APP_ID);
    // Runs before any main loop exists, so GTK is initialised here. Without a display
    // gtk_init_check returns false and the line on standard error is all the user gets.
    if (!options.no_window && gtk_init_check(nullptr, nullptr)) {
        gtk_window_set_default_icon_name(LUNARO_APP_ID);
        // The texts go through "%s" so that a percent sign in them is not read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s", headline.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Luk", GTK_RESPONSE_CLOSE);
        gtk_window_set_title(GTK_WINDOW(dialog), "Lunaro");
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
        // Blocks in a nested loop until the user answers or closes the dialog; the response does
        // not matter, as the process ends either way.
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
    }
    std::_Exit(1);
}

// Skips destructors and exit handlers, so it can be called from inside a main loop callback while
// other threads still run.
void fatal(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

// What the builder methods collect. build() moves the whole set into AppImpl, which reads the
// options and hooks from there for the rest of the run.
struct AppBuilder::Parts {
    HostOptions options;
    bool want_opener = false, want_dialogs = false, want_notifications = false;
    SetupHook setup;
    CloseHook close;
    CommandHandler commands;
    std::filesystem::path data_dir, cache_dir;
};

namespace {

class TestLog {
public:
    explicit TestLog(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    bool on() const { return file_.has_value(); }
    // The file is opened in append mode for each line. The stream is destroyed before the lock is
    // released, so a line is fully written before another thread's line can start.
    void line(const std::string& text) {
        if (!file_) return;
        std::lock_guard<std::mutex> l(m_);
        std::ofstream out(*file_, std::ios::app);
        out << text << '\n';
    }

private:
    std::optional<std::filesystem::path> file_;
    std::mutex m_;
};

class AppImpl final : public App {
public:
    // headless comes separately from the options because build() may choose it when no display is
    // found, although no_window is false. log_ reads the member parts_, since the parameter has
    // already been moved from.
    AppImpl(AppContext ctx, AppBuilder::Parts parts, bool headless, std::unique_ptr<Opener> opener,
            std::unique_ptr<Dialogs> dialogs, std::unique_ptr<Notifier> notifier)
        : ctx_(std::move(ctx)),
          parts_(std::move(parts)),
          headless_(headless),
          opener_(std::move(opener)),
          dialogs_(std::move(dialogs)),
          notifier_(std::move(notifier)),
          log_(parts_.options.test_log) {}

    [[noreturn]] void run() override {
        loop_ = g_main_loop_new(nullptr, FALSE);
        g_unix_signal_add(SIGINT, &AppImpl::on_signal, loop_);
        g_unix_signal_add(SIGTERM, &AppImpl::on_signal, loop_);
        // start() is queued rather than called, so it runs with the loop already turning and a
        // quit requested during it takes effect on this loop.
        g_idle_add(&AppImpl::on_start, this);
        g_main_loop_run(loop_);
        // After the loop has ended the order is: stop remote image work, run the close hook, flush
        // the output, exit. server_ is null if the loop was quit before start() ran.
        if (server_) server_->cancel_remote_images();
        if (parts_.close) {
            try {
                parts_.close(app_);
            } catch (...) {
                // Closing work is best effort; the process ends either way.
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // Background threads are detached and end with the process.
        std::_Exit(0);
    }

private:
    // GLib dispatches this from the main loop, not in signal context, so ordinary calls are
    // allowed here.
    static gboolean on_signal(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }

    // GLib calls this through C frames, which a C++ exception must not cross; a failure in start()
    // therefore ends the process here. Returning G_SOURCE_REMOVE makes it run once.
    static gboolean on_start(gpointer self) {
        try {
            static_cast<AppImpl*>(self)->start();
        } catch (const std::exception& e) {
            fatal(std::string("Lunaro kunne ikke starte: ") + e.what());
        } catch (...) {
            fatal("Lunaro kunne ikke starte");
        }
        return G_SOURCE_REMOVE;
    }

    void start() {
        // The server exists before the hook runs so that events can be posted from the start;
        // it listens only once the hook has returned.
        server_ = std::make_unique<LoopbackServer>(ctx_, std::filesystem::path(), [this](auto&&... a) { invoke(a...); });
        // The services hold raw pointers to the server, notifier and opener, and to this object.
        // That holds because AppImpl owns them and run() leaves through _Exit without destroying
        // them.
        HostServices services;
        LoopbackServer* server = server_.get();
        services.emit = [server](const std::string& name, const nlohmann::ordered_json& payload) { server->post_event(name, payload); };
        if (notifier_) {
            Notifier* n = notifier_.get();
            services.notify = [n](const std::string& t, const std::string& b, std::function<void()> click) {
                return n->notify(t, b, std::move(click));
            };
        }
        // Reads the flag that on_focus_poll stores instead of asking GTK, which belongs to the
        // main thread. The answer can lag by about a poll interval and stays false without a
        // window.
        services.window_has_focus = [this] { return window_focused_.load(); };
        services.remote_image_base = [server] { return server->remote_image_base(); };
        if (opener_) {
            Opener* o = opener_.get();
            // The address is checked on the calling thread, so a forbidden one gives the caller an
            // error. Success means only that the request was handed over: the opener's own result
            // is dropped. The pair carries its own copy of the address and is deleted by the
            // destroy callback.
            services.open_url = [o](const std::string& url) -> Status {
                if (!opener_url_allowed(url)) return Error::message("kun http-, https-, mailto- og tel-adresser kan åbnes");
                // The opener belongs to the main loop; callers on worker threads do not wait for it.
                g_main_context_invoke_full(
                    nullptr, G_PRIORITY_DEFAULT,
                    [](gpointer p) -> gboolean {
                        auto* u = static_cast<std::pair<Opener*, std::string>*>(p);
                        (void)u->first->open_url(u->second);
                        return G_SOURCE_REMOVE;
                    },
                    new std::pair<Opener*, std::string>(o, url),
                    [](gpointer p) { delete static_cast<std::pair<Opener*, std::string>*>(p); });
                return {};
            };
        }
        // Waits for the main loop through run_on_main_loop when called from another thread, and
        // does nothing when there is no window.
        services.present_window = [this] {
            (void)run_on_main_loop([this]() -> Status {
                if (window_ && window_->gtk_window()) gtk_window_present(window_->gtk_window());
                return {};
            });
        };
        // The services must be in place before the setup hook, which receives the same handle and
        // may start work that uses them.
        app_.set_host(std::move(services));

        if (parts_.setup) {
            Status s = parts_.setup(app_);
            if (!s) fatal("Lunaro kunne ikke starte: " + error_chain_text(s.error()));
        }
        // Known only after the hook, which may have created the state. Without state, a cache
        // folder /c gives /c/attachments. The server's asset scope and host.open_path use the same
        // folder, so keep the two in step.
        attachments_dir_ = app_.has_state() ? app_.state().attachments_dir : parts_.cache_dir / "attachments";
        server_->set_asset_scope(attachments_dir_);
        RemoteImageRules rules;
        rules.public_test_port = parts_.options.test_public_port;
        server_->set_remote_image_rules(rules);
        if (log_.on()) server_->set_image_trace([this](const std::string& l) { log_.line(l); });

        // Everything the server needs is set by now. The launch address, origin and image port are
        // read further down, after listening has succeeded.
        if (Status s = server_->listen(port_sequence(getuid())); !s)
            fatal("Lunaro kunne ikke starte: " + error_chain_text(s.error()));

        // Without a window, the launch address is the program's output: one line, to the given
        // file or to standard output.
        if (headless_) {
            const std::string line = "Lunaro: " + server_->launch_url() + "\n";
            if (parts_.options.url_file) {
                if (Status s = write_url_file(*parts_.options.url_file, line); !s)
                    fatal("Lunaro kunne ikke starte: " + error_chain_text(s.error()));
            } else {
                std::fputs(line.c_str(), stdout);
                // Standard output is fully buffered when it is a pipe, so without the flush a
                // program waiting for this line could wait forever.
                std::fflush(stdout);
            }
        } else {
            open_window();
        }
        if (parts_.options.test_emit_event) start_test_emitter(*parts_.options.test_emit_event);
    }

    // Hands the window its addresses, folders and callbacks. The callbacks capture this, which
    // outlives the window because the process exits without destroying either.
    void open_window() {
        WindowSetup ws;
        ws.origin = server_->origin();
        ws.page_keys = launch_fragment(server_->keys(), server_->image_port());
        ws.data_dir = parts_.data_dir;
        ws.cache_dir = parts_.cache_dir;
        // A failure is both printed and returned; a build without opener() fails here in the same
        // way.
        ws.open_external = [this](const std::string& url) -> Status {
            Status s = opener_ ? opener_->open_url(url) : Status(Error::message("ingen åbner"));
            if (!s) std::fprintf(stderr, "Lunaro: %s\n", error_chain_text(s.error()).c_str());
            return s;
        };
        ws.to_page = [this](const std::string& event, const nlohmann::ordered_json& payload) {
            server_->post_event(event, payload);
        };
        // Closing the window takes the same path as a signal: the loop ends and run() goes on to
        // the close hook.
        ws.closed = [this] { g_main_loop_quit(loop_); };
        if (log_.on()) {
            ws.trace = [this](const std::string& l) { log_.line(l); };
            // Digests only, never the keys: a test proves with them that no file holds a key.
            std::string line = "access-key-digests";
            for (const std::string* k :
                 {&server_->keys().secret, &server_->keys().events, &server_->keys().assets, &server_->keys().remote}) {
                // GLib allocates the hex text, so it is freed after being copied into the line.
                // The digests stand in the order secret, events, assets, remote.
                gchar* d = g_compute_checksum_for_string(G_CHECKSUM_SHA256, k->c_str(), static_cast<gssize>(k->size()));
                line += std::string(" ") + d;
                g_free(d);
            }
            log_.line(line);
        }
        window_ = MainWindow::open(ctx_, std::move(ws));
        // The parent can be set only now, since the dialogs were created in build(), before the
        // window existed.
        if (dialogs_) dialogs_->set_parent(window_->gtk_window());
        g_timeout_add(250, &AppImpl::on_focus_poll, this);
    }

    // Runs on the main loop, so it may ask GTK, and leaves the answer in an atomic for other
    // threads. A missing window counts as unfocused.
    static gboolean on_focus_poll(gpointer self) {
        auto* a = static_cast<AppImpl*>(self);
        a->window_focused_ = a->window_ && a->window_->gtk_window() && a->window_->has_focus();
        return G_SOURCE_CONTINUE;
    }

    void start_test_emitter(const std::string& name) {
        // The thread works on its own copy of the handle and does not touch this object. It counts
        // from 1, sends about five events a second and ends only with the process.
        AppHandle app = app_;
        std::thread([app, name] {
            for (int64_t seq = 1;; ++seq) {
                app.emit(name, nlohmann::ordered_json{{"seq", seq}});
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }).detach();
    }

    // Routes one page command and sees to its answer. A handler that returns true may keep its
    // copy of reply and answer later; the catch blocks cover only what is thrown before it
    // returns.
    void invoke(const std::string& client, int64_t id, const std::string& cmd, const nlohmann::json& args) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        LoopbackServer* server = server_.get();
        TestLog* log = &log_;
        ReplyFn reply = [server, client, id, cmd, answered, log](CommandReply r) {
            // All copies of reply share one flag, and exchange returns its former value, so the
            // first answer wins. If a handler answers and then throws, the error from the catch
            // block is dropped here.
            if (answered->exchange(true)) return;
            if (log->on()) log->line("reply " + shown_command_name(cmd) + (r.ok ? " ok" : " error"));
            server->post_reply(client, id, r);
        };
        try {
            // rfind with position 0 tests the prefix only: "host.open_url" matches, "my.host.x"
            // does not. The application's handler therefore does not see names under "host.".
            if (cmd.rfind("host.", 0) == 0) return host_command(cmd, args, reply);
            if (!parts_.commands || !parts_.commands(app_, cmd, args, reply))
                reply(CommandReply{false, nullptr, command_not_found_text(cmd)});
        } catch (const std::exception& e) {
            reply(CommandReply{false, nullptr, std::string("kommandoen brød sammen: ") + e.what()});
        } catch (...) {
            reply(CommandReply{false, nullptr, "kommandoen brød sammen"});
        }
    }

    // Carries a plain text as the error, whereas done() carries a serialized error object.
    static CommandReply fail(const std::string& text) { return CommandReply{false, nullptr, text}; }
    // The opener's failure with its class and advice, as a command's would be.
    static CommandReply done(const Status& s) {
        return s ? CommandReply{true, nullptr, nullptr}
                 : CommandReply{false, nullptr, serialize_command_error(describe_error(s.error()))};
    }

    // Permission is checked before the arguments are looked at, so a command that is not granted
    // gets the same answer whatever it carries.
    void host_command(const std::string& cmd, const nlohmann::json& args, const ReplyFn& reply) {
        if (!ctx_.permissions.grants(cmd)) return reply(fail(shown_command_name(cmd) + " er ikke tilladt"));
        if (!args.is_object()) return reply(fail("ugyldige argumenter til " + cmd));
        // A missing key and a value that is not a string both give nothing.
        auto text_arg = [&](const char* key) -> std::optional<std::string> {
            auto it = args.find(key);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        if (cmd == "host.open_url") {
            auto url = text_arg("url");
            if (!url) return reply(fail("ugyldige argumenter til " + cmd + ": url mangler"));
            std::optional<std::string> address = opener_address(*url, true);
            if (!address)
                return reply(fail(url->size() > kMaxOpenedAddress ? "adressen er for lang til at åbne"
                                                                  : "kun http-, https-, mailto- og tel-adresser kan åbnes"));
            if (!opener_) return reply(fail("ingen åbner"));
            return reply(done(opener_->open_url(*address)));
        }
        if (cmd == "host.open_path") {
            auto path = text_arg("path");
            if (!path) return reply(fail("ugyldige argumenter til " + cmd + ": path mangler"));
            // The path returned by resolve_in_scope is what gets opened, not the one the page
            // sent.
            auto real = resolve_in_scope(*path, attachments_dir_);
            if (!real) return reply(fail("kun filer i vedhæftningsmappen kan åbnes"));
            if (!opener_) return reply(fail("ingen åbner"));
            return reply(done(opener_->open_path(*real)));
        }
        // From here on the commands need dialogs, so without them an unknown host command gets
        // this answer too.
        if (!dialogs_) return reply(fail("dialoger kan kun vises i Lunaros vindue"));
        AppHandle app = app_;
        // Builds the callback for one kind of pick. It holds copies of reply and the handle,
        // because a dialog may answer after host_command has returned.
        auto answer = [reply, app](PickKind kind) {
            return [reply, app, kind](Result<nlohmann::json> r) {
                if (!r) return reply(fail(error_chain_text(r.error())));
                // What the user chose to open is what commands may later read for them, what
                // they chose to save to is where commands may write.
                if (app.has_state()) {
                    // The paths are recorded before the reply goes out, so a command the page
                    // sends on receiving it already finds them. A result that is neither a string
                    // nor an array records nothing.
                    PickedPaths& picked = app.state().picked_paths;
                    if (r->is_string()) picked.remember(kind, r->get<std::string>());
                    if (r->is_array())
                        for (const auto& p : *r)
                            if (p.is_string()) picked.remember(kind, p.get<std::string>());
                }
                reply(CommandReply{true, std::move(*r), nullptr});
            };
        };
        if (cmd == "host.pick_files") return dialogs_->pick_files(args, answer(PickKind::Read));
        if (cmd == "host.pick_save_path") return dialogs_->pick_save_path(args, answer(PickKind::Write));
        // Reached by a name that the permissions grant but no branch above handles.
        reply(fail(cmd + " er ikke tilladt"));
    }

    AppContext ctx_;
    AppBuilder::Parts parts_;
    bool headless_;
    std::unique_ptr<Opener> opener_;
    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<Notifier> notifier_;
    // Must stay declared after parts_: members are initialised in declaration order, and the log
    // takes its file from parts_.
    TestLog log_;
    AppHandle app_;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<LoopbackServer> server_;
    // Stays null in headless mode, so each use checks it or runs only after open_window has set
    // it.
    std::unique_ptr<MainWindow> window_;
    std::filesystem::path attachments_dir_;
    std::atomic<bool> window_focused_{false};
};

}  // namespace

AppBuilder::AppBuilder(HostOptions options) : p_(std::make_unique<Parts>()) {
    p_->options = std::move(options);
}
// Defined here because deleting Parts needs its full definition, which the header only declares.
AppBuilder::~AppBuilder() = default;

// The builder methods only record a choice; build() creates the objects once the mode is known.
AppBuilder& AppBuilder::opener() { p_->want_opener = true; return *this; }
AppBuilder& AppBuilder::dialogs() { p_->want_dialogs = true; return *this; }
AppBuilder& AppBuilder::notifications() { p_->want_notifications = true; return *this; }
AppBuilder& AppBuilder::setup(SetupHook hook) { p_->setup = std::move(hook); return *this; }
AppBuilder& AppBuilder::on_close(CloseHook hook) { p_->close = std::move(hook); return *this; }
AppBuilder& AppBuilder::commands(CommandHandler handler) { p_->commands = std::move(handler); return *this; }
AppBuilder& AppBuilder::website_data(std::filesystem::path data_dir, std::filesystem::path cache_dir) {
    p_->data_dir = std::move(data_dir);
    p_->cache_dir = std::move(cache_dir);
    return *this;
}

// Does nothing when the limit cannot be read or already equals the hard limit. A failed raise is
// only a warning, and the program goes on with the old limit.
void raise_descriptor_limit() {
    struct rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        std::fprintf(stderr, "Lunaro: advarsel: grænsen for åbne filer kunne ikke hæves\n");
}

// Call it once for each builder: on success it moves the collected parts out of p_.
Result<std::unique_ptr<App>> AppBuilder::build(AppContext ctx) {
    const HostOptions& o = p_->options;
    // The desktop's usual soft limit (1,024) is far below what the loopback server, the mail
    // connections and the web view's processes may need together; the hard limit is ours to take.
    raise_descriptor_limit();
    bool headless = o.no_window;
    // The window's class and icon name are the application identifier, as in the desktop entry.
    g_set_prgname(LUNARO_APP_ID);
    // GTK is not initialised when no window was asked for. A missing display is no error but
    // switches to headless mode.
    if (!headless && !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "Lunaro: ingen skærm fundet; Lunaro kører uden vindue.\n");
        headless = true;
    }
    if (!headless) {
        gdk_set_program_class(LUNARO_APP_ID);
        gtk_window_set_default_icon_name(LUNARO_APP_ID);
    }
    std::unique_ptr<Opener> opener;
    if (p_->want_opener) opener = o.test_opener ? make_recording_opener(*o.test_opener) : make_gio_opener();
    std::unique_ptr<Dialogs> dialogs;
    if (p_->want_dialogs) {
        // Scripted dialogs come first, since they replace real ones even in headless mode. If they
        // cannot be made, LUNARO_TRY returns the error before anything has been moved out of the
        // builder.
        if (o.test_dialogs) dialogs = LUNARO_TRY(make_scripted_dialogs(*o.test_dialogs));
        else if (headless) dialogs = make_unavailable_dialogs();
        else dialogs = make_native_dialogs();
    }
    std::unique_ptr<Notifier> notifier;
    if (p_->want_notifications) notifier = make_libnotify_notifier(ctx.identity.display_name);
    // o refers to the options inside p_, so nothing may read it after this move.
    Parts parts = std::move(*p_);
    return std::unique_ptr<App>(
        std::make_unique<AppImpl>(std::move(ctx), std::move(parts), headless, std::move(opener), std::move(dialogs), std::move(notifier)));
}

}  // namespace lunaro::host
