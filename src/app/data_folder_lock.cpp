#include "app/data_folder_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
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

int exclusive_lock(int fd) {
    int rc;
    do rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
}

DataFolderLock outcome(DataFolderLock::State state, std::string reason = {}, std::string advice = {},
                       std::string warning = {}) {
    DataFolderLock out;
    out.state = state;
    out.reason = std::move(reason);
    out.advice = std::move(advice);
    out.warning = std::move(warning);
    return out;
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

// A folder this user cannot write holds no database: said as such, before any file is looked at.
std::optional<DataFolderLock> read_only(const std::filesystem::path& data_dir, const char* real) {
    if (::faccessat(AT_FDCWD, real, W_OK, AT_EACCESS) == 0) return std::nullopt;
    const int e = errno;
    const std::string dir = data_dir.string();
    if (e == EROFS)
        return outcome(DataFolderLock::State::ReadOnly, "datamappen " + dir + " ligger på et skrivebeskyttet filsystem",
                       "Monter det med skriveadgang, og start så Lunaro igen.");
    if (e == EACCES || e == EPERM)
        return outcome(DataFolderLock::State::ReadOnly, "datamappen " + dir + " er skrivebeskyttet for din bruger",
                       "Giv din bruger lov til at skrive i " + dir + ", og start så Lunaro igen.");
    return std::nullopt;
}

}  // namespace

Result<DataFolderLock> lock_data_folder(const std::filesystem::path& data_dir) {
    struct stat sb;
    if (::stat(data_dir.c_str(), &sb) != 0) make_folders_private(data_dir);
    if (::stat(data_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return outcome(DataFolderLock::State::NoFolder);

    // By its real path: one folder reached through a link or not is one lock. Close-on-exec: a
    // program started from here (the web view's processes, the opener's) must not keep the lock
    // once this one has ended.
    char real[PATH_MAX];
    if (!::realpath(data_dir.c_str(), real)) return outcome(DataFolderLock::State::NoFolder);
    UniqueFd folder(::open(real, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int folder_error = folder.get() < 0 ? errno : exclusive_lock(folder.get());
    if (folder_error == EWOULDBLOCK) return outcome(DataFolderLock::State::HeldElsewhere);
    const bool folder_locked = folder_error == 0;
    if (folder_locked) (void)folder.release();  // stays open, and the lock held, until the process ends

    if (auto refused = read_only(data_dir, real)) return *refused;

    const std::filesystem::path file = data_dir / kDataFolderLockName;
    // Read-only is enough for flock, so a lock file left readable by another user still serves.
    // Non-blocking: a FIFO at the name is no wait.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600));
    const int open_error = fd.get() < 0 ? errno : 0;

    if (folder_locked) {
        // The folder's lock decides; the file's only keeps out an earlier version running now.
        auto unused = [&](const std::string& why) {
            return outcome(DataFolderLock::State::Taken, {}, {},
                           "låsefilen " + file.string() + " kunne ikke bruges (" + why +
                               "); et ældre Lunaro, der kun låser den fil, holdes ikke ude");
        };
        if (open_error != 0) return unused(errno_text(open_error));
        if (::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode)) return unused("den er ikke en almindelig fil");
        const int e = exclusive_lock(fd.get());
        if (e == EWOULDBLOCK) return outcome(DataFolderLock::State::HeldElsewhere);
        if (e != 0) return unused(errno_text(e));
        (void)fd.release();
        return outcome(DataFolderLock::State::Taken);
    }

    // The folder itself cannot be locked here: the file decides alone.
    if (open_error != 0) {
        if (open_error == EISDIR || open_error == ELOOP || open_error == ENXIO) {
            const bool is_folder = ::lstat(file.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
            return not_a_file(file, is_folder);
        }
        return unusable(file, "åbnes", open_error);
    }
    if (::fstat(fd.get(), &sb) != 0) return unusable(file, "åbnes", errno);
    if (!S_ISREG(sb.st_mode)) return not_a_file(file, S_ISDIR(sb.st_mode));
    const int e = exclusive_lock(fd.get());
    if (e == 0) {
        (void)fd.release();
        return outcome(DataFolderLock::State::Taken);
    }
    if (e == EWOULDBLOCK) return outcome(DataFolderLock::State::HeldElsewhere);
    if (means_no_locks(e))
        return outcome(DataFolderLock::State::NoLocks, "kunne ikke låse " + file.string() + ": " + errno_text(e));
    return unusable(file, "låses", e);
}

}  // namespace lunaro
