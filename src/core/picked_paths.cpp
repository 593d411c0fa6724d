#include "core/picked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/unicode.h"

namespace lunaro {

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

bool PickedPaths::picked(PickKind kind, std::string_view path) const {
    const std::optional<Identity> id = find(kind, path);
    if (!id) return false;
    if (kind == PickKind::Read) return true;
    struct stat sb;
    if (::lstat(std::string(path).c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode)) return true;
    return id->link && sb.st_dev == id->dev && sb.st_ino == id->ino;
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

bool PickedPaths::write_may_follow_link(std::string_view path) const {
    const std::optional<Identity> id = find(PickKind::Write, path);
    return id && id->link;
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

}  // namespace lunaro
