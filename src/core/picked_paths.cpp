#include "core/picked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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
    if (!out.name.empty() && ::fstatat(fd.get(), out.name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(sb.st_mode) && !(id->link && sb.st_dev == id->dev && sb.st_ino == id->ino)) {
        out.not_picked = true;
        return out;
    }
    out.fd = fd.release();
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
    // Only through a link at the end that the user picked; what stands there is looked at before
    // anything is opened, so that not even the opening of a device or a FIFO is attempted.
    const bool follow = opened.id.link;
    struct stat sb;
    if (::fstatat(folder.get(), name.c_str(), &sb, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(sb.st_mode)) {
            out.not_regular = true;
            return out;
        }
    } else if (errno != ENOENT) {
        out.written = io_error_from_errno(errno);
        return out;
    }

    if (way == SaveWay::InPlace) {
        // O_NONBLOCK: a FIFO put there since the look is refused below instead of waiting for a reader.
        UniqueFd fd(::openat(folder.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW), 0666));
        if (fd.get() < 0) {
            const int err = errno;
            if (err == ELOOP && !follow)
                out.not_picked = true;
            else if (err == ENXIO || err == EISDIR || err == EWOULDBLOCK)
                out.not_regular = true;
            else
                out.written = io_error_from_errno(err);
            return out;
        }
        if (::fstat(fd.get(), &sb) != 0) {
            out.written = io_error_from_errno(errno);
            return out;
        }
        if (!S_ISREG(sb.st_mode)) {
            out.not_regular = true;
            return out;
        }
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 || ::ftruncate(fd.get(), 0) != 0) {
            out.written = io_error_from_errno(errno);
            return out;
        }
        out.written = write(fd.get());
        if (::close(fd.release()) != 0 && out.written.ok()) out.written = io_error_from_errno(errno);
        return out;
    }

    const std::string tmp = temporary_name();
    UniqueFd fd(::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
        out.written = io_error_from_errno(errno);
        return out;
    }
    Status st = write(fd.get());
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
