#include "core/commands/core_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/diagnostics.h"
#include "core/store/accounts.h"
#include "reading/mailbox_list.h"

namespace lunaro {

namespace {

Result<int64_t> count_messages(Db& db, const std::vector<int64_t>& ids) {
    if (ids.empty()) return int64_t{0};
    std::string sql = "SELECT COUNT(*) FROM messages WHERE account_id IN (" + sql_placeholders(ids.size()) + ")";
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    for (size_t i = 0; i < ids.size(); ++i) LUNARO_TRY(st.bind(static_cast<int>(i + 1), ids[i]));
    if (!LUNARO_TRY(st.step())) return int64_t{0};
    return st.get_i64(0);
}

Status write_whole_file(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return io_error_from_errno(errno);
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return io_error_from_errno(err);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return io_error_from_errno(errno);
    return {};
}

}  // namespace

JsonResult stats_command(AppState& state, const std::vector<int64_t>& account_ids) {
    nlohmann::ordered_json out;
    {
        auto db = state.db.lock();
        auto count = count_messages(*db, account_ids);
        if (!count.ok()) return std::move(count).error();
        (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
        std::error_code ec;
        uint64_t size = std::filesystem::file_size(state.db_path, ec);
        out["messages"] = *count;
        out["db_bytes"] = ec ? int64_t{0} : static_cast<int64_t>(size);
    }
    return out;
}

JsonResult list_accounts_command(AppState& state) {
    Result<std::vector<AccountInfo>> accounts = [&] {
        auto db = state.db.lock();
        return load_accounts(*db);
    }();
    if (!accounts.ok()) return std::move(accounts).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : *accounts) out.push_back(to_json(a));
    return out;
}

JsonResult list_mailboxes_command(AppState& state, int64_t account_id) {
    Result<std::vector<MailboxInfo>> folders = [&] {
        auto db = state.db.lock();
        return load_mailbox_list(*db, account_id);
    }();
    if (!folders.ok()) return std::move(folders).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& f : *folders) out.push_back(to_json(f));
    return out;
}

JsonResult set_seen_command(AppState& state, int64_t message_id, bool seen) {
    Status st = [&]() -> Status {
        auto db = state.db.lock();
        auto stmt = LUNARO_TRY(Stmt::prepare(
            *db,
            "UPDATE messages SET seen = ?2, seen_dirty = 1, seen_revision = seen_revision + 1 WHERE id = ?1 AND seen <> ?2"));
        LUNARO_TRY(stmt.bind_all(message_id, int64_t{seen ? 1 : 0}));
        return stmt.run();
    }();
    if (!st.ok()) return std::move(st).error();
    return nlohmann::ordered_json(nullptr);
}

std::string app_version_text() { return LUNARO_VERSION; }

JsonResult save_diagnostics_command(AppState& state, const std::string& path) {
    std::string report;
    {
        auto db = state.db.lock();
        report = build_diagnostics_report(*db, state.db_path, app_version_text());
    }
    Status st = write_whole_file(path, report);
    if (!st.ok()) {
        CommandError e;
        e.detail = "kunne ikke skrive " + path + ": " + st.error().text;
        e.cls = ErrorClass::Local;
        return e;
    }
    return nlohmann::ordered_json(nullptr);
}

}  // namespace lunaro
