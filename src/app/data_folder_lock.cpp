#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/private_folders.h"
#include "base/unique_fd.h"

namespace lunaro {

namespace {

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// The answers of flock on a file system that keeps no locks (NFS without its lock service, some
// FUSE and network file systems); the operation itself is always a valid one.
bool means_no_locks(int e) {
    return e == ENOLCK || e == EOPNOTSUPP || e == ENOTSUP || e == ENOSYS || e == EINVAL;
}

Error refusal(std::string problem, std::string advice) {
    Error e = Error::classified(ErrorClass::Local, std::move(problem));
    e.action = std::move(advice);
    return e;
}

Error not_a_file(const std::filesystem::path& file, bool folder) {
    return refusal("låsefilen " + file.string() + (folder ? " er en mappe, ikke en fil" : " er ikke en almindelig fil"),
                   "Flyt eller slet " + file.string() + ", og start Lunaro igen.");
}

Error unusable(const std::filesystem::path& file, const std::string& what, int e) {
    std::string why = e == EACCES || e == EPERM
                          ? "adgang nægtet (filen tilhører måske en anden bruger, fx efter en kørsel med sudo)"
                          : errno_text(e);
    return refusal("låsefilen " + file.string() + " kunne ikke " + what + ": " + why,
                   "Slet " + file.string() +
                       " (eller giv din bruger adgang til den), når intet andet Lunaro kører med datamappen, og start så "
                       "Lunaro igen.");
}

}  // namespace

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir) {
    struct stat sb;
    if (::stat(data_dir.c_str(), &sb) != 0) make_folders_private(data_dir);
    if (::stat(data_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return DataFolderLock{DataFolderLock::State::NoFolder, {}};
    const std::filesystem::path file = data_dir / kDataFolderLockName;
    // Read-only is enough for flock, so a lock file left readable by another user still serves.
    // Close-on-exec: a program started from here (the web view's processes, the opener's) must
    // not keep the lock once this one has ended. Non-blocking: a FIFO at the name is no wait.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    if (fd.get() < 0) {
        const int e = errno;
        if (e == EISDIR || e == ELOOP || e == ENXIO) {
            const bool folder = ::lstat(file.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
            return not_a_file(file, folder);
        }
        return unusable(file, "åbnes", e);
    }
    if (::fstat(fd.get(), &sb) != 0) return unusable(file, "åbnes", errno);
    if (!S_ISREG(sb.st_mode)) return not_a_file(file, S_ISDIR(sb.st_mode));
    int rc;
    do rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        (void)fd.release();  // stays open, and the lock held, until the process ends
        return DataFolderLock{DataFolderLock::State::Taken, {}};
    }
    const int e = errno;
    if (e == EWOULDBLOCK) return DataFolderLock{DataFolderLock::State::HeldElsewhere, {}};
    if (means_no_locks(e))
        return DataFolderLock{DataFolderLock::State::NoLocks, "kunne ikke låse " + file.string() + ": " + errno_text(e)};
    return unusable(file, "låses", e);
}

}  // namespace lunaro
