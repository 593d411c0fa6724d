// The attachment cache's table and folder kept consistent and under its size limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/attachment_folder.h"
#include "core/sqlite.h"

namespace lunaro {

// Compared with the sum of the recorded sizes, not with what lies on disk.
inline constexpr int64_t ATTACHMENT_CACHE_LIMIT = 262'144'000;

struct AttachmentCacheRow {
    int64_t attachment_id = 0;
    std::string path;
    int64_t bytes = 0;
    std::string mime;
    bool previewable = false;
    int64_t accessed_at = 0;  // Unix milliseconds
    std::string sha256;       // of the file's content as written, hexadecimal; '' for a row of an earlier version

    bool operator==(const AttachmentCacheRow&) const = default;
};

// Oldest access first, then the lower attachment id.
Result<std::vector<AttachmentCacheRow>> list_cached_attachments(Db& db);
Result<std::optional<AttachmentCacheRow>> lookup_cached_attachment(Db& db, int64_t attachment_id);
// Deleting nothing is success.
Status delete_cached_attachment_row(Db& db, int64_t attachment_id);

// Creates the folder (mode 0700: it holds the user's mail) with any missing parents; an existing
// folder is left as it is. Error: "kunne ikke oprette " + folder, over the system's error.
Status create_cache_dir(const std::filesystem::path& cache_dir);

// The attachment cache folder of one data folder: a folder of its own in `shared_dir` (the folder
// "attachments" of the cache folder), named from the data folder's real path, so that programs on
// data folders that share one cache folder never serve or evict each other's files.
std::filesystem::path attachment_cache_folder(const std::filesystem::path& shared_dir,
                                              const std::filesystem::path& data_dir);

// What stands at the cache folder's name.
enum class CacheFolderUse { Cache, Link, NotAFolder };
struct OpenedCacheFolder {
    CacheFolderUse use = CacheFolderUse::Cache;
    std::shared_ptr<AttachmentFolder> folder;  // only for Cache
};
// Opens the attachment cache folder without following a link, making it (0700, with missing
// parents) where nothing is there. A link or something other than a folder at its name is
// answered as such and left untouched. Error: "kunne ikke oprette " (a parent that is no folder,
// a folder that cannot be made) or "kunne ikke åbne " + folder, over the system's error.
Result<OpenedCacheFolder> open_attachment_cache_folder(const std::filesystem::path& cache_dir);

// The user's notice for a cache folder that cannot be used (Link or NotAFolder).
std::string unusable_cache_folder_notice(CacheFolderUse use, const std::filesystem::path& cache_dir);

// A private folder (0700, a fresh name in $XDG_RUNTIME_DIR, else in the system's temporary
// folder) for the attachments of this run alone, where the cache folder cannot be used; it caches
// nothing and carries `notice`. Error: "kunne ikke oprette en mappe til vedhæftninger".
Result<std::shared_ptr<AttachmentFolder>> make_run_attachment_folder(std::string notice);
// Deletes such a folder's files and the folder (at the end of the run).
void remove_run_attachment_folder(const AttachmentFolder& folder);

// A cache folder removed while the program runs (a cache cleaner) is made again and reopened,
// so that the next file lands in the folder the page is served from. The caller holds the
// database lock. A run folder is never made again: its error names the attachment folder.
Status reopen_if_removed(AttachmentFolder& folder);

// Whether `name` is one this program gives the files of an attachment folder:
// "vedhaeftning-<id>.<extension>", or ".vedhaeftning-<id>-<time>.tmp" while one is written.
// Housekeeping deletes nothing else.
bool is_attachment_file_name(std::string_view name);

// The files an earlier version cached for this store directly in `shared_dir` are deleted, each
// only while it still has the size its row recorded (a file of another size is some other
// store's by now). The rows themselves go with the next eviction, as rows outside the cache
// folder, so such an attachment is at worst fetched again.
Status remove_earlier_cache_files(Db& db, const std::filesystem::path& shared_dir);

// Whether the file `path` names in `folder` (directly in it, not a link) is a regular file of
// `bytes` bytes whose content has the SHA-256 `sha256` (hexadecimal); an empty `sha256` never
// matches.
bool cached_file_matches(const AttachmentFolder& folder, const std::filesystem::path& path, int64_t bytes,
                         const std::string& sha256);

// Whether `file` lies directly in `cache_dir` (its parent equals the folder, component by component).
bool is_in_cache_dir(const std::filesystem::path& file, const std::filesystem::path& cache_dir);

// Through the folder's descriptor: drops rows without a regular file in it, deletes the files of
// the program's own names that no row names, then evicts the least recently used entries while
// the recorded total exceeds the limit, never `keep`. A folder that caches nothing is left alone.
Status evict_attachment_cache(Db& db, const AttachmentFolder& folder, std::optional<int64_t> keep);

}  // namespace lunaro
