/*
 * Packs a draft's attachment paths into one text, a path per line, and unpacks it again, with a
 * separate test for paths that would not survive the round trip.
 */
#include "compose/draft_input.h"

#include "base/unicode.h"

namespace lunaro {

std::vector<std::string> split_draft_attachments(std::string_view stored) {
    std::vector<std::string> out;
    while (true) {
        size_t lf = stored.find('\n');
        // On the last piece lf is npos, so substr takes all that remains.
        std::string_view piece = unicode::trim_white_space(stored.substr(0, lf));
        if (!piece.empty()) out.emplace_back(piece);
        if (lf == std::string_view::npos) break;
        stored.remove_prefix(lf + 1);
    }
    return out;
}

std::string join_draft_attachments(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        std::string_view t = unicode::trim_white_space(p);
        if (t.empty()) continue;
        if (!out.empty()) out += '\n';
        out += t;
    }
    return out;
}

bool draft_path_breaks_lines(std::string_view path) {
    return path.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace lunaro
