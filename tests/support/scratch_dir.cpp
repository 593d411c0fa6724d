/*
 * Gives tests a temporary folder, file helpers, a database with its schema and SQL one-liners that
 * turn errors into test failures. Helpers that return a value cannot use ASSERT, so they record
 * the failure and return a fallback, and the test goes on.
 */
#include "support/scratch_dir.h"

#include "core/store/schema.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace lunaro::testing {

ScratchDir::ScratchDir(const std::filesystem::path& base) {
    std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path() : base;
    // mkdtemp replaces the X characters in place, so the buffer must be writable and path_ is
    // taken from it afterwards.
    std::string tmpl = (root / "lunaro-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed under " << root;
    path_ = tmpl;
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

void exec_or_fail(Db& db, std::string_view sql) {
    auto st = db.exec(sql);
    // ASSERT leaves only this function; the calling test continues unless it checks for fatal
    // failures.
    ASSERT_TRUE(st.ok()) << st.error().text << "\n" << sql;
}

int64_t query_int(Db& db, std::string_view sql) {
    auto st = Stmt::prepare(db, sql);
    if (!st) {
        ADD_FAILURE() << st.error().text << "\n" << sql;
        return -1;
    }
    // A failed step and an empty result both end here.
    auto row = st->step();
    if (!row || !*row) {
        ADD_FAILURE() << "no row: " << sql;
        return -1;
    }
    auto v = st->get_i64(0);
    if (!v) {
        ADD_FAILURE() << v.error().text << "\n" << sql;
        return -1;
    }
    return *v;
}

std::string query_text(Db& db, std::string_view sql) {
    auto st = Stmt::prepare(db, sql);
    if (!st) {
        ADD_FAILURE() << st.error().text << "\n" << sql;
        return {};
    }
    auto row = st->step();
    if (!row || !*row) {
        ADD_FAILURE() << "no row: " << sql;
        return {};
    }
    auto v = st->get_text(0);
    if (!v) {
        ADD_FAILURE() << v.error().text << "\n" << sql;
        return {};
    }
    return *v;
}

void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << p;
}

// A file that cannot be opened reads as an empty string, without a test failure.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Db open_fresh_database(const std::filesystem::path& path) {
    auto opened = open_database(path);
    if (!opened.ok()) {
        ADD_FAILURE() << "open_database: " << opened.error().text;
        return Db();
    }
    Db db = std::move(opened).value();
    auto st = apply_pragmas(db);
    if (st.ok()) st = create_schema(db);
    if (!st.ok()) ADD_FAILURE() << "schema: " << st.error().text;
    return db;
}

}  // namespace lunaro::testing
