#include "reading/attachment_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;
using lunaro::testing::read_file;
using lunaro::testing::write_file;
namespace fs = std::filesystem;

namespace {

class AttachmentCache : public ::testing::Test {
protected:
    void SetUp() override {
        db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        lunaro::testing::exec_or_fail(db,
            "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', 'imap.x.dk', 993);"
            "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');"
            "INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1);");
        cache = dir.path() / "cache" / "attachments";
    }

    // A cache entry; the file is written unless `write` is false.
    fs::path entry(int64_t id, int64_t bytes, int64_t accessed_at, bool write = true, fs::path path = {}) {
        if (path.empty()) path = cache / ("vedhaeftning-" + std::to_string(id) + ".bin");
        if (write) {
            fs::create_directories(path.parent_path());
            write_file(path, "x");
        }
        auto st = Stmt::prepare(db, "INSERT INTO attachments (id, message_id, path, filename) VALUES (?1, 1, '2', 'f')");
        EXPECT_TRUE(st->bind_all(id).ok());
        EXPECT_TRUE(st->run().ok());
        auto ins = Stmt::prepare(db,
            "INSERT INTO attachment_cache (attachment_id, path, bytes, accessed_at) VALUES (?1, ?2, ?3, ?4)");
        EXPECT_TRUE(ins->bind_all(id, path.string(), bytes, accessed_at).ok());
        EXPECT_TRUE(ins->run().ok());
        return path;
    }

    std::vector<int64_t> remaining() {
        auto rows = list_cached_attachments(db);
        EXPECT_TRUE(rows.ok());
        std::vector<int64_t> ids;
        for (const auto& r : *rows) ids.push_back(r.attachment_id);
        return ids;
    }

    // As start-up and every write find it: the folder opened (made when missing), then evicted.
    Status evict(std::optional<int64_t> keep = std::nullopt) {
        auto opened = LUNARO_TRY(open_attachment_cache_folder(cache));
        if (!opened.folder) return Error::message("no folder at the cache folder's name");
        return evict_attachment_cache(db, *opened.folder, keep);
    }

    ScratchDir dir;
    Db db;
    fs::path cache;
};

TEST_F(AttachmentCache, EmptyTableAndMissingFolder) {
    ASSERT_TRUE(evict().ok());
    EXPECT_TRUE(fs::is_directory(cache));
    EXPECT_TRUE(fs::is_empty(cache));
}

TEST_F(AttachmentCache, RowsWithoutAUsableFileAreDroppedAndOutsideFilesKept) {
    entry(1, 10, 1);                                  // fine
    auto gone = entry(2, 10, 2);                      // deleted by hand
    fs::remove(gone);
    auto outside = entry(3, 10, 3, true, dir.path() / "elsewhere.bin");
    auto sub = entry(4, 10, 4, true, cache / "sub" / "f.bin");
    fs::create_directories(cache / "dir.bin");        // a directory named by a row
    entry(5, 10, 5, false, cache / "dir.bin");
    ASSERT_TRUE(evict().ok());
    EXPECT_EQ(remaining(), std::vector<int64_t>{1});
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(sub));  // a subfolder and its contents stay
    EXPECT_TRUE(fs::is_directory(cache / "dir.bin"));
}

// Only regular files of the names the program gives (a cache file, a temporary file of a failed
// write) are deleted when no row names them; a stranger file, a link (even one of such a name)
// and a folder stay, and so does what a link points at.
TEST_F(AttachmentCache, FilesWithoutARowAreDeletedWhenTheProgramNamedThem) {
    auto kept = entry(1, 10, 1);
    fs::create_directories(cache);
    write_file(cache / "vedhaeftning-99.pdf", "old");
    write_file(cache / ".vedhaeftning-7-1700000000123456789.tmp", "partial");
    write_file(cache / "stranger.txt", "?");
    write_file(cache / "vedhaeftning-x.bin", "?");
    write_file(dir.path() / "target.txt", "linked");
    fs::create_symlink(dir.path() / "target.txt", cache / "link.txt");
    fs::create_symlink(dir.path() / "target.txt", cache / "vedhaeftning-98.bin");
    fs::create_directories(cache / "vedhaeftning-97.bin");
    ASSERT_TRUE(evict().ok());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(cache)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link.txt", "stranger.txt", kept.filename().string(), "vedhaeftning-97.bin",
                                               "vedhaeftning-98.bin", "vedhaeftning-x.bin"}));
    EXPECT_EQ(read_file(dir.path() / "target.txt"), "linked");
}

TEST(AttachmentFileNames, OnlyTheProgramsOwn) {
    for (const char* name : {"vedhaeftning-1.bin", "vedhaeftning-12.png", "vedhaeftning-99.pdf",
                             ".vedhaeftning-7-1700000000123456789.tmp", ".vedhaeftning-1-0.tmp"})
        EXPECT_TRUE(is_attachment_file_name(name)) << name;
    for (const char* name : {"", "vedhaeftning-.bin", "vedhaeftning-1", "vedhaeftning-1.", "vedhaeftning-1.BIN",
                             "vedhaeftning-1.b/in", "vedhaeftning-a.bin", "Vedhaeftning-1.bin", "x-vedhaeftning-1.bin",
                             ".vedhaeftning-7.tmp", ".vedhaeftning--1.tmp", ".vedhaeftning-7-.tmp", ".vedhaeftning-7-1.tmpx",
                             "dokument.pdf", ".vedhaeftning-.tmp"})
        EXPECT_FALSE(is_attachment_file_name(name)) << name;
}

// The cache folder is opened without following a link: a link or a file at its name is answered
// as such, and nothing is made, changed or deleted there or behind it.
TEST_F(AttachmentCache, ALinkOrAFileAtTheFoldersNameIsNeverFollowed) {
    const fs::path documents = dir.path() / "dokumenter";
    fs::create_directories(documents);
    write_file(documents / "vedhaeftning-5.bin", "brugerens");
    fs::create_directories(cache.parent_path());
    fs::create_symlink(documents, cache);
    auto link = open_attachment_cache_folder(cache);
    ASSERT_TRUE(link.ok()) << link.error().text;
    EXPECT_EQ(link->use, CacheFolderUse::Link);
    EXPECT_EQ(link->folder, nullptr);
    fs::remove(cache);
    write_file(cache, "en fil");
    auto file = open_attachment_cache_folder(cache);
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_EQ(file->use, CacheFolderUse::NotAFolder);
    EXPECT_EQ(read_file(cache), "en fil");
    EXPECT_EQ(read_file(documents / "vedhaeftning-5.bin"), "brugerens");
}


TEST_F(AttachmentCache, SizeLimitEvictsOldestFirstAndStopsWithinTheLimit) {
    // Recorded total exactly at the limit: nothing goes.
    entry(1, ATTACHMENT_CACHE_LIMIT - 100, 50);
    entry(2, 60, 10);
    entry(3, 40, 10);
    ASSERT_TRUE(evict().ok());
    EXPECT_EQ(remaining(), (std::vector<int64_t>{2, 3, 1}));
    // One byte more: the oldest (lowest time, then lowest id) goes first, and only it.
    entry(4, 1, 60);
    ASSERT_TRUE(evict().ok());
    EXPECT_EQ(remaining(), (std::vector<int64_t>{3, 1, 4}));
    EXPECT_FALSE(fs::exists(cache / "vedhaeftning-2.bin"));
}

TEST_F(AttachmentCache, KeptEntrySurvivesEvenAlone) {
    auto big = entry(1, ATTACHMENT_CACHE_LIMIT + 5, 1);
    entry(2, 10, 2);
    entry(3, 10, 3);
    ASSERT_TRUE(evict(1).ok());
    EXPECT_EQ(remaining(), std::vector<int64_t>{1});
    EXPECT_TRUE(fs::exists(big));
    // At start-up (no entry to keep) an entry above the limit is evicted.
    ASSERT_TRUE(evict().ok());
    EXPECT_TRUE(remaining().empty());
    EXPECT_FALSE(fs::exists(big));
}

TEST_F(AttachmentCache, FolderThatCannotBeCreatedIsAnError) {
    write_file(dir.path() / "cache", "a file where the folder should be");
    auto st = evict();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text, "kunne ikke oprette " + cache.string());
}

TEST(CacheFolderMembership, ComparesThePathsComponentwise) {
    EXPECT_TRUE(is_in_cache_dir("/c/attachments/f", "/c/attachments"));
    EXPECT_TRUE(is_in_cache_dir("/c/attachments/f", "/c/attachments/"));
    EXPECT_TRUE(is_in_cache_dir("/c//attachments/f", "/c/attachments"));
    EXPECT_FALSE(is_in_cache_dir("/c/attachments/sub/f", "/c/attachments"));
    EXPECT_FALSE(is_in_cache_dir("/c/attachments/../attachments/f", "/c/attachments"));
    EXPECT_FALSE(is_in_cache_dir("/c/Attachments/f", "/c/attachments"));
    EXPECT_FALSE(is_in_cache_dir("/c/attachments/", "/c/attachments"));
}

}  // namespace
