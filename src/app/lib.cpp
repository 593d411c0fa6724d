#include "app/lib.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "accounts/credentials.h"
#include "accounts/legacy_credentials.h"
#include "app/migrations.h"
#include "core/read_pool.h"
#include "core/store/accounts.h"
#include "core/store/migrations.h"
#include "core/store/schema.h"
#include "focus/focus_run.h"
#include "base/named_thread.h"
#include "base/private_folders.h"
#include "platform/digest.h"
#include "platform/keyring_entry.h"
#include "reading/attachment_cache.h"
#include "sync/session_pool.h"
#include "sync/background_sync.h"

namespace lunaro {
namespace {

constexpr size_t kBackgroundThreadStack = 2 * 1024 * 1024;

std::filesystem::path home_dir() {
    const char* home = std::getenv("HOME");
    if (home && *home && std::filesystem::path(home).is_absolute()) return home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && std::filesystem::path(pw->pw_dir).is_absolute())
        return pw->pw_dir;
    return {};
}

// An XDG base folder: the variable when it holds an absolute path (relative values are invalid
// by the XDG rules), else the default below the home folder.
std::filesystem::path xdg_app_dir(const char* variable, const char* default_below_home) {
    const char* v = std::getenv(variable);
    if (v && *v && std::filesystem::path(v).is_absolute()) return std::filesystem::path(v) / LUNARO_APP_ID;
    auto home = home_dir();
    if (home.empty()) return {};
    return home / default_below_home / LUNARO_APP_ID;
}

bool metadata_readable(const std::filesystem::path& p) {
    struct stat sb;
    return ::stat(p.c_str(), &sb) == 0;
}

// Takes every permission of group and others off a path that exists; one that cannot be
// tightened is a warning, not a failure (the mail stays usable).
void make_private(const std::filesystem::path& p, mode_t mode) {
    struct stat sb;
    if (::lstat(p.c_str(), &sb) != 0 || S_ISLNK(sb.st_mode) || (sb.st_mode & 07777) == mode) return;
    if (::chmod(p.c_str(), mode) != 0) {
        const std::string why = std::error_code(errno, std::generic_category()).message();
        std::fprintf(stderr, "Lunaro: advarsel: kunne ikke gøre %s privat: %s\n", p.c_str(), why.c_str());
    }
}

// The mail database holds every mail: the data folder and the folders in it are 0700 and the
// database with its WAL and SHM files 0600, also for a store made by an earlier version. A new
// database is created 0600 so that it is never readable by others, not even for a moment;
// SQLite gives the WAL and SHM files the database's mode.
void make_store_private(const std::filesystem::path& data_dir, const std::filesystem::path& db_path) {
    make_folders_private(data_dir);
    if (!metadata_readable(db_path)) {
        int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) ::close(fd);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) make_private(db_path.string() + suffix, 0600);
}

}  // namespace

AppPaths default_app_paths() {
    return AppPaths{xdg_app_dir("XDG_DATA_HOME", ".local/share"), xdg_app_dir("XDG_CACHE_HOME", ".cache")};
}

StartupStarts default_startup_starts() {
    return StartupStarts{
        [](const AppHandle& app) {
            return spawn_detached_thread("lunaro-bgsync", kBackgroundThreadStack, [app] { background_sync_loop(app); });
        },
        [](const AppHandle& app) { start_focus_run(app); },
    };
}

Status setup_app(const AppHandle& app, const AppPaths& paths) {
    return setup_app(app, paths, default_startup_starts());
}

Status setup_app(const AppHandle& app, const AppPaths& paths, const StartupStarts& starts) {
    if (paths.data_dir.empty())
        return Error::message("datamappen kunne ikke findes: hverken XDG_DATA_HOME eller HOME angiver en mappe");
    const std::filesystem::path db_path = paths.data_dir / "lunaro.db";

    if (!metadata_readable(db_path)) {
        // A legacy database that cannot be moved stops start-up: a new, empty database in its
        // place would hide the user's accounts for good.
        Status moved = [&]() -> Status {
            try {
                return migrate_legacy_database(paths.data_dir, db_path);
            } catch (...) {
                return Error::message("den tidligere database kunne ikke flyttes til " + db_path.string());
            }
        }();
        LUNARO_TRY(std::move(moved));
    }
    {
        std::error_code ec;
        std::filesystem::create_directories(paths.data_dir, ec);  // a failure shows when opening
    }
    make_store_private(paths.data_dir, db_path);
    // The data folder's own keyring entries from here on: another data folder's account of the
    // same address keeps its own secret.
    set_keyring_data_folder(folder_digest(paths.data_dir));

    Db db = LUNARO_TRY_CTX(open_database(db_path), "kunne ikke åbne databasen " + db_path.string());
    LUNARO_TRY_CTX(apply_pragmas(db), "kunne ikke sætte pragmaer");
    LUNARO_TRY_CTX(create_schema(db), "kunne ikke oprette skemaet");
    LUNARO_TRY(run_database_migrations(db));

    std::vector<AccountInfo> accounts;
    if (auto loaded = load_accounts(db)) accounts = std::move(loaded).value();
    try {
        for (const auto& a : accounts) {
            migrate_legacy_credential(a.email);
            migrate_legacy_credential("oauth2:" + a.email);
        }
        migrate_legacy_credential("focus:device");
    } catch (...) {
        // Moving legacy credentials is best effort; the entries stay where they are.
    }

    if (paths.cache_dir.empty())
        return Error::message("cachemappen kunne ikke findes: hverken XDG_CACHE_HOME eller HOME angiver en mappe");
    // The cache holds attachments and the web view's data: the user's alone, like the store.
    make_folders_private(paths.cache_dir);
    // Each data folder keeps its attachments in a folder of its own: two data folders may share
    // one cache folder.
    const std::filesystem::path shared_attachments = paths.cache_dir / "attachments";
    LUNARO_TRY(create_cache_dir(shared_attachments));
    const std::filesystem::path cache_folder = attachment_cache_folder(shared_attachments, paths.data_dir);
    LUNARO_TRY(remove_earlier_cache_files(db, shared_attachments));
    OpenedCacheFolder opened = LUNARO_TRY(open_attachment_cache_folder(cache_folder));
    std::shared_ptr<AttachmentFolder> attachment_folder = std::move(opened.folder);
    if (opened.use == CacheFolderUse::Cache) {
        LUNARO_TRY(evict_attachment_cache(db, *attachment_folder, std::nullopt));
    } else {
        // A link or something else at the folder's name is never followed or deleted: this run
        // fetches attachments into a folder of its own and keeps none.
        const std::string notice = unusable_cache_folder_notice(opened.use, cache_folder);
        std::fprintf(stderr, "Lunaro: advarsel: %s\n", notice.c_str());
        attachment_folder = LUNARO_TRY(make_run_attachment_folder(notice));
    }

    auto state = std::make_shared<AppState>();
    // Opened once the schema, the migrations and WAL mode are in place; without it every read
    // takes the writer's connection, slower but the same answers.
    if (auto pool = ReadPool::open(db_path, kReadConnections)) {
        state->read_pool = std::move(*pool);
    } else {
        std::fprintf(stderr, "Lunaro: advarsel: læseforbindelserne kunne ikke åbnes: %s\n", pool.error().text.c_str());
    }
    state->db_path = db_path;
    state->attachments_dir = attachment_folder->path;
    state->attachment_folder = std::move(attachment_folder);
    state->load_credential = load_account_credential;
    *state->db.lock() = std::move(db);
    app.manage(std::move(state));

    Status started = starts.background_sync(app);
    if (!started) fatal_error("kunne ikke starte baggrundssynkronisering");

    starts.focus_run(app);
    return {};
}

void close_app(const AppHandle& app) {
    SessionPool::shared().close_all();
    if (!app.has_state()) return;
    if (const auto& folder = app.state().attachment_folder; folder && !folder->caches) {
        auto held = app.state().db.lock();
        remove_run_attachment_folder(*folder);
    }
    auto db = app.state().db.lock();
    if (!*db) return;
    Status refreshed = refresh_statistics(*db);
    if (!refreshed) std::fprintf(stderr, "Lunaro: statistikken kunne ikke opdateres: %s\n", refreshed.error().text.c_str());
}

}  // namespace lunaro
