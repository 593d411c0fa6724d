#include "host/window.h"

#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "base/private_folders.h"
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
        if (ev == WEBKIT_LOAD_FINISHED) {
            w->make_web_folders_private();
            if (w->umask_before_) {
                ::umask(*w->umask_before_);
                w->umask_before_.reset();
            }
        }
        if (ev == WEBKIT_LOAD_FINISHED && w->setup_.trace) {
            // Never the fragment: the test log is no place for what the page puts there.
            std::string uri = webkit_web_view_get_uri(view) ? webkit_web_view_get_uri(view) : "";
            w->setup_.trace("page-loaded " + uri.substr(0, uri.find('#')));
        }
    }
    static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* req, gpointer) {
        // The page may use no browser permission (notifications, devices, location, ...).
        webkit_permission_request_deny(req);
        return TRUE;
    }
    static void on_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
        // Nothing is ever saved but through the save dialog.
        webkit_download_cancel(download);
    }

    // WebKit refuses a link's navigation in the mail frame under the frame's policies before the
    // window's navigation policy hears of it, and runs no listener of the page in that frame. So
    // the window takes a click on a link before WebKit sees it: the link under the pointer is the
    // one WebKit's hit test last named.
    static void on_mouse_target(WebKitWebView*, WebKitHitTestResult* hit, guint, gpointer self) {
        auto* w = static_cast<MainWindow*>(self);
        const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
        std::string link = uri ? uri : "";
        if (link == w->pointer_link_) return;
        w->pointer_link_ = std::move(link);
        if (w->setup_.trace) w->setup_.trace(w->pointer_link_.empty() ? "pointer-off-link" : "pointer-on-link " + w->pointer_link_);
    }
    // F5 reloads the page, as in a browser; the view itself binds no key to it.
    static gboolean on_key(GtkWidget*, GdkEventKey* ev, gpointer self) {
        if (ev->keyval != GDK_KEY_F5 || (ev->state & gtk_accelerator_get_default_mod_mask()) != 0) return FALSE;
        webkit_web_view_reload(static_cast<MainWindow*>(self)->view_);
        return TRUE;
    }
    // Left and middle buttons, with any modifier: the link opens when the button comes up on it.
    // WebKit names the link under the pointer only when the pointer moves, so the one it named
    // may be gone (another message shown under a still pointer): the page opens the link at that
    // point only when it is still the one named, and WebKit is made to look again.
    static gboolean on_button(GtkWidget* view, GdkEventButton* ev, gpointer self) {
        auto* w = static_cast<MainWindow*>(self);
        if (ev->button != 1 && ev->button != 2) return FALSE;
        if (ev->type == GDK_BUTTON_RELEASE) {
            if (w->pressed_link_.empty()) return FALSE;
            w->open_link_at(std::exchange(w->pressed_link_, std::string()), static_cast<int>(ev->x), static_cast<int>(ev->y));
            GdkEvent* move = gdk_event_new(GDK_MOTION_NOTIFY);
            move->motion.window = GDK_WINDOW(g_object_ref(ev->window));
            move->motion.send_event = TRUE;
            move->motion.time = ev->time;
            move->motion.x = ev->x;
            move->motion.y = ev->y;
            move->motion.x_root = ev->x_root;
            move->motion.y_root = ev->y_root;
            move->motion.state = ev->state & ~(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK);
            gdk_event_set_device(move, gdk_event_get_device(reinterpret_cast<GdkEvent*>(ev)));
            gtk_widget_event(view, move);
            gdk_event_free(move);
            return TRUE;
        }
        if (w->pointer_link_.empty()) return FALSE;
        if (ev->type == GDK_BUTTON_PRESS) w->pressed_link_ = w->pointer_link_;
        return TRUE;
    }

    static bool menu_item_allowed(WebKitContextMenuAction a) {
        switch (a) {
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
            case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
                return false;
            default:
                return true;
        }
    }
    // The menu keeps copying and editing; opening goes through the same policy as a click, and
    // nothing downloads or opens a window.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                                    gpointer self) {
        auto* w = static_cast<MainWindow*>(self);
        const char* uri = webkit_hit_test_result_context_is_link(hit) ? webkit_hit_test_result_get_link_uri(hit) : nullptr;
        std::vector<WebKitContextMenuItem*> kept;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
            if (menu_item_allowed(webkit_context_menu_item_get_stock_action(item))) kept.push_back(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item)));
        }
        webkit_context_menu_remove_all(menu);
        std::string trace = "context-menu";
        if (uri && mail_link_address(uri)) {
            GSimpleAction* open = g_simple_action_new("open-link", nullptr);
            struct Link { MainWindow* w; std::string uri; };
            g_signal_connect_data(open, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer p) {
                                      auto* link = static_cast<Link*>(p);
                                      link->w->open_link(link->uri);
                                  }),
                                  new Link{w, uri}, [](gpointer p, GClosure*) { delete static_cast<Link*>(p); }, GConnectFlags(0));
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(G_ACTION(open), "Åbn link", nullptr));
            g_object_unref(open);
            trace += " open-link";
        }
        for (WebKitContextMenuItem* item : kept) {
            webkit_context_menu_append(menu, item);
            trace += " " + std::to_string(static_cast<int>(webkit_context_menu_item_get_stock_action(item)));
            g_object_unref(item);
        }
        if (w->setup_.trace) w->setup_.trace(trace);
        return FALSE;
    }
};

std::unique_ptr<MainWindow> MainWindow::open(const AppContext& ctx, WindowSetup setup) {
    std::unique_ptr<MainWindow> w(new MainWindow());
    w->setup_ = std::move(setup);
    const auto& cfg = ctx.window;

    // Local storage keeps the page's display preferences from run to run, so the website data
    // is not ephemeral; its folders are the user's alone, like the folders holding them.
    const std::filesystem::path data = w->setup_.data_dir / "webview";
    const std::filesystem::path cache = w->setup_.cache_dir / "webview";
    w->make_web_folders_private();
    // WebKit's network process makes its storage folders as it needs them, up to its very end,
    // after any tightening of ours: it is started with a umask that keeps them the user's alone.
    // Ours is given back once the first page has loaded (the process is running by then), so
    // files saved where the user chose get the user's usual mode.
    w->umask_before_ = ::umask(077);
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                    "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* web_ctx = webkit_web_context_new_with_website_data_manager(mgr);
    // No disk cache: the page's files are built into the program, and the cache's records keep
    // the addresses the page loaded, the keys of the event stream and the asset route among them.
    webkit_web_context_set_cache_model(web_ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    g_signal_connect(web_ctx, "download-started", G_CALLBACK(WindowSignals::on_download), nullptr);
    // The bridge's keys reach the page by a script run before the page's own in every load of
    // the top frame (a reload too), never in an address the view would keep in its history.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string hand_over = "if (location.origin === " + nlohmann::json(w->setup_.origin).dump() +
                                  ") Object.defineProperty(window, \"lunaroBridgeKeys\", { value: " +
                                  nlohmann::json(w->setup_.page_keys).dump() + ", configurable: true });";
    WebKitUserScript* script = webkit_user_script_new(hand_over.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    w->view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx, "user-content-manager", content, nullptr));
    g_object_unref(content);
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
    g_signal_connect(win, "key-press-event", G_CALLBACK(WindowSignals::on_key), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(WindowSignals::on_destroy), w.get());
    g_signal_connect(w->view_, "decide-policy", G_CALLBACK(MainWindow::on_decide_policy), w.get());
    g_signal_connect(w->view_, "load-changed", G_CALLBACK(WindowSignals::on_load_changed), w.get());
    g_signal_connect(w->view_, "permission-request", G_CALLBACK(WindowSignals::on_permission), w.get());
    g_signal_connect(w->view_, "mouse-target-changed", G_CALLBACK(WindowSignals::on_mouse_target), w.get());
    g_signal_connect(w->view_, "button-press-event", G_CALLBACK(WindowSignals::on_button), w.get());
    g_signal_connect(w->view_, "button-release-event", G_CALLBACK(WindowSignals::on_button), w.get());
    g_signal_connect(w->view_, "context-menu", G_CALLBACK(WindowSignals::on_context_menu), w.get());
    gtk_widget_show_all(win);
    if (w->setup_.trace) w->setup_.trace("window-shown");

    g_object_unref(mgr);
    webkit_web_view_load_uri(w->view_, (w->setup_.origin + "/").c_str());
    return w;
}

MainWindow::~MainWindow() {
    if (window_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    if (umask_before_) ::umask(*umask_before_);
    make_web_folders_private();
}

void MainWindow::make_web_folders_private() const {
    // WebKit makes its folders with the usual umask, as it needs them; inside folders that are
    // 0700 from the start nobody else reaches them meanwhile.
    make_folders_private(setup_.data_dir / "webview");
    make_folders_private(setup_.cache_dir / "webview");
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, gpointer decision_ptr, int type, gpointer self) {
    auto* w = static_cast<MainWindow*>(self);
    auto* decision = WEBKIT_POLICY_DECISION(decision_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string uri = raw ? raw : "";
    NavigationRequest req;
    req.uri = uri;
    req.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    req.link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    req.user_gesture = webkit_navigation_action_is_user_gesture(action);
    const NavigationVerdict verdict = decide_navigation(req, w->setup_.origin);
    if (verdict == NavigationVerdict::Allow) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (w->setup_.trace) w->setup_.trace("navigation-refused " + uri.substr(0, uri.find('#')));
    if (verdict == NavigationVerdict::OpenExternally) w->open_link(uri);
    return TRUE;
}

void MainWindow::open_link(const std::string& uri) {
    std::optional<std::string> address = mail_link_address(uri);
    if (!address) {
        if (setup_.trace) setup_.trace("link-refused " + uri);
        // A web or mail link the opener may not take as it stands; any other link does nothing.
        if (names_web_or_mail(uri)) show_link_failure();
        return;
    }
    if (setup_.trace) setup_.trace("link-opened " + *address);
    if (!setup_.open_external || !setup_.open_external(*address)) show_link_failure();
}

void MainWindow::open_link_at(const std::string& link, int x, int y) {
    if (setup_.trace) setup_.trace("link-clicked " + link);
    // Over the page's event stream, not a script run in the view: the page hands the link to the
    // opener as it hands on its own calls, and shows a failure.
    if (setup_.to_page) setup_.to_page("window-link", nlohmann::ordered_json{{"x", x}, {"y", y}, {"link", link}});
}

void MainWindow::show_link_failure() {
    if (setup_.to_page) setup_.to_page("window-link-failed", nlohmann::ordered_json::object());
}

}  // namespace lunaro::host
