/*
 * Runs application start-up on scratch folders and checks what it leaves behind: the folders, the
 * schema, file modes, moved credentials and the state registered in the handle. The fixture first
 * installs a recording in-memory credential store, because start-up opens credential entries
 * through whichever store is set. Tests about older data run start-up twice: the first run creates
 * the schema, rows are then planted and the connection dropped, and the second run has to deal
 * with them. The last test checks separately how the default folders follow from the environment.
 */
#include "app/lib.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/read_pool.h"
#include "core/store/schema.h"
#include "platform/keyring_entry.h"
#include "platform/keyring.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;
using lunaro::testing::write_file;
namespace fs = std::filesystem;

namespace {

// The in-memory store, remembering every entry opened.
class RecordingStore : public CredentialStore {
public:
    using CredentialStore::open;
    // Notes the pair before forwarding, so an open that fails is recorded too. The
    // using-declaration above keeps the base class's other open overloads visible, which this
    // override would otherwise hide.
    Result<std::unique_ptr<CredentialEntry>> open(const std::string& service, const std::string& user,
                                                  const std::string& data_folder) override {
        opened.emplace_back(service, user);
        return inner->open(service, user, data_folder);
    }
    // Lists the users opened under one service in order, folding only consecutive repeats: opens
    // of a, a, b, a give a, b, a. Opens under the other service are filtered out first, so they do
    // not split a run of repeats.
    std::vector<std::string> users_opened(const std::string& service) const {
        std::vector<std::string> out;
        for (const auto& [s, u] : opened)
            if (s == service && (out.empty() || out.back() != u)) out.push_back(u);
        return out;
    }
    // The tests' own put and get go straight to this store, so planting or reading a secret leaves
    // no trace in the recorded opens.
    std::shared_ptr<CredentialStore> inner = make_memory_credential_store();
    // Pairs of service and user in call order. A test that plants data with an earlier start
    // clears this before the start it wants to observe.
    std::vector<std::pair<std::string, std::string>> opened;
};

class SetupApp : public ::testing::Test {
protected:
    // Each test gets a fresh store, so no credential carries over from the previous one. The two
    // paths are only named here, not created; making the folders is left to start-up.
    void SetUp() override {
        store = std::make_shared<RecordingStore>();
        set_credential_store(store);
        paths = {dir.path() / "share" / LUNARO_APP_ID, dir.path() / "cache" / LUNARO_APP_ID};
    }
    // Plants a secret without recording the open. A failed assertion in here returns from the
    // helper only, not from the calling test.
    void put(const char* service, const std::string& user, const std::string& secret) {
        ASSERT_TRUE((*store->inner->open(service, user))->write(secret).ok());
    }
    std::string get(const char* service, const std::string& user) {
        auto r = (*store->inner->open(service, user))->read();
        return r.ok() ? *r : "<none>";
    }

    ScratchDir dir;
    AppPaths paths;
    std::shared_ptr<RecordingStore> store;
};

TEST_F(SetupApp, FirstStartInEmptyFoldersCreatesEverything) {
    AppHandle app;
    Status st = setup_app(app, paths);
    ASSERT_TRUE(st.ok()) << st.error().text;
    EXPECT_TRUE(fs::is_directory(paths.data_dir));
    EXPECT_TRUE(fs::is_directory(paths.cache_dir / "attachments"));

    ASSERT_TRUE(app.has_state());
    AppState& state = app.state();
    EXPECT_EQ(state.db_path, paths.data_dir / "lunaro.db");
    // The data folder's own folder in the shared one.
    EXPECT_EQ(state.attachments_dir.parent_path(), paths.cache_dir / "attachments");
    EXPECT_TRUE(fs::is_directory(state.attachments_dir));
    EXPECT_FALSE(*state.focus_running.lock());
    EXPECT_TRUE(state.syncing_accounts.lock()->empty());
    {
        auto db = state.db.lock();
        std::set<std::string> names;
        // In LIKE an underscore matches exactly one character, so 'messages_fts_%' needs at least
        // one character after "messages_fts": the full-text index's helper tables are dropped
        // while messages_fts itself stays in the set. The first pattern leaves out SQLite's
        // internal objects.
        auto s = Stmt::prepare(*db, "SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'messages_fts_%'");
        while (*s->step()) names.insert(*s->get_text(0));
        // Compared as a whole set, so an object too many fails as surely as one missing. A table,
        // index or trigger added to the schema has to be added here as well.
        const std::set<std::string> expected = {
            "accounts", "mailboxes", "messages", "thread_links", "attachments", "attachment_cache", "message_ops",
            "given_up_ops",
            "focus_settings", "focus_items", "focus_feedback_outbox", "drafts", "messages_fts",
            "idx_messages_date", "idx_thread_links_thread", "idx_attachments_message", "idx_attachment_cache_accessed",
            "idx_message_ops_batch", "expected_arrivals", "idx_expected_arrivals", "idx_focus_items_state", "idx_drafts_account", "idx_messages_mailbox_date",
            "idx_messages_thread", "idx_messages_subject_key", "idx_messages_mailbox_time",
            "idx_messages_mailbox_thread", "idx_messages_mailbox_unread", "idx_messages_mailbox_newest", "messages_ai", "messages_ad", "messages_au"};
        EXPECT_EQ(names, expected);
        EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM focus_settings WHERE id = 1 AND enabled = 0"), 1);
        EXPECT_EQ(query_int(*db, "SELECT COUNT(*) FROM accounts"), 0);
        // Foreign key enforcement and the busy timeout belong to a connection, not to the database
        // file, so these two must be asked on the connection that start-up itself opened.
        EXPECT_EQ(query_int(*db, "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(query_int(*db, "PRAGMA busy_timeout"), 5000);
    }
    // No accounts: only the focus token's entry is tried, under both services.
    EXPECT_EQ(store->users_opened(LUNARO_APP_ID), std::vector<std::string>{"focus:device"});
    EXPECT_EQ(store->users_opened(LUNARO_LEGACY_APP_ID), std::vector<std::string>{"focus:device"});
}

TEST_F(SetupApp, ReadsGetReadOnlyConnectionsOpenedOnceTheSchemaIsInPlace) {
    AppHandle app;
    ASSERT_TRUE(setup_app(app, paths).ok());
    AppState& state = app.state();
    ASSERT_TRUE(state.read_pool);
    EXPECT_EQ(state.read_pool->size(), kReadConnections);
    auto c = read_connection(state);
    ASSERT_TRUE(c.is_read_only());
    // A read-only connection cannot create the index itself, so finding it here shows that the
    // schema made on the main connection is visible to readers.
    EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_mailbox_newest'"), 1);
    EXPECT_EQ(query_int(*c, "PRAGMA busy_timeout"), 5000);
    EXPECT_EQ(query_int(*c, "SELECT COUNT(*) FROM focus_settings WHERE id = 1"), 1);
    // The refused delete is checked from both sides: the statement fails here, and the main
    // connection still counts the row afterwards.
    EXPECT_FALSE(c->exec("DELETE FROM focus_settings").ok());
    EXPECT_EQ(query_int(*state.db.lock(), "SELECT COUNT(*) FROM focus_settings WHERE id = 1"), 1);
}

// Permission bits with setuid, setgid and sticky, without the file type. A failed stat gives
// 07777, which equals neither 0700 nor 0600, so a missing file cannot pass as private.
mode_t mode_of(const fs::path& p) {
    struct stat sb {};
    return ::stat(p.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 07777;
}

// Every mail lives in the database: no other local user may read it, whatever the umask, and a
// store that an earlier version left open to others is closed at start-up.
TEST_F(SetupApp, TheDataFolderAndTheDatabaseFilesArePrivate) {
    // Under this mask, ordinary creation modes of 0777 and 0666 would end as 0755 and 0644, so the
    // private modes expected below cannot come from the umask. The mask belongs to the whole
    // process and is put back at the end.
    const mode_t old_mask = ::umask(022);
    struct Case {
        const char* name;
        bool existing;
    };
    for (const Case c : {Case{"new store", false}, Case{"store left open by an earlier start", true}}) {
        SCOPED_TRACE(c.name);
        paths.data_dir = dir.path() / (c.existing ? "old" : "new") / LUNARO_APP_ID;
        const fs::path db = paths.data_dir / "lunaro.db";
        if (c.existing) {
            fs::create_directories(paths.data_dir);
            {
                auto open = open_database(db);
                ASSERT_TRUE(open.ok());
                exec_or_fail(*open, "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
            }
            // SQLite normally removes these two files when the last connection closes, which
            // happened at the end of the block above. Empty ones are written so that there is
            // something left open to others for start-up to close.
            write_file(paths.data_dir / "lunaro.db-wal", "");
            write_file(paths.data_dir / "lunaro.db-shm", "");
            for (const fs::path& p : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm")}) ::chmod(p.c_str(), 0644);
            ::chmod(paths.data_dir.c_str(), 0755);
        }
        AppHandle app;
        Status st = setup_app(app, paths);
        ASSERT_TRUE(st.ok()) << st.error().text;
        {
            // A write, so that the WAL and SHM files exist beside the database.
            auto locked = app.state().db.lock();
            // This insert selects no rows because of LIMIT 0. The update after it does the
            // writing, and it sets enabled to its own value, so the setting stays as it was.
            exec_or_fail(*locked, "INSERT INTO drafts (account_id) SELECT id FROM accounts LIMIT 0");
            exec_or_fail(*locked, "UPDATE focus_settings SET enabled = enabled");
        }
        EXPECT_EQ(mode_of(paths.data_dir), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const fs::path p = db.string() + suffix;
            // The handle is still alive here and keeps the connection open; closing it first could
            // remove the WAL and SHM files before their modes are read.
            ASSERT_TRUE(fs::exists(p)) << p;
            EXPECT_EQ(mode_of(p), 0600u) << p;
        }
    }
    ::umask(old_mask);
}

// An earlier version kept every data folder's attachments in the one shared folder: its entries
// are fetched again, and the files of this store's rows go, unless another store's program has
// written over them since (another size).
TEST_F(SetupApp, AttachmentsAnEarlierVersionCachedAreFetchedAgainAndOnlyTheirOwnFilesGo) {
    const fs::path shared = paths.cache_dir / "attachments";
    {
        // The first start only provides the schema for the planted rows. Both cache rows record a
        // size of 3 bytes, and the connection is dropped before the next start.
        AppHandle app;
        ASSERT_TRUE(setup_app(app, paths).ok());
        exec_or_fail(*app.state().db.lock(),
                     "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', 'imap.x.dk', 993);"
                     "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');"
                     "INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1);"
                     "INSERT INTO attachments (id, message_id, path, filename) VALUES (5, 1, '2', 'a'), (7, 1, '3', 'b');"
                     "INSERT INTO attachment_cache (attachment_id, path, bytes, accessed_at) VALUES (5, '" +
                         (shared / "vedhaeftning-5.bin").string() + "', 3, 1), (7, '" + (shared / "vedhaeftning-7.bin").string() +
                         "', 3, 1);");
        *app.state().db.lock() = Db();
    }
    // Three files, three cases: number 5 holds 3 bytes as its row says and is deleted; number 7
    // holds 15 bytes against the recorded 3 and is kept; number 6 also holds 3 bytes but has no
    // row, so it is kept too.
    write_file(shared / "vedhaeftning-5.bin", "abc");
    write_file(shared / "vedhaeftning-7.bin", "et andet lagers");
    write_file(shared / "vedhaeftning-6.bin", "xyz");  // no row of this store's
    AppHandle app;
    ASSERT_TRUE(setup_app(app, paths).ok());
    // Both rows go, also the one whose file stays, so neither attachment is served from the old
    // shared folder.
    EXPECT_EQ(query_int(*app.state().db.lock(), "SELECT COUNT(*) FROM attachment_cache"), 0);
    EXPECT_FALSE(fs::exists(shared / "vedhaeftning-5.bin"));
    EXPECT_TRUE(fs::exists(shared / "vedhaeftning-6.bin"));
    EXPECT_TRUE(fs::exists(shared / "vedhaeftning-7.bin"));
}

TEST_F(SetupApp, BackgroundThreadStartsBeforeTheFocusRunAndBothAfterTheStateIsRegistered) {
    std::vector<std::pair<std::string, bool>> seen;  // what started, and whether the state was there
    // The first callback reports a Status that start-up acts on; the second returns nothing. Both
    // note whether the handle already had its state when they were called.
    StartupStarts starts{
        [&](const AppHandle& a) {
            seen.emplace_back("background", a.has_state());
            return Status();
        },
        [&](const AppHandle& a) { seen.emplace_back("focus", a.has_state()); },
    };
    AppHandle app;
    ASSERT_TRUE(setup_app(app, paths, starts).ok());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"background", true}, {"focus", true}}));

    // A start that stops early starts neither.
    seen.clear();
    // A new handle is needed since the first one already holds a state. Only the cache folder is
    // left empty, so the data folder cannot be what stops this start.
    AppHandle other;
    ASSERT_FALSE(setup_app(other, AppPaths{paths.data_dir, {}}, starts).ok());
    EXPECT_TRUE(seen.empty());
}

TEST_F(SetupApp, ABackgroundThreadThatCannotStartEndsTheProcessWithItsText) {
    // The threadsafe style runs the test program anew for the dying child instead of continuing in
    // a plain fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    StartupStarts starts{
        [](const AppHandle&) { return Status(Error::message("pthread_create: Resource temporarily unavailable")); },
        [](const AppHandle&) { std::fputs("focus run started\n", stderr); },
    };
    // The pattern is anchored at both ends, so standard error must hold this one line and nothing
    // else: neither the thread's own error text nor the output of the focus callback.
    EXPECT_DEATH(
        {
            AppHandle app;
            (void)setup_app(app, paths, starts);
        },
        "^Lunaro: kunne ikke starte baggrundssynkronisering\n$");
}

TEST_F(SetupApp, LegacyCredentialsOfEveryAccountMoveInIdOrder) {
    {
        AppHandle app;
        ASSERT_TRUE(setup_app(app, paths).ok());
        // Account 2 is inserted before account 1, so the order of opens expected below can only
        // come from sorting by id.
        exec_or_fail(*app.state().db.lock(),
                     "INSERT INTO accounts (id, email, host, port, cred_kind) VALUES (2, 'b@x.dk', 'imap.x.dk', 993, 'app_password'),"
                     " (1, 'ms@outlook.com', 'outlook.office365.com', 993, 'oauth2')");
        *app.state().db.lock() = Db();
    }
    put(LUNARO_LEGACY_APP_ID, "b@x.dk", "app-kode");
    put(LUNARO_LEGACY_APP_ID, "oauth2:ms@outlook.com", "refresh");
    put(LUNARO_LEGACY_APP_ID, "focus:device", "enhed");
    put(LUNARO_APP_ID, "focus:device", "nyere");
    // Drops the opens made by the first start, which had no accounts and tried just the focus
    // entry.
    store->opened.clear();

    AppHandle app;
    ASSERT_TRUE(setup_app(app, paths).ok());
    // Both the plain and the "oauth2:" entry are tried for each account, whatever its cred_kind
    // says.
    EXPECT_EQ(store->users_opened(LUNARO_APP_ID),
              (std::vector<std::string>{"ms@outlook.com", "oauth2:ms@outlook.com", "b@x.dk", "oauth2:b@x.dk", "focus:device"}));
    EXPECT_EQ(get(LUNARO_APP_ID, "b@x.dk"), "app-kode");
    EXPECT_EQ(get(LUNARO_APP_ID, "oauth2:ms@outlook.com"), "refresh");
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID, "b@x.dk"), "<none>");
    EXPECT_EQ(get(LUNARO_APP_ID, "focus:device"), "nyere");  // never overwritten
    // When the new service already has an entry, the old one is left where it is rather than
    // deleted.
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID, "focus:device"), "enhed");
}

TEST_F(SetupApp, UnreadableAccountsStillStartAndMoveOnlyTheFocusEntry) {
    {
        AppHandle app;
        ASSERT_TRUE(setup_app(app, paths).ok());
        // A port stored as text cannot be read as an account.
        exec_or_fail(*app.state().db.lock(), "INSERT INTO accounts (email, host, port) VALUES ('c@x.dk', 'imap.x.dk', 'abc')");
        *app.state().db.lock() = Db();
    }
    put(LUNARO_LEGACY_APP_ID, "c@x.dk", "kode");
    put(LUNARO_LEGACY_APP_ID, "focus:device", "enhed");
    AppHandle app;
    ASSERT_TRUE(setup_app(app, paths).ok());
    EXPECT_EQ(get(LUNARO_APP_ID, "focus:device"), "enhed");
    // The unreadable account's secret is not moved, and it is not lost either: it remains under
    // the old service.
    EXPECT_EQ(get(LUNARO_APP_ID, "c@x.dk"), "<none>");
    EXPECT_EQ(get(LUNARO_LEGACY_APP_ID, "c@x.dk"), "kode");
}

TEST_F(SetupApp, StopsBeforeRegisteringStateWhenAStepFails) {
    // make prepares the scratch folder and returns the paths to start with; text builds the
    // expected message from those paths, as they differ on each run.
    struct Case {
        const char* name;
        std::function<AppPaths(const fs::path&)> make;
        std::function<std::string(const AppPaths&)> text;
    };
    const Case cases[] = {
        {"data folder cannot be created",
         [](const fs::path& d) {
             // A regular file in place of the parent folder makes creating the data folder fail
             // even for root, which a permission bit would not.
             write_file(d / "file", "x");
             return AppPaths{d / "file" / LUNARO_APP_ID, d / "cache"};
         },
         [](const AppPaths& p) { return "kunne ikke åbne databasen " + (p.data_dir / "lunaro.db").string(); }},
        {"no data folder", [](const fs::path& d) { return AppPaths{{}, d / "cache"}; },
         [](const AppPaths&) { return std::string("datamappen kunne ikke findes: hverken XDG_DATA_HOME eller HOME angiver en mappe"); }},
        {"no cache folder", [](const fs::path& d) { return AppPaths{d / "data", {}}; },
         [](const AppPaths&) { return std::string("cachemappen kunne ikke findes: hverken XDG_CACHE_HOME eller HOME angiver en mappe"); }},
        {"attachment folder cannot be created",
         [](const fs::path& d) {
             fs::create_directories(d / "cache");
             // The data folder is usable here, so start-up gets past the database and stops at the
             // attachments folder, whose name is taken by a file.
             write_file(d / "cache" / "attachments", "x");
             return AppPaths{d / "data", d / "cache"};
         },
         [](const AppPaths& p) { return "kunne ikke oprette " + (p.cache_dir / "attachments").string(); }},
    };
    for (const auto& c : cases) {
        ScratchDir d;
        AppPaths p = c.make(d.path());
        AppHandle app;
        Status st = setup_app(app, p);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().text, c.text(p)) << c.name;
        EXPECT_FALSE(app.has_state()) << c.name;
    }
}

// Sets a variable for the length of a scope, or unsets it when value is null, and restores the
// earlier situation on destruction.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        // The old value is copied at once, since the pointer from getenv may become invalid when
        // setenv changes the same variable.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the callers pass string
    // literals.
    const char* name_;
    // Empty when the variable was not set at all, which the destructor answers by unsetting it. A
    // variable set to an empty text is restored as such.
    std::optional<std::string> old_;
};

TEST(DefaultAppPaths, FollowXdgAndFallBackToHome) {
    // Fixed so that the fallback paths do not depend on who runs the test.
    EnvVar home("HOME", "/home/test");
    {
        EnvVar d("XDG_DATA_HOME", "/x/data"), c("XDG_CACHE_HOME", "/x/cache");
        auto p = default_app_paths();
        EXPECT_EQ(p.data_dir, fs::path("/x/data") / LUNARO_APP_ID);
        EXPECT_EQ(p.cache_dir, fs::path("/x/cache") / LUNARO_APP_ID);
    }
    {
        // Relative and empty values are not valid XDG folders.
        EnvVar d("XDG_DATA_HOME", "relative/data"), c("XDG_CACHE_HOME", "");
        auto p = default_app_paths();
        EXPECT_EQ(p.data_dir, fs::path("/home/test/.local/share") / LUNARO_APP_ID);
        EXPECT_EQ(p.cache_dir, fs::path("/home/test/.cache") / LUNARO_APP_ID);
    }
}

}  // namespace
