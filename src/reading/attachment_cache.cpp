#include "reading/attachment_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) return p.parent_path();
    return p;
}

bool is_regular_file_following_links(const std::filesystem::path& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
}

struct PathHash {
    size_t operator()(const std::filesystem::path& p) const { return std::filesystem::hash_value(p); }
};

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

}  // namespace

Result<std::vector<AttachmentCacheRow>> list_cached_attachments(Db& db) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kListRows));
    std::vector<AttachmentCacheRow> rows;
    while (LUNARO_TRY(st.step())) rows.push_back(LUNARO_TRY(map_cache_row(st)));
    return rows;
}

Result<std::optional<AttachmentCacheRow>> lookup_cached_attachment(Db& db, int64_t attachment_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kLookupRow));
    LUNARO_TRY(st.bind(1, attachment_id));
    if (!LUNARO_TRY(st.step())) return std::optional<AttachmentCacheRow>{};
    return std::optional<AttachmentCacheRow>(LUNARO_TRY(map_cache_row(st)));
}

Status delete_cached_attachment_row(Db& db, int64_t attachment_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM attachment_cache WHERE attachment_id = ?1"));
    LUNARO_TRY(st.bind(1, attachment_id));
    return st.run();
}

Status create_cache_dir(const std::filesystem::path& cache_dir) {
    const std::filesystem::path dir = without_trailing_separator(cache_dir);
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return Error::io(ec.value(), ec.message()).context("kunne ikke oprette " + dir.string());
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    int err = errno;
    struct stat sb;
    if (err == EEXIST && ::stat(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) return {};
    return io_error_from_errno(err == EEXIST ? ENOTDIR : err).context("kunne ikke oprette " + dir.string());
}

std::filesystem::path attachment_cache_folder(const std::filesystem::path& shared_dir,
                                              const std::filesystem::path& data_dir) {
    // The real path: one data folder reached through a link, or spelt with a trailing slash,
    // keeps its files.
    std::string data = without_trailing_separator(data_dir.lexically_normal()).string();
    char real[PATH_MAX];
    if (::realpath(data.c_str(), real)) data = real;
    return without_trailing_separator(shared_dir) / sha256_hex(data).substr(0, 16);
}

Status remove_earlier_cache_files(Db& db, const std::filesystem::path& shared_dir) {
    for (const auto& row : LUNARO_TRY(list_cached_attachments(db))) {
        const std::filesystem::path p(row.path);
        struct stat sb;
        if (is_in_cache_dir(p, shared_dir) && ::lstat(p.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) &&
            static_cast<int64_t>(sb.st_size) == row.bytes)
            (void)::unlink(p.c_str());
    }
    return {};
}

bool cached_file_matches(const std::filesystem::path& path, int64_t bytes, const std::string& sha256) {
    if (sha256.empty()) return false;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat sb;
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

bool is_in_cache_dir(const std::filesystem::path& file, const std::filesystem::path& cache_dir) {
    return file.has_filename() && file.parent_path() == without_trailing_separator(cache_dir);
}

Status evict_attachment_cache(Db& db, const std::filesystem::path& cache_dir, std::optional<int64_t> keep) {
    const std::filesystem::path dir = without_trailing_separator(cache_dir);
    LUNARO_TRY(create_cache_dir(dir));

    for (const auto& row : LUNARO_TRY(list_cached_attachments(db))) {
        std::filesystem::path p(row.path);
        if (is_in_cache_dir(p, dir) && is_regular_file_following_links(p)) continue;
        // The file of a row pointing elsewhere is never touched.
        LUNARO_TRY(delete_cached_attachment_row(db, row.attachment_id));
    }

    const auto rows = LUNARO_TRY(list_cached_attachments(db));
    std::unordered_set<std::filesystem::path, PathHash> known;
    for (const auto& row : rows) known.insert(std::filesystem::path(row.path));

    {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return io_error_from_errno(errno).context("kunne ikke læse " + dir.string());
        for (;;) {
            errno = 0;
            struct dirent* ent = ::readdir(d);
            if (!ent) {
                int err = errno;
                ::closedir(d);
                if (err != 0) return io_error_from_errno(err);
                break;
            }
            std::string_view name(ent->d_name);
            if (name == "." || name == "..") continue;
            std::filesystem::path p = dir / std::string(name);
            struct stat sb;
            if (::stat(p.c_str(), &sb) != 0) continue;
            if (S_ISDIR(sb.st_mode)) continue;
            if (known.count(p)) continue;
            // unlink, not std::filesystem::remove: that would also remove an empty folder.
            (void)::unlink(p.c_str());
        }
    }

    int64_t total = 0;
    for (const auto& row : rows) total = saturating_add(total, row.bytes);
    for (const auto& row : rows) {
        if (total <= ATTACHMENT_CACHE_LIMIT) break;
        if (keep && row.attachment_id == *keep) continue;
        std::filesystem::path p(row.path);
        if (is_in_cache_dir(p, dir)) (void)::unlink(p.c_str());
        LUNARO_TRY(delete_cached_attachment_row(db, row.attachment_id));
        total = row.bytes >= total ? 0 : saturating_add(total, row.bytes == INT64_MIN ? INT64_MAX : -row.bytes);
    }
    return {};
}

}  // namespace lunaro
