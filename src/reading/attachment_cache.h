// The attachment cache's table and folder kept consistent and under its size limit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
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

// The files an earlier version cached for this store directly in `shared_dir` are deleted, each
// only while it still has the size its row recorded (a file of another size is some other
// store's by now). The rows themselves go with the next eviction, as rows outside the cache
// folder, so such an attachment is at worst fetched again.
Status remove_earlier_cache_files(Db& db, const std::filesystem::path& shared_dir);

// Whether the file at `path` (links followed) is a regular file of `bytes` bytes whose content has
// the SHA-256 `sha256` (hexadecimal); an empty `sha256` never matches.
bool cached_file_matches(const std::filesystem::path& path, int64_t bytes, const std::string& sha256);

// Whether `file` lies directly in `cache_dir` (its parent equals the folder, component by component).
bool is_in_cache_dir(const std::filesystem::path& file, const std::filesystem::path& cache_dir);

// Creates `cache_dir`, drops rows without a usable file in it, deletes files no row names, then
// evicts the least recently used entries while the recorded total exceeds the limit, never `keep`.
Status evict_attachment_cache(Db& db, const std::filesystem::path& cache_dir, std::optional<int64_t> keep);

}  // namespace lunaro
