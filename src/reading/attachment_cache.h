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

// Whether `file` lies directly in `cache_dir` (its parent equals the folder, component by component).
bool is_in_cache_dir(const std::filesystem::path& file, const std::filesystem::path& cache_dir);

// Creates `cache_dir`, drops rows without a usable file in it, deletes files no row names, then
// evicts the least recently used entries while the recorded total exceeds the limit, never `keep`.
Status evict_attachment_cache(Db& db, const std::filesystem::path& cache_dir, std::optional<int64_t> keep);

}  // namespace lunaro
