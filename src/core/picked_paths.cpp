#include "core/picked_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <tuple>

#include "base/unicode.h"
#include "base/unique_fd.h"

namespace lunaro {

namespace {

// An absolute path's folder ("/" for a name at the root) and its last component.
std::pair<std::string, std::string> split_destination(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(path)};
    return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::string temporary_name() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ".lunaro-kopi-" + std::to_string(::getpid()) + "-" + std::to_string(ns < 0 ? 0 : ns) + ".tmp";
}

// Where a write through the link at `path` ends: each link in the chain followed (a relative one
// from its own folder) to the first name that is no link, or none yet; its folder as a real path.
// Empty when the chain cannot be followed.
std::pair<std::string, std::string> end_of_links(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat sb;
        if (::lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) {
            auto [folder, name] = split_destination(path);
            char real[PATH_MAX];
            if (folder.empty() || !::realpath(folder.c_str(), real)) return {folder, name};
            return {real, name};
        }
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
        std::string target(buf, static_cast<std::size_t>(n));
        path = target.front() == '/' ? target : split_destination(path).first + "/" + target;
    }
    return {};
}

}  // namespace

void PickedPaths::remember(PickKind kind, std::string path) {
    if (path.empty() || path.front() != '/') return;
    Identity id;
    struct stat sb;
    if (kind == PickKind::Read ? ::stat(path.c_str(), &sb) == 0 : ::lstat(path.c_str(), &sb) == 0) {
        id.exists = true;
        id.link = S_ISLNK(sb.st_mode);
        id.dev = sb.st_dev;
        id.ino = sb.st_ino;
    }
    if (kind == PickKind::Write && ::stat(split_destination(path).first.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
        id.folder_exists = true;
        id.folder_dev = sb.st_dev;
        id.folder_ino = sb.st_ino;
    }
    if (kind == PickKind::Write && id.link) {
        std::tie(id.target_folder, id.target_name) = end_of_links(path);
        if (!id.target_folder.empty() && ::stat(id.target_folder.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) {
            id.target_folder_exists = true;
            id.target_folder_dev = sb.st_dev;
            id.target_folder_ino = sb.st_ino;
        }
    }
    std::lock_guard<std::mutex> l(m_);
    (kind == PickKind::Read ? read_ : write_)[std::move(path)] = id;
}

std::optional<PickedPaths::Identity> PickedPaths::find(PickKind kind, std::string_view path) const {
    std::lock_guard<std::mutex> l(m_);
    const auto& paths = kind == PickKind::Read ? read_ : write_;
    // Compared exactly as the dialog answered: another spelling of the same file is another path.
    auto it = paths.find(path);
    if (it == paths.end()) return std::nullopt;
    return it->second;
}

PickedPaths::SaveFolder PickedPaths::open_save_folder(std::string_view path) const {
    SaveFolder out;
    const std::optional<Identity> id = find(PickKind::Write, path);
    if (!id) {
        out.not_picked = true;
        return out;
    }
    out.id = *id;
    auto [folder, name] = split_destination(path);
    out.name = std::move(name);
    // The folder's own name may be a link (a picked path under a linked folder is ordinary):
    // what counts is that the folder reached is the one the path reached when it was picked.
    UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        out.error = errno;
        return out;
    }
    struct stat sb;
    if (::fstat(fd.get(), &sb) != 0 || !id->folder_exists || sb.st_dev != id->folder_dev ||
        sb.st_ino != id->folder_ino) {
        out.not_picked = true;
        return out;
    }
    const bool at_name = !out.name.empty() && ::fstatat(fd.get(), out.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
    if (!id->link) {
        if (at_name && S_ISLNK(sb.st_mode)) out.not_picked = true;  // a link put there since
        else out.fd = fd.release();
        return out;
    }
    // The link picked, still the one at the name (a link's target never changes): what is written
    // is the file it led to then, in the folder it lay in then, never where it leads now.
    if (!at_name || !S_ISLNK(sb.st_mode) || sb.st_dev != id->dev || sb.st_ino != id->ino) {
        out.not_picked = true;
        return out;
    }
    UniqueFd target(::open(id->target_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (target.get() < 0) {
        out.error = errno;
        return out;
    }
    if (::fstat(target.get(), &sb) != 0 || !id->target_folder_exists || sb.st_dev != id->target_folder_dev ||
        sb.st_ino != id->target_folder_ino) {
        out.not_picked = true;
        return out;
    }
    out.name = id->target_name;
    out.fd = target.release();
    return out;
}

bool PickedPaths::picked(PickKind kind, std::string_view path) const {
    if (kind == PickKind::Read) return find(kind, path).has_value();
    const SaveFolder folder = open_save_folder(path);
    if (folder.fd >= 0) ::close(folder.fd);
    // A folder that cannot be opened is the save's own failure, answered as such.
    return !folder.not_picked;
}

OpenedPick PickedPaths::open_picked(std::string_view path) const {
    OpenedPick out;
    const std::optional<Identity> id = find(PickKind::Read, path);
    if (!id) {
        out.not_picked = true;
        return out;
    }
    const int fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        out.error = errno;
        return out;
    }
    struct stat sb;
    if (::fstat(fd, &sb) != 0 || !id->exists || sb.st_dev != id->dev || sb.st_ino != id->ino) {
        ::close(fd);
        out.not_picked = true;
        return out;
    }
    out.fd = fd;
    return out;
}

SaveOutcome PickedPaths::save(std::string_view path, SaveWay way, const std::function<Status(int fd)>& write) const {
    SaveOutcome out;
    SaveFolder opened = open_save_folder(path);
    if (opened.not_picked) {
        out.not_picked = true;
        return out;
    }
    if (opened.fd < 0) {
        out.written = io_error_from_errno(opened.error);
        return out;
    }
    const UniqueFd folder(opened.fd);
    const std::string& name = opened.name;
    if (name.empty() || name == "." || name == "..") {
        out.not_regular = true;
        return out;
    }
    // What stands there is looked at before anything is opened (not even the opening of a device
    // or a FIFO is attempted), and never followed: a link there now is not what was picked.
    struct stat old;
    const bool replaces = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (replaces && S_ISLNK(old.st_mode)) {
        out.not_picked = true;
        return out;
    }
    if (replaces && !S_ISREG(old.st_mode)) {
        out.not_regular = true;
        return out;
    }
    if (!replaces && errno != ENOENT) {
        out.written = io_error_from_errno(errno);
        return out;
    }

    // Made no more open than the old file was, so the new content is never readable by more.
    const bool keep = way == SaveWay::KeepMode && replaces;
    const mode_t mode = keep ? (old.st_mode & 0777) : 0666;
    const std::string tmp = temporary_name();
    UniqueFd fd(::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (fd.get() < 0) {
        out.written = io_error_from_errno(errno);
        return out;
    }
    Status st;
    if (keep) {
        // Owner and group only where this user may give them (as root, or a group it is in).
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) (void)::fchown(fd.get(), static_cast<uid_t>(-1), old.st_gid);
        if (::fchmod(fd.get(), mode) != 0) st = io_error_from_errno(errno);
    }
    if (st.ok()) st = write(fd.get());
    if (st.ok() && ::fdatasync(fd.get()) != 0) st = io_error_from_errno(errno);
    if (::close(fd.release()) != 0 && st.ok()) st = io_error_from_errno(errno);
    if (st.ok() && ::renameat(folder.get(), tmp.c_str(), folder.get(), name.c_str()) != 0) st = io_error_from_errno(errno);
    if (!st.ok()) (void)::unlinkat(folder.get(), tmp.c_str(), 0);
    out.written = std::move(st);
    return out;
}

CommandError unpicked_path_error(PickKind kind, std::string_view path) {
    CommandError e;
    e.cls = ErrorClass::Local;
    if (kind == PickKind::Write) {
        e.detail = "der kan kun gemmes et sted, du har valgt i Lunaros gem-dialog: " + unicode::repair_utf8(path);
        e.action = "Lunaro gemmer kun der, hvor du selv har valgt i gem-dialogen. Gem igen, og vælg stedet i dialogen.";
    } else {
        e.detail = "der kan kun vedhæftes filer, du har valgt i Lunaros dialog: " + unicode::repair_utf8(path) +
                   " — vælg filen igen med Vedhæft";
        e.action = "Lunaro sender kun filer, du selv har valgt med Vedhæft. Vælg filen igen med Vedhæft.";
    }
    return e;
}

CommandError not_a_file_save_error(std::string_view path) {
    CommandError e;
    e.cls = ErrorClass::Local;
    e.detail = "der kan kun gemmes i en almindelig fil, ikke i en mappe, en enhed eller en kanal: " +
               unicode::repair_utf8(path);
    e.action = "Lunaro gemmer kun i almindelige filer. Gem igen, og vælg en fil eller et nyt navn i dialogen.";
    return e;
}

}  // namespace lunaro
