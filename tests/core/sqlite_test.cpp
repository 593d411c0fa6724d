/*
 * Exercises the thin SQLite wrapper on in-memory databases: transactions that undo themselves,
 * getters that check types, parameter binding, placeholder lists and memory accounting. Every
 * database lives only as long as its connection, so each test starts empty.
 */
#include "core/sqlite.h"

#include <gtest/gtest.h>

using namespace lunaro;

namespace {

Db memory_db() {
    auto db = Db::open(":memory:");
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
}

// Needs a table named t in the given database, which the calling test creates first.
int64_t count_rows(Db& db) {
    auto st = Stmt::prepare(db, "SELECT COUNT(*) FROM t");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(*st->step());
    return *st->get_i64(0);
}

}  // namespace

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
    Db db = memory_db();
    ASSERT_TRUE(db.exec("CREATE TABLE t (x INTEGER)").ok());
    {
        auto tx = Transaction::begin(db);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").ok());
    }
    // The transaction object left its block without a commit, and its destructor undid the insert.
    EXPECT_EQ(count_rows(db), 0);
    // The connection is usable again: a new transaction can begin and commit.
    {
        auto tx = Transaction::begin(db, true);
        ASSERT_TRUE(tx.ok());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").ok());
        ASSERT_TRUE(tx->commit().ok());
    }
    EXPECT_EQ(count_rows(db), 1);
}

TEST(Sqlite, TypedGettersNameTheColumn) {
    Db db = memory_db();
    auto st = Stmt::prepare(db, "SELECT 'abc' AS name, NULL AS gone, 7 AS n");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    // SQLite itself would convert 'abc' to 0; the getter reports a type error instead, naming the
    // column by its alias.
    auto bad = st->get_i64(0);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind, ErrorKind::Sqlite);
    EXPECT_NE(bad.error().text.find("name"), std::string::npos);
    EXPECT_FALSE(st->get_text(1).ok());
    // NULL is an error for the plain getter but an empty value for the optional one.
    auto opt = st->get_opt_text(1);
    ASSERT_TRUE(opt.ok());
    EXPECT_FALSE(opt->has_value());
    EXPECT_EQ(*st->get_i64(2), 7);
}

TEST(Sqlite, BindAllBindsInOrder) {
    Db db = memory_db();
    auto st = Stmt::prepare(db, "SELECT ?1 || ?2, ?3");
    ASSERT_TRUE(st.ok());
    // Parameters count from 1 and result columns from 0; swapped arguments would give "ba".
    ASSERT_TRUE(st->bind_all(std::string("a"), "b", int64_t{5}).ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(*st->get_text(0), "ab");
    EXPECT_EQ(*st->get_i64(1), 5);
}

TEST(Sqlite, Placeholders) {
    EXPECT_EQ(sql_placeholders(1), "?");
    EXPECT_EQ(sql_placeholders(3), "?,?,?");
}

TEST(Sqlite, ConnectionsAllocateWithoutSQLitesGlobalMemoryStatistics) {
    // Counted statistics would take one process-wide mutex for every allocation of every
    // connection; they stay at zero however much the connections allocate.
    Db db = memory_db();
    // Stores 2000 texts of 500 characters, about a megabyte, still held in memory when the
    // counters are read.
    ASSERT_TRUE(db.exec("CREATE TABLE t (x TEXT); WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 2000)"
                        " INSERT INTO t SELECT printf('%0500d', n) FROM c")
                    .ok());
    EXPECT_EQ(count_rows(db), 2000);
    EXPECT_EQ(sqlite3_memory_used(), 0);
    // The argument 0 reads the peak without resetting it.
    EXPECT_EQ(sqlite3_memory_highwater(0), 0);
}
