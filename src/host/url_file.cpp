/*
 * Puts the line in place all or nothing: the bytes go to the temporary file first, and a failure
 * after its creation unlinks it and leaves `file` as it was.
 */
#include "host/url_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error_model.h"
#include "host/access.h"

namespace lunaro::host {

Status write_url_file(const std::filesystem::path& file, const std::string& line) {
    const std::string context = "kunne ikke skrive " + file.string();
    auto suffix = new_token();
    if (!suffix) return std::move(suffix).error().context(context);
    const std::string tmp = file.string() + ".tmp-" + suffix->substr(0, 16);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return io_error_from_errno(errno, tmp).context(context);
    // Takes the error by value, since close and unlink may overwrite errno.
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return io_error_from_errno(err, tmp).context(context);
    };
    // The mode must not depend on the umask: the line holds the launch token.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    size_t off = 0;
    while (off < line.size()) {
        // A write may be partial: if 60 of 100 bytes go out, the next call asks for the other 40.
        ssize_t n = ::write(fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        off += static_cast<size_t>(n);
    }
    int rc = ::close(fd);
    // Linux frees the descriptor even when close fails, so fail must not close that number again.
    fd = -1;
    if (rc != 0) return fail(errno);
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace lunaro::host
