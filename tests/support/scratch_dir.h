// A temporary folder removed with its contents at the end of a test, and small SQL helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/sqlite.h"

namespace lunaro::testing {

class ScratchDir {
public:
    // Under $TMPDIR (or /tmp), or under `base` when given.
    explicit ScratchDir(const std::filesystem::path& base = {});
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Opens `path` with the pragmas and the schema batch applied; fails the current test on error.
Db open_fresh_database(const std::filesystem::path& path);
// Runs `sql` and fails the current test on error.
void exec_or_fail(Db& db, std::string_view sql);
// The integer / text of the first column of the first row; fails the test without a row.
int64_t query_int(Db& db, std::string_view sql);
std::string query_text(Db& db, std::string_view sql);

void write_file(const std::filesystem::path& p, std::string_view content);
std::string read_file(const std::filesystem::path& p);

}  // namespace lunaro::testing
