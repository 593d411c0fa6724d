// The sanitiser benchmark (bash bench/run.sh sanitise): ordinary newsletter HTML sanitised, against
// gumbo's bare parse of the same input as a fragment (no budget, no walk, no output), measured in
// the same run; and hostile nesting, which must end within the time the reader may wait.
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "reading/sanitize.h"

using Clock = std::chrono::steady_clock;

namespace {

// As the host's image route is named: every remote image of the newsletter is written through it.
constexpr std::string_view kImageRoute =
    "http://127.0.0.1:40000/remote/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef/?";

// Fractional milliseconds on the steady clock, which never jumps when the wall clock is set, so a
// run cannot come out negative.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A newsletter: a style sheet, then blocks of tables with inline styles, links, images and text.
std::string newsletter(std::size_t bytes) {
    // Plain string, not a format string: the braces of the style sheet stand single here, while a
    // literal brace in the block below would have to be doubled for fmt.
    std::string out =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Nyhedsbrev</title><style>"
        "body{margin:0;font-family:Arial,sans-serif} .hero > td{padding:24px} a{color:#0a66c2}"
        "@media (max-width:600px){.col{display:block!important;width:100%!important}}</style></head>"
        "<body><center><table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" align=\"center\">";
    // The size is tested before each block, so the result passes `bytes` by up to one block plus
    // the footer; with `bytes` below the head's length there is no block. That is why main divides
    // by html.size() and not by the nominal size.
    for (int i = 0; out.size() < bytes; ++i) {
        // The one argument is used many times through the index {0}, so each block has its own
        // links, image names and cid.
        out += fmt::format(
            "<tr class=\"hero\"><td bgcolor=\"#f4f4f4\" style=\"padding:16px 24px;font-size:15px;line-height:22px\">"
            "<h2 style=\"margin:0 0 8px 0;color:#222\">Ugens tilbud nr. {0}</h2>"
            "<p style=\"margin:0 0 12px 0\">Spar op til 40 % p&aring; udvalgte varer &amp; f&aring; fri fragt. "
            "Tilbuddet g&aelig;lder til s&oslash;ndag. <b>Kun online</b> &ndash; <i>s&aring; l&aelig;nge lager haves</i>.</p>"
            "<table width=\"100%\"><tr><td class=\"col\" width=\"50%\" valign=\"top\">"
            "<a href=\"https://shop.example.com/p/{0}?utm_source=nl&amp;utm_medium=email\" target=\"_blank\">"
            "<img src=\"https://cdn.example.com/img/{0}.jpg\" width=\"280\" height=\"180\" alt=\"Produkt {0}\" border=\"0\" "
            "style=\"display:block\"></a></td><td class=\"col\" width=\"50%\" valign=\"top\" style=\"padding-left:12px\">"
            "<p><font face=\"Arial\" size=\"2\" color=\"#555555\">Varenr. {0} &middot; F&oslash;r 499,- <s>599,-</s></font></p>"
            "<ul><li>Hurtig levering</li><li>30 dages returret</li></ul>"
            "<a href=\"https://shop.example.com/kurv?add={0}\" style=\"background:#0a66c2;color:#fff;padding:8px 16px;"
            "text-decoration:none;border-radius:4px\" onclick=\"track({0})\">K&oslash;b nu</a>"
            "<img src=\"cid:spacer{0}@example.com\" width=\"1\" height=\"1\"></td></tr></table>"
            "</td></tr>\n",
            i);
    }
    out += "</table><p style=\"font-size:11px;color:#999\">Afmeld <a href=\"https://shop.example.com/afmeld\">her</a>.</p>"
           "</center></body></html>";
    return out;
}

// The baseline: gumbo builds its tree for the input in the context of a div, and nothing reads it.
// Errors are not recorded (max_errors 0), so storing them adds nothing to the time.
double bare_gumbo_ms(const std::string& html) {
    GumboOptions options = kGumboDefaultOptions;
    options.fragment_context = GUMBO_TAG_DIV;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    options.max_errors = 0;
    auto t0 = Clock::now();
    GumboOutput* out = gumbo_parse_with_options(&options, html.c_str(), html.size());
    // Taken before the tree is destroyed, so freeing it is not part of the baseline.
    double ms = ms_since(t0);
    gumbo_destroy_output(&options, out);
    return ms;
}

// Times one whole sanitising call. The clock is read while the result still exists, so releasing
// the returned HTML is not counted; `out_bytes` may be null when the caller does not want the
// size.
double sanitise_ms(const std::string& html, std::size_t* out_bytes = nullptr) {
    auto t0 = Clock::now();
    lunaro::SanitizedHtml s = lunaro::sanitize_message_html(html, kImageRoute);
    double ms = ms_since(t0);
    if (out_bytes) *out_bytes = s.html.size();
    return ms;
}

// Takes a copy, so sorting leaves the caller's order alone. The vector must not be empty. With 9,
// 5 or 3 runs the index 4, 2 or 1 is the true middle; an even count would give the upper of the
// two middle values.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The tail puts text inside the innermost open element. "<a><b><i>" 200000 times is 1,800,000
// bytes, and the default tail makes it 1,800,001.
std::string repeat(const std::string& s, int n, const std::string& tail = "x") {
    std::string out;
    out.reserve(s.size() * n + tail.size());
    for (int i = 0; i < n; ++i) out += s;
    return out + tail;
}

}  // namespace

int main() {
    // Larger inputs get fewer runs to keep the total time down; the counts are odd, so the median
    // is a measured value.
    struct Size {
        const char* label;
        std::size_t bytes;
        int runs;
    } sizes[] = {{"100KB", 100 * 1024, 9}, {"1MB", 1024 * 1024, 5}, {"4MB", 4 * 1024 * 1024, 3}};
    double worst_ratio = 0, ms_per_mb = 0;
    for (const Size& s : sizes) {
        // Built once per size outside both timers, and both parsers get the same string.
        std::string html = newsletter(s.bytes);
        std::vector<double> bare, clean;
        std::size_t out_bytes = 0;
        // Interleaved, so that both see the same machine load.
        for (int r = 0; r < s.runs; ++r) {
            bare.push_back(bare_gumbo_ms(html));
            clean.push_back(sanitise_ms(html, &out_bytes));
        }
        double b = median(bare), c = median(clean);
        double mb = static_cast<double>(html.size()) / (1024.0 * 1024.0);
        // The ratio reported at the end is the worst of the three sizes, each a ratio of medians
        // and not a median of ratios.
        worst_ratio = std::max(worst_ratio, c / b);
        ms_per_mb = c / mb;  // the largest size decides
        fmt::print("ordinary {}: {} bytes in, {} out; gumbo parse {:.1f} ms, sanitise {:.1f} ms, ratio {:.2f}\n", s.label,
                   html.size(), out_bytes, b, c, c / b);
    }
    // Each input repeats start tags without closing them, so the open elements pile up. The HTML
    // parsing rules also reopen formatting elements such as a, b, i, font and nobr in later
    // blocks, which makes the work grow faster than the input.
    struct Hostile {
        const char* label;
        std::string html;
    } hostile[] = {
        {"formatting elements a/b/i x200k", repeat("<a><b><i>", 200000)},
        {"unclosed divs and links x200k", repeat("<div><a>", 200000)},
        {"nested tables x50k", repeat("<table><tr><td>", 50000)},
        {"font and nobr x200k", repeat("<font><nobr>", 200000)},
        {"unclosed paragraphs with spans x300k", repeat("<p><span>", 300000)},
        {"svg and math switching x100k", repeat("<svg><math><mi><svg><desc>", 100000)},
    };
    double hostile_max = 0;
    for (const Hostile& h : hostile) {
        std::size_t out_bytes = 0;
        // One run each and no gumbo baseline: what counts here is the absolute time, and the
        // slowest input gives the figure.
        double ms = sanitise_ms(h.html, &out_bytes);
        hostile_max = std::max(hostile_max, ms);
        fmt::print("hostile {}: {} bytes in, {} out; sanitise {:.0f} ms\n", h.label, h.html.size(), out_bytes, ms);
    }
    // The limits are printed beside the figures and not compared here; the exit status is 0 either
    // way.
    fmt::print("targets: vs_gumbo <= 1.2, hostile_max_ms <= 1500\n");
    fmt::print("sanitise: vs_gumbo={:.2f} ordinary_ms_per_mb={:.1f} hostile_max_ms={:.0f}\n", worst_ratio, ms_per_mb, hostile_max);
    return 0;
}
