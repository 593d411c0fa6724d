// A draft as the compose form saves it, and the stored form of its attachment paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/draft_input.h"

namespace lunaro {

// The stored attachments text as paths: cut at line feeds (a CR before the LF belongs to the
// break), each piece trimmed of Unicode white space, empty pieces dropped, order kept.
std::vector<std::string> split_draft_attachments(std::string_view stored);

// The paths trimmed, empty ones dropped, joined by single line feeds (no trailing one).
std::string join_draft_attachments(const std::vector<std::string>& paths);

// True when a path cannot be stored one per line: it holds a line feed or carriage return.
bool draft_path_breaks_lines(std::string_view path);

}  // namespace lunaro
