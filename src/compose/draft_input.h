// A draft as the compose form saves it, and the stored form of its attachment paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunaro {

struct DraftInput {
    std::optional<int64_t> id;  // none: a new draft
    int64_t account_id = 0;
    std::string to_addrs;
    std::string cc_addrs;
    std::string bcc_addrs;
    std::string subject;
    std::string body;
    std::string in_reply_to;
    std::string refs;
    std::vector<std::string> attachments;
};

// The stored attachments text as paths: cut at line feeds (a CR before the LF belongs to the
// break), each piece trimmed of Unicode white space, empty pieces dropped, order kept.
std::vector<std::string> split_draft_attachments(std::string_view stored);

// The paths trimmed, empty ones dropped, joined by single line feeds (no trailing one).
std::string join_draft_attachments(const std::vector<std::string>& paths);

// True when a path cannot be stored one per line: it holds a line feed or carriage return.
bool draft_path_breaks_lines(std::string_view path);

}  // namespace lunaro
