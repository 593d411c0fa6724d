// The host's desktop services: the opener, the native dialogs and notifications.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

typedef struct _GtkWindow GtkWindow;

namespace lunaro::host {

// Opens URLs and files with the system's default program. Callers check the scope first.
class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open_url(const std::string& url) = 0;
    virtual Status open_path(const std::filesystem::path& path) = 0;
};

// Through GIO, never a shell.
std::unique_ptr<Opener> make_gio_opener();
// Appends "url <url>" or "path <path>" lines to `file` instead of opening anything.
std::unique_ptr<Opener> make_recording_opener(std::filesystem::path file);

// Native open and save dialogs. `done` runs on the main loop with a path, a list of paths, or
// null when cancelled; an error when no dialog can be shown.
class Dialogs {
public:
    using Done = std::function<void(Result<nlohmann::json>)>;
    virtual ~Dialogs() = default;
    virtual void pick_files(const nlohmann::json& options, Done done) = 0;
    virtual void pick_save_path(const nlohmann::json& options, Done done) = 0;
    // The window the dialogs belong to; set once the window exists.
    virtual void set_parent(GtkWindow*) {}
};

std::unique_ptr<Dialogs> make_native_dialogs();
// Where a save dialog opens: the user's download folder (XDG) when it exists, else home.
std::filesystem::path save_dialog_start_folder();
// Answers from a JSON array in `file`, one element per dialog in order, null once used up.
Result<std::unique_ptr<Dialogs>> make_scripted_dialogs(const std::filesystem::path& file);
// Without a window there is nothing to show a dialog in.
std::unique_ptr<Dialogs> make_unavailable_dialogs();

// Freedesktop notifications through libnotify.
class Notifier {
public:
    virtual ~Notifier() = default;
    // Any thread. `on_click` runs on the main loop when the user clicks the notification.
    virtual Status notify(const std::string& title, const std::string& body, std::function<void()> on_click) = 0;
};

std::unique_ptr<Notifier> make_libnotify_notifier(const std::string& app_name);

// Main-loop helper: runs `fn` on the main loop and waits for its result (at once when called there).
Status run_on_main_loop(std::function<Status()> fn);

}  // namespace lunaro::host
