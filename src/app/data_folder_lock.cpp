#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/private_folders.h"

namespace lunaro {

namespace {

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

}  // namespace

Result<bool> lock_data_folder(const std::filesystem::path& data_dir) {
    struct stat sb;
    if (::stat(data_dir.c_str(), &sb) != 0) make_folders_private(data_dir);
    const std::filesystem::path file = data_dir / kDataFolderLockName;
    // Close-on-exec: a program started from here (the web view's processes, the opener's) must
    // not keep the lock once this one has ended.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error::message("kunne ikke åbne " + file.string() + ": " + errno_text(errno));
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;  // the descriptor stays open, and the lock held, until the process ends
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Error::message("kunne ikke låse " + file.string() + ": " + errno_text(e));
}

}  // namespace lunaro
