// The launch line of `--no-window --url-file FILE`: written so that only this user can read it.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace lunaro::host {

// Writes `line` to `file` with mode 0600 through a fresh temporary file beside it (created
// exclusively under an unpredictable name, never through a link) that is then renamed over `file`.
// Whatever stood at `file` before, a planted link included, is replaced, never written through.
Status write_url_file(const std::filesystem::path& file, const std::string& line);

}  // namespace lunaro::host
