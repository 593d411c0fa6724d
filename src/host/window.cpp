#include "host/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/error_model.h"
#include "host/access.h"
#include "host/navigation_policy.h"

namespace lunaro::host {

struct WindowSignals {
    static void on_active(GObject* obj, GParamSpec*, gpointer self) {
        static_cast<MainWindow*>(self)->active_ = gtk_window_is_active(GTK_WINDOW(obj));
    }
    static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer self) {
        static_cast<MainWindow*>(self)->iconified_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* w = static_cast<MainWindow*>(self);
        w->window_ = nullptr;
        w->active_ = false;
        if (w->setup_.closed) w->setup_.closed();
    }
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer self) {
        auto* w = static_cast<MainWindow*>(self);
        if (ev == WEBKIT_LOAD_FINISHED && w->setup_.trace) {
            // Never the fragment: it holds the bridge's keys until the page has taken them.
            std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
            w->setup_.trace("page-loaded " + uri.substr(0, uri.find('#')));
        }
    }
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
        // The page may use no browser permission (notifications, devices, location, ...).
        webkit_permission_request_deny(req);
        return TRUE;
    }
};

std::unique_ptr<MainWindow> MainWindow::open(const AppContext& ctx, WindowSetup setup) {
    std::unique_ptr<MainWindow> w(new MainWindow());
    w->setup_ = std::move(setup);
    const auto& cfg = ctx.window;

    std::string data = (w->setup_.data_dir / "webview").string();
    std::string cache = (w->setup_.cache_dir / "webview").string();
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web_ctx = webkit_web_context_new_with_website_data_manager(mgr);
    w->view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_ctx));
    g_object_unref(web_ctx);

    WebKitSettings* settings = webkit_web_view_get_settings(w->view_);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window_ = GTK_WINDOW(win);
    gtk_window_set_title(w->window_, cfg.title.c_str());
    gtk_window_set_default_size(w->window_, cfg.width, cfg.height);
    GdkGeometry hints{};
    hints.min_width = cfg.min_width;
    hints.min_height = cfg.min_height;
    gtk_window_set_geometry_hints(w->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(w->window_, cfg.resizable);
    if (cfg.centered) gtk_window_set_position(w->window_, GTK_WIN_POS_CENTER);
    GBytes* pixels = g_bytes_new(ctx.icon_rgba.data(), ctx.icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_size, ctx.icon_size,
                                                ctx.icon_size * 4);
    gtk_window_set_icon(w->window_, icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);

    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view_));
    g_signal_connect(win, "notify::is-active", G_CALLBACK(WindowSignals::on_active), w.get());
    g_signal_connect(win, "window-state-event", G_CALLBACK(WindowSignals::on_state), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(WindowSignals::on_destroy), w.get());
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(MainWindow::on_decide_policy), w.get());
    g_signal_connect(w->view_, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), w.get());
    g_signal_connect(w->view_, "permission-request", G_CALLBACK(WindowSignals::on_permission), w.get());
    gtk_widget_show_all(win);
    if (w->setup_.trace) w->setup_.trace("window-shown");

    g_object_unref(mgr);
    webkit_web_view_load_uri(w->view_, w->setup_.launch_url.c_str());
    return w;
}

MainWindow::~MainWindow() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, gpointer decision_ptr, int type, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    auto* decision = WEBKIT_POLICY_DECISION(decision_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    const guint mods = webkit_navigation_action_get_modifiers(action);
    NavigationRequest req;
    req.uri = uri;
    req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    req.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    req.ctrl_or_shift = (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    req.user_gesture = webkit_navigation_action_is_user_gesture(action);
    switch (decide_navigation(req, w->setup_.origin)) {
        case NavigationVerdict::Allow:
            webkit_policy_decision_use(decision);
            break;
        case NavigationVerdict::OpenExternally:
            if (w->setup_.open_external) w->setup_.open_external(uri);
            webkit_policy_decision_ignore(decision);
            break;
        case NavigationVerdict::Refuse:
            webkit_policy_decision_ignore(decision);
            break;
    }
    return TRUE;
}

}  // namespace lunaro::host
