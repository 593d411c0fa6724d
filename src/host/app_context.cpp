#include "host/app_context.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cmath>

#include "host/embedded_assets.h"

namespace lunaro::host {

bool PagePermissions::grants(std::string_view operation) const {
    return std::find(granted.begin(), granted.end(), operation) != granted.end();
}

std::string AppContext::page_csp(std::string_view image_source) const {
    // img-src stands last in the configured policy. The mail frame's document is loaded from a
    // blob: address the page made, and takes this policy with it.
    std::string out = csp;
    if (!image_source.empty()) out += " " + std::string(image_source);
    return out + "; script-src 'self' '" + script_hash + "'; frame-src blob:";
}

namespace {

std::optional<std::string> decompress(const EmbeddedAsset& a) {
    std::string out(a.plain_size, '\0');
    size_t size = out.size();
    if (BrotliDecoderDecompress(a.size, a.data, &size, reinterpret_cast<uint8_t*>(out.data())) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != a.plain_size)
        return std::nullopt;
    return out;
}

// A round blue tile with a pale crescent moon, drawn once into 8-bit RGBA.
std::vector<uint8_t> draw_icon(int n) {
    std::vector<uint8_t> px(static_cast<size_t>(n) * n * 4, 0);
    const double c = (n - 1) / 2.0, r = n / 2.0 - 0.5;
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            uint8_t* p = &px[(static_cast<size_t>(y) * n + x) * 4];
            double d = std::hypot(x - c, y - c);
            if (d > r) continue;
            double moon = std::hypot(x - c, y - c) < r * 0.62 && std::hypot(x - c - r * 0.32, y - c + r * 0.22) > r * 0.5;
            p[0] = moon ? 0xf4 : 0x1f;
            p[1] = moon ? 0xf1 : 0x4e;
            p[2] = moon ? 0xde : 0x9a;
            p[3] = 0xff;
        }
    }
    return px;
}

}  // namespace

std::optional<PageFile> load_page_file(std::string_view path) {
    for (const auto& a : embedded_assets()) {
        if (path != a.path) continue;
        auto body = decompress(a);
        if (!body) return std::nullopt;
        return PageFile{a.mime, std::move(*body)};
    }
    return std::nullopt;
}

Result<AppContext> build_app_context() {
    AppContext ctx;
    // The asset protocol is served under the page's own origin, which 'self' already names. No
    // image comes from the web directly: a mail's remote images come through the image route,
    // whose origin the host adds to img-src when it serves the page.
    ctx.csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    ctx.script_hash = embedded_script_hash();
    ctx.permissions.granted = {"host.open_url", "host.open_path", "host.pick_files", "host.pick_save_path"};
    ctx.permissions.url_schemes = {"mailto", "tel", "http", "https"};
    ctx.icon_rgba = draw_icon(ctx.icon_size);

    bool have_page = false, have_script = false;
    for (const auto& a : embedded_assets()) {
        if (!decompress(a)) return Error::message(std::string("den indbyggede sidefil ") + a.path + " er beskadiget");
        if (ctx.window.page == a.path) have_page = true;
        if (std::string_view(embedded_script_path()) == a.path) have_script = true;
    }
    if (!have_page || !have_script) return Error::message("den indbyggede side mangler filer");
    return ctx;
}

}  // namespace lunaro::host
