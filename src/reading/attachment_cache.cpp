/*
 * Stores attachments as files in one folder with a database row for each, and brings files and
 * rows back into agreement. Opening the folder gives a descriptor, and most later checks and
 * deletions go through it, so they stay with that folder even if its path comes to name something
 * else. If the path is a link or not a folder, a folder for the current run can be made instead,
 * which eviction leaves alone and which is removed separately. A stored file counts as usable only
 * when its size and SHA-256 match, and eviction removes the least recently accessed files first.
 */
#include "reading/attachment_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <unordered_set>

#include "base/unique_fd.h"
#include "platform/digest.h"

namespace lunaro {
namespace {

// Both read the columns of map_cache_row, in its order.
constexpr char kListRows[] =
    "SELECT attachment_id, path, bytes, mime, previewable, accessed_at, sha256"
    " FROM attachment_cache ORDER BY accessed_at, attachment_id";
constexpr char kLookupRow[] =
    "SELECT attachment_id, path, bytes, mime, previewable, accessed_at, sha256"
    " FROM attachment_cache WHERE attachment_id = ?1";

// The column numbers follow the SELECT lists above, so a column added or moved there must be
// changed here too. The first column that cannot be read ends the mapping with its error.
Result<AttachmentCacheRow> map_cache_row(const Stmt& st) {
    AttachmentCacheRow r;
    r.attachment_id = LUNARO_TRY(st.get_i64(0));
    r.path = LUNARO_TRY(st.get_text(1));
    r.bytes = LUNARO_TRY(st.get_i64(2));
    r.mime = LUNARO_TRY(st.get_text(3));
    r.previewable = LUNARO_TRY(st.get_i64(4)) != 0;
    r.accessed_at = LUNARO_TRY(st.get_i64(5));
    r.sha256 = LUNARO_TRY(st.get_text(6));
    return r;
}

// The folder without a trailing separator, so that "a/b/" and "a/b" compare equal.
std::filesystem::path without_trailing_separator(const std::filesystem::path& p) {
    // A path ending in a separator has an empty file name, and its parent is the same path without
    // the separator: "a/b/" becomes "a/b". The root stays as it is.
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
    return p;
}

// A sum can only overflow when both numbers have the same sign, so the sign of b tells which end
// to stop at: INT64_MAX + 1 stays INT64_MAX.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

// Least recently accessed first, ties by id; evict_attachment_cache depends on this order.
Result<std::vector<AttachmentCacheRow>> list_cached_attachments(Db& db) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kListRows));
    std::vector<AttachmentCacheRow> rows;
    while (LUNARO_TRY(st.step())) rows.push_back(LUNARO_TRY(map_cache_row(st)));
    return rows;
}

Result<std::optional<AttachmentCacheRow>> lookup_cached_attachment(Db& db, int64_t attachment_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kLookupRow));
    LUNARO_TRY(st.bind(1, attachment_id));
    // No such row is a success with an empty optional, distinct from a database error.
    if (!LUNARO_TRY(st.step())) return std::optional<AttachmentCacheRow>{};
    return std::optional<AttachmentCacheRow>(LUNARO_TRY(map_cache_row(st)));
}

// Removes the row only; the file is the caller's concern.
Status delete_cached_attachment_row(Db& db, int64_t attachment_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM attachment_cache WHERE attachment_id = ?1"));
    LUNARO_TRY(st.bind(1, attachment_id));
    return st.run();
}

// Only the last folder is made with mode 0700; missing parents get the default mode. A folder that
// exists already keeps its mode.
Status create_cache_dir(const std::filesystem::path& cache_dir) {
    const std::filesystem::path dir = without_trailing_separator(cache_dir);
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Error::io(ec.value(), ec.message()).context("kunne ikke oprette " + dir.string());
    // Tries to create first and looks afterwards, so another process making the same folder in
    // between does no harm.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    int err = errno;
    struct stat sb;
    // stat follows links, so a link to a folder is accepted here, unlike in
    // open_attachment_cache_folder.
    if (err == EEXIST && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
    // EEXIST would be misleading when something other than a folder holds the name, so it is
    // reported as ENOTDIR.
    return io_error_from_errno(err == EEXIST ? ENOTDIR : err).context("kunne ikke oprette " + dir.string());
}

// The last part of the path depends on data_dir alone, so runs with the same data directory find
// the same folder below shared_dir.
std::filesystem::path attachment_cache_folder(const std::filesystem::path& shared_dir,
                                              const std::filesystem::path& data_dir) {
    return without_trailing_separator(shared_dir) / folder_digest(data_dir);
}

// A link or a non-folder at the path is not an error but a result with a null folder, so use must
// be checked before folder is used. A missing folder is created with mode 0700.
Result<OpenedCacheFolder> open_attachment_cache_folder(const std::filesystem::path& cache_dir) {
    // Needed for O_NOFOLLOW as well: with a trailing separator the system would resolve a link in
    // the last component. Links in the parents are followed either way.
    const std::filesystem::path dir = without_trailing_separator(cache_dir);
    auto open_it = [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
    int fd = open_it();
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        if (ec) return Error::io(ec.value(), ec.message()).context("kunne ikke oprette " + dir.string());
        // EEXIST means someone else made it since the first try; the second open then judges what
        // is there.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return io_error_from_errno(errno).context("kunne ikke oprette " + dir.string());
        fd = open_it();
    }
    if (fd < 0) {
        // Kept for the error below, since lstat may change errno.
        const int err = errno;
        struct stat sb;
        if (::lstat(dir.c_str(), &sb) == 0) {
            if (S_ISLNK(sb.st_mode)) return OpenedCacheFolder{CacheFolderUse::Link, nullptr};
            if (!S_ISDIR(sb.st_mode)) return OpenedCacheFolder{CacheFolderUse::NotAFolder, nullptr};
        }
        // ENOTDIR here: a parent is no folder, so the folder cannot be made.
        return io_error_from_errno(err).context((err == ENOTDIR ? "kunne ikke oprette " : "kunne ikke åbne ") + dir.string());
    }
    auto folder = std::make_shared<AttachmentFolder>();
    folder->path = dir;
    folder->fd = UniqueFd(fd);
    return OpenedCacheFolder{CacheFolderUse::Cache, std::move(folder)};
}

// Meant for Link and NotAFolder only: whatever is not Link gets the text about something that is
// not a folder.
std::string unusable_cache_folder_notice(CacheFolderUse use, const std::filesystem::path& cache_dir) {
    const std::string dir = without_trailing_separator(cache_dir).string();
    if (use == CacheFolderUse::Link)
        return "Lunaro mellemlagrer ikke vedhæftninger i denne kørsel: " + dir +
               " er et link, ikke en mappe. Intet af det, linket peger på, bliver rørt, og hver vedhæftning hentes fra "
               "serveren, hver gang du åbner eller gemmer den. Fjern linket, og start Lunaro igen.";
    return "Lunaro mellemlagrer ikke vedhæftninger i denne kørsel: " + dir +
           " er ikke en mappe. Det, der ligger der, bliver ikke rørt, og hver vedhæftning hentes fra serveren, hver gang "
           "du åbner eller gemmer den. Flyt det væk, og start Lunaro igen.";
}

// Tries XDG_RUNTIME_DIR first, if it is set to an absolute path, and then the temporary directory.
// If neither works, the error is that of the last one tried.
Result<std::shared_ptr<AttachmentFolder>> make_run_attachment_folder(std::string notice) {
    std::vector<std::filesystem::path> bases;
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && std::filesystem::path(run).is_absolute())
        bases.emplace_back(run);
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    bases.push_back(ec ? std::filesystem::path("/tmp") : tmp);
    int err = 0;
    for (const auto& base : bases) {
        // mkdtemp writes the chosen name over the X characters in place, so from then on the
        // string holds the real path.
        std::string name = (base / "lunaro-vedhaeftninger-XXXXXX").string();
        if (!::mkdtemp(name.data())) {  // 0700, a name no one else holds
            err = errno;
            continue;
        }
        const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Saved before rmdir, which takes the new, still empty folder away again.
            err = errno;
            (void)::rmdir(name.c_str());
            continue;
        }
        auto folder = std::make_shared<AttachmentFolder>();
        folder->path = name;
        folder->fd = UniqueFd(fd);
        // Makes eviction skip this folder, lets remove_run_attachment_folder delete it, and stops
        // reopen_if_removed from making it again.
        folder->caches = false;
        // Moving inside the loop is sound because the function returns right after.
        folder->notice = std::move(notice);
        return folder;
    }
    return io_error_from_errno(err).context("kunne ikke oprette en mappe til vedhæftninger");
}

namespace {

bool all_digits(std::string_view s) {
    // Without this an empty number would pass, and "vedhaeftning-.pdf" would count as one of our
    // names.
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Looks at the entry itself, so a link to a regular file does not count.
bool is_regular_file_at(int dir_fd, const std::string& name) {
    struct stat sb;
    return ::fstatat(dir_fd, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(sb.st_mode);
}

// A regular file of the program's own name, and nothing else, is deleted.
void delete_own_file(int dir_fd, const std::string& name) {
    // A failed deletion is ignored. If the row goes but the file stays, the next eviction finds a
    // name without a row and tries again.
    if (is_attachment_file_name(name) && is_regular_file_at(dir_fd, name)) (void)::unlinkat(dir_fd, name.c_str(), 0);
}

// The names in the folder, through its descriptor (a listing of its own, so that the folder's
// descriptor keeps no reading position). Error: "kunne ikke læse " + folder.
Result<std::vector<std::string>> folder_names(const AttachmentFolder& folder) {
    const int fd = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!d) {
        const int err = errno;
        // Only needed when fdopendir failed; once it succeeds the descriptor belongs to d, and
        // closedir closes it.
        if (fd >= 0) ::close(fd);
        return io_error_from_errno(err).context("kunne ikke læse " + folder.path.string());
    }
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart,
        // so it must be cleared before each call.
        errno = 0;
        struct dirent* ent = ::readdir(d);
        if (!ent) {
            const int err = errno;
            ::closedir(d);
            if (err != 0) return io_error_from_errno(err);
            return names;
        }
        std::string_view name(ent->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
}

}  // namespace

// Does nothing for the lasting cache folder. rmdir only removes an empty folder, so one that holds
// anything else stays, with those entries in it.
void remove_run_attachment_folder(const AttachmentFolder& folder) {
    if (folder.caches || folder.fd.get() < 0) return;
    if (auto names = folder_names(folder))
        for (const auto& name : *names) delete_own_file(folder.fd.get(), name);
    (void)::rmdir(folder.path.c_str());
}

Status reopen_if_removed(AttachmentFolder& folder) {
    struct stat sb;
    // A descriptor stays valid after its folder is deleted, but the link count is then 0. A folder
    // that was merely moved still counts as present.
    if (folder.fd.get() >= 0 && ::fstat(folder.fd.get(), &sb) == 0 && sb.st_nlink > 0) return {};
    if (!folder.caches) return io_error_from_errno(ENOENT).context("kunne ikke åbne " + folder.path.string());
    auto opened = LUNARO_TRY(open_attachment_cache_folder(folder.path));
    if (opened.use != CacheFolderUse::Cache)
        return io_error_from_errno(opened.use == CacheFolderUse::Link ? ELOOP : ENOTDIR)
            .context("kunne ikke åbne " + folder.path.string());
    // Only the descriptor is replaced, in the same object, so everyone sharing this folder goes on
    // with the new one.
    folder.fd = std::move(opened.folder->fd);
    return {};
}

// Decides what delete_own_file may remove, so a new file name pattern must be added here or its
// files are never cleaned up. Accepted are "vedhaeftning-12.pdf" and the temporary
// ".vedhaeftning-12-345.tmp".
bool is_attachment_file_name(std::string_view name) {
    constexpr std::string_view final_prefix = "vedhaeftning-", temp_prefix = ".vedhaeftning-", temp_suffix = ".tmp";
    if (name.starts_with(final_prefix)) {
        name.remove_prefix(final_prefix.size());
        // The first dot ends the number, and the extension may hold no other:
        // "vedhaeftning-12.tar.gz" is refused, and so is "vedhaeftning-12.PDF".
        const size_t dot = name.find('.');
        if (dot == std::string_view::npos || !all_digits(name.substr(0, dot))) return false;
        const std::string_view extension = name.substr(dot + 1);
        if (extension.empty()) return false;
        for (char c : extension)
            if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
        return true;
    }
    if (name.starts_with(temp_prefix) && name.ends_with(temp_suffix) && name.size() > temp_prefix.size() + temp_suffix.size()) {
        name = name.substr(temp_prefix.size(), name.size() - temp_prefix.size() - temp_suffix.size());
        // Splits at the first dash, so "12-345" passes, while "12-3-4" fails because "3-4" is not
        // all digits.
        const size_t dash = name.find('-');
        return dash != std::string_view::npos && all_digits(name.substr(0, dash)) && all_digits(name.substr(dash + 1));
    }
    return false;
}

// Deletes the files that rows place directly in shared_dir, but leaves the rows. It must run
// before evict_attachment_cache on another folder, which drops those rows and with them the only
// record of these files.
Status remove_earlier_cache_files(Db& db, const std::filesystem::path& shared_dir) {
    for (const auto& row : LUNARO_TRY(list_cached_attachments(db))) {
        const std::filesystem::path p(row.path);
        struct stat sb;
        // A size differing from the row means the file is no longer the one stored, so it is left
        // alone. A failed unlink is ignored.
        if (is_in_cache_dir(p, shared_dir) && ::lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
            static_cast<int64_t>(sb.st_size) == row.bytes)
            (void)::unlink(p.c_str());
    }
    return {};
}

bool cached_file_matches(const AttachmentFolder& folder, const std::filesystem::path& path, int64_t bytes,
                         const std::string& sha256) {
    // A row without a digest never matches, as its content cannot be checked.
    if (sha256.empty() || !is_in_cache_dir(path, folder.path)) return false;
    // Only the file name is used, looked up below the folder's descriptor. O_NONBLOCK keeps the
    // open from hanging on a FIFO, which the check for a regular file then refuses.
    UniqueFd fd(::openat(folder.fd.get(), path.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat sb;
    // The checks are made on the open descriptor, so they concern the same file that is read
    // below. Comparing the size first avoids hashing a file that cannot match.
    if (fd.get() < 0 || ::fstat(fd.get(), &sb) != 0 || !S_ISREG(sb.st_mode) || static_cast<int64_t>(sb.st_size) != bytes)
        return false;
    Sha256 digest;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        digest.update(std::string_view(buf, static_cast<size_t>(n)));
    }
    return digest.hex() == sha256;
}

// Compares the paths as text, without looking at the disk, and takes only direct children:
// "c/a.pdf" is in "c/", but "c/sub/a.pdf" is not.
bool is_in_cache_dir(const std::filesystem::path& file, const std::filesystem::path& cache_dir) {
    return file.has_filename() && file.parent_path() == without_trailing_separator(cache_dir);
}

// Works in three steps: drop rows without a file, delete files without a row, then remove the
// oldest pairs until the total fits. keep spares one attachment from the last step only, so the
// total can stay above the limit when that one is large.
Status evict_attachment_cache(Db& db, const AttachmentFolder& folder, std::optional<int64_t> keep) {
    if (!folder.caches) return {};
    const std::filesystem::path& dir = folder.path;
    const int fd = folder.fd.get();

    // The list is complete before the loop starts, so deleting rows does not disturb the reading.
    for (const auto& row : LUNARO_TRY(list_cached_attachments(db))) {
        std::filesystem::path p(row.path);
        if (is_in_cache_dir(p, dir) && is_regular_file_at(fd, p.filename().string())) continue;
        // The file of a row pointing elsewhere is never touched.
        LUNARO_TRY(delete_cached_attachment_row(db, row.attachment_id));
    }

    // Every row left names a regular file directly in the folder.
    const auto rows = LUNARO_TRY(list_cached_attachments(db));
    // Temporary names are never in this set, so their files are deleted as well; no file still
    // being written may be in the folder when this runs.
    std::unordered_set<std::string> known;
    for (const auto& row : rows) known.insert(std::filesystem::path(row.path).filename().string());
    for (const auto& name : LUNARO_TRY(folder_names(folder)))
        if (!known.count(name)) delete_own_file(fd, name);

    int64_t total = 0;
    // Saturates, so absurd sizes in the rows cannot wrap the total to a negative number and stop
    // eviction.
    for (const auto& row : rows) total = saturating_add(total, row.bytes);
    for (const auto& row : rows) {
        // With a limit of 100, say, and sizes 40, 30 and 50 from oldest to newest, the total is
        // 120; the 40 goes, 80 is left, and the loop stops.
        if (total <= ATTACHMENT_CACHE_LIMIT) break;
        if (keep && row.attachment_id == *keep) continue;
        // File first, then row: if deleting the row fails, the next call finds a row without a
        // file and drops it.
        delete_own_file(fd, std::filesystem::path(row.path).filename().string());
        LUNARO_TRY(delete_cached_attachment_row(db, row.attachment_id));
        // Never goes below 0. INT64_MIN has no positive counterpart, so INT64_MAX stands in for
        // its negation.
        total = row.bytes >= total ? 0 : saturating_add(total, row.bytes == INT64_MIN ? INT64_MAX : -row.bytes);
    }
    return {};
}

}  // namespace lunaro
