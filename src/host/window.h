// The application's one window: GTK 3 with a WebKitGTK web view showing the page.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "host/app_context.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace lunaro::host {

struct WindowSetup {
    std::string origin;       // http://127.0.0.1:<port>
    // The bridge's keys as "secret=…&events=…&assets=…&images=<image port>", handed to the page in
    // memory.
    std::string page_keys;
    std::filesystem::path data_dir;   // website data (local storage) lives here
    std::filesystem::path cache_dir;
    // Hands a cleaned link address of the mail to the opener; a failure is shown in the page.
    std::function<Status(const std::string& url)> open_external;
    // Posts an event to the page (window-link, window-link-failed).
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> to_page;
    std::function<void()> closed;
    std::function<void(const std::string& line)> trace;  // test log; may be empty
};

class MainWindow {
public:
    static std::unique_ptr<MainWindow> open(const AppContext& ctx, WindowSetup setup);
    ~MainWindow();

    GtkWindow* gtk_window() const { return window_; }
    // Visible, not minimised and active. Any thread.
    bool has_focus() const { return active_ && !iconified_; }

private:
    MainWindow() = default;
    static gboolean on_decide_policy(WebKitWebView*, gpointer decision, int type, gpointer self);
    // A link the user asked to open: the opener gets its cleaned address, or the page says it failed.
    void open_link(const std::string& uri);
    // The page opens `link` when it is still what lies at (x, y) of the view.
    void open_link_at(const std::string& link, int x, int y);
    void show_link_failure();
    void make_web_folders_private() const;

    WindowSetup setup_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::atomic<bool> active_{false};
    std::atomic<bool> iconified_{false};
    std::optional<mode_t> umask_before_;  // set while WebKit's processes start (see open)
    std::string pointer_link_;  // the link under the pointer, as WebKit last reported it
    std::string pressed_link_;  // the link a button went down on

    friend struct WindowSignals;
};

}  // namespace lunaro::host
