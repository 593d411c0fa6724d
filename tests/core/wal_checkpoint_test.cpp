// The write-ahead log's checkpoint: at the commit that fills it, as SQLite's own, unless a
// deferral lives; then the commit leaves the database file alone and the holder's own
// connection copies the log into it, with the same rows to read either way.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/store/schema.h"
#include "core/wal_checkpoint.h"
#include "support/scratch_dir.h"

namespace lunaro {
namespace {

namespace fs = std::filesystem;

// Writes `rows` rows of about one page each in one transaction.
void write_pages(Db& db, int first, int rows) {
    ASSERT_TRUE(db.exec("BEGIN").ok());
    auto st = Stmt::prepare(db, "INSERT INTO t (n, data) VALUES (?1, ?2)");
    ASSERT_TRUE(st.ok());
    for (int i = first; i < first + rows; ++i) {
        ASSERT_TRUE(st->reset().ok());
        ASSERT_TRUE(st->bind_all(static_cast<int64_t>(i), std::string(3000, static_cast<char>('a' + i % 26))).ok());
        ASSERT_TRUE(st->run().ok());
    }
    st = Stmt();
    ASSERT_TRUE(db.exec("COMMIT").ok());
}

int64_t count_rows(Db& db) {
    auto st = Stmt::prepare(db, "SELECT COUNT(*) FROM t WHERE length(data) = 3000");
    EXPECT_TRUE(st.ok());
    if (!st.ok() || !st->step().ok()) return -1;
    auto n = st->get_i64(0);
    return n.ok() ? *n : -1;
}

TEST(WalCheckpoint, ACommitThatFillsTheLogCheckpointsItUnlessDeferredThenTheHolderDoes) {
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "store.db";
    auto opened = Db::open(file.string());
    ASSERT_TRUE(opened.ok());
    Db db = std::move(*opened);
    ASSERT_TRUE(apply_pragmas(db).ok());
    ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, data BLOB)").ok());

    // Not deferred: the commit copies the log into the database file.
    const auto size0 = fs::file_size(file);
    write_pages(db, 0, 1500);
    const auto size1 = fs::file_size(file);
    EXPECT_GT(size1, size0 + 1000u * 4096u);
    EXPECT_FALSE(wal_checkpoint_due());

    // Deferred: the commit leaves the database file as it was, the log holds the new rows.
    {
        WalCheckpointDeferral deferral;
        write_pages(db, 1500, 1500);
        EXPECT_EQ(fs::file_size(file), size1);
        EXPECT_TRUE(wal_checkpoint_due());
        EXPECT_EQ(count_rows(db), 3000);

        WalCheckpointer own(file.string());
        ASSERT_TRUE(own.ready());
        ASSERT_TRUE(own.checkpoint_if_due().ok());
        EXPECT_GT(fs::file_size(file), size1 + 1000u * 4096u);
        EXPECT_FALSE(wal_checkpoint_due());
    }
    EXPECT_EQ(count_rows(db), 3000);
    // Read through a connection of its own, from the database file alone.
    ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
    auto other = Db::open(file.string());
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(count_rows(*other), 3000);
}

TEST(WalCheckpoint, WithoutADatabaseFileThereIsNoCheckpointerToDeferTo) {
    WalCheckpointer none("");
    EXPECT_FALSE(none.ready());
    EXPECT_TRUE(none.checkpoint_if_due().ok());
}

}  // namespace
}  // namespace lunaro
