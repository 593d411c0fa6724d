// The application configuration handed to the host before the window opens: identity, the one
// window, the page's content-security policy, the page's permissions and the embedded page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lunaro::host {

struct Identity {
    std::string display_name = "Lunaro";
    std::string version = LUNARO_VERSION;
    std::string identifier = LUNARO_APP_ID;
    std::string package_name = "lunaro";
    std::string description = "Lunaro — local-first mailklient";
    std::string author = "Lunaro-holdet";
};

// The window `main`. Its position and size are never remembered: it opens centred every time.
struct WindowConfig {
    std::string label = "main";
    std::string page = "/index.html";
    std::string title = "Lunaro";
    int width = 1600;
    int height = 1000;
    int min_width = 820;
    int min_height = 560;
    bool centered = true;
    bool resizable = true;
};

// The host services the page of window `main` may call. Everything not granted is refused.
// The program's own commands are outside this table.
struct PagePermissions {
    std::string window_label = "main";
    std::vector<std::string> granted;      // host.open_url, host.open_path, host.pick_files, ...
    std::vector<std::string> url_schemes;  // for host.open_url
    // host.open_path: files in the attachment cache folder and below it, resolved at run time.

    bool grants(std::string_view operation) const;
};

struct AppContext {
    Identity identity;
    WindowConfig window;
    // The configured policy; the host adds the image route to img-src, and script-src with the
    // bundle's hash, when serving.
    std::string csp;
    std::string script_hash;  // sha256-...
    PagePermissions permissions;
    int icon_size = 32;
    std::vector<uint8_t> icon_rgba;  // icon_size * icon_size * 4 bytes

    // `image_source`: the image route as a source expression ("http://127.0.0.1:<port>/remote/").
    std::string page_csp(std::string_view image_source) const;
};

// Checks the embedded page and assembles the configuration. No other effect.
Result<AppContext> build_app_context();

// One embedded page file, decompressed.
struct PageFile {
    std::string mime;
    std::string body;
};
std::optional<PageFile> load_page_file(std::string_view path);

}  // namespace lunaro::host
