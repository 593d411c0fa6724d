/*
 * Shows desktop notifications through libnotify and provides run_on_main_loop, which runs a
 * function on the main loop and brings its status back to the calling thread. notify() goes
 * through it, so worker threads may call it too. A shown notification keeps its own reference
 * until its closed signal arrives.
 */
#include <libnotify/notify.h>

#include <future>

#include "host/services.h"

namespace lunaro::host {

namespace {

struct Click {
    std::function<void()> fn;
};

// Called from C code, so an exception from the click handler must stop here.
void on_action(NotifyNotification*, char*, gpointer data) {
    auto* c = static_cast<Click*>(data);
    try {
        if (c->fn) c->fn();
    } catch (...) {
    }
}

void free_click(gpointer data) {
    delete static_cast<Click*>(data);
}

void on_closed(NotifyNotification* n, gpointer) {
    g_object_unref(n);
}

class LibnotifyNotifier final : public Notifier {
public:
    explicit LibnotifyNotifier(const std::string& app_name) { notify_init(app_name.c_str()); }

    Status notify(const std::string& title, const std::string& body, std::function<void()> on_click) override {
        return run_on_main_loop([title, body, on_click = std::move(on_click)]() -> Status {
            // The body is markup to the notification server; mail texts must stay plain text.
            gchar* escaped = g_markup_escape_text(body.c_str(), -1);
            NotifyNotification* n = notify_notification_new(title.c_str(), escaped, nullptr);
            g_free(escaped);
            if (on_click) {
                // libnotify owns the Click from here on and releases it through free_click.
                notify_notification_add_action(n, "default", "Åbn", on_action, new Click{on_click}, free_click);
            }
            g_signal_connect(n, "closed", G_CALLBACK(on_closed), nullptr);
            GError* err = nullptr;
            if (!notify_notification_show(n, &err)) {
                std::string text = err ? err->message : "ukendt fejl";
                if (err) g_error_free(err);
                // A notification that was not shown cannot be relied on to send "closed", so its
                // reference is dropped here.
                g_object_unref(n);
                return Error::other(text).context("kunne ikke vise notifikationen");
            }
            return {};  // the notification holds itself until the server closes it
        });
    }
};

struct MainLoopCall {
    std::function<Status()> fn;
    std::promise<Status> done;
};

// Sets the promise on both paths, so an exception in fn reaches the waiting thread as an error.
gboolean run_call(gpointer data) {
    auto& c = *static_cast<std::shared_ptr<MainLoopCall>*>(data);
    try {
        c->done.set_value(c->fn());
    } catch (...) {
        c->done.set_value(Error::message("kaldet i hovedløkken brød sammen"));
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

Status run_on_main_loop(std::function<Status()> fn) {
    GMainContext* ctx = g_main_context_default();
    // Waiting on the loop's own thread would block the loop that has to run the call.
    if (g_main_context_is_owner(ctx)) return fn();
    auto call = std::make_shared<MainLoopCall>();
    call->fn = std::move(fn);
    auto fut = call->done.get_future();
    // The loop and the waiter each hold a shared pointer, so a call that runs after the 30-second
    // wait has ended still finds its promise.
    g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, run_call, new std::shared_ptr<MainLoopCall>(call),
                               [](gpointer p) { delete static_cast<std::shared_ptr<MainLoopCall>*>(p); });
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return Error::message("hovedløkken svarede ikke");
    return fut.get();
}

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name) {
    return std::make_unique<LibnotifyNotifier>(app_name);
}

}  // namespace lunaro::host
