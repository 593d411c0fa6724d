/*
 * Creates a folder if needed, then walks the tree below it and sets each real directory to mode
 * 0700. Files keep their modes, and failures never reach the caller.
 */
#include "base/private_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace lunaro {

namespace {

void tighten(const std::filesystem::path& p) {
    struct stat sb;
    // The mask includes setuid, setgid and sticky bits, so 02700 is reset as well as 0755; a
    // folder already at 0700 is left untouched.
    if (::lstat(p.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode) || (sb.st_mode & 07777) == 0700) return;
    if (::chmod(p.c_str(), 0700) != 0) {
        const std::string why = std::error_code(errno, std::generic_category()).message();
        std::fprintf(stderr, "Lunaro: advarsel: kunne ikke gøre %s privat: %s\n", p.c_str(), why.c_str());
    }
}

}  // namespace

void make_folders_private(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    // Created 0700 at once, so that it is never open to others, not even for a moment.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
    tighten(dir);
    struct stat sb;
    if (::lstat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
    const auto opts = std::filesystem::directory_options::skip_permission_denied;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, opts, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_symlink(ec)) {
            it.disable_recursion_pending();
            continue;
        }
        // The folder is tightened before the iterator steps into it, so one whose owner lacked
        // read permission can be opened by the next increment.
        if (it->is_directory(ec)) tighten(it->path());
    }
}

}  // namespace lunaro
