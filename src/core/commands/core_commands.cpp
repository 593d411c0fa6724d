/*
 * The two JSON bodies here lock state.db, run their query and build ordered JSON from what it
 * gives, handing a failed query back as the error, while the version text comes from the build and
 * needs no state.
 */
#include "core/commands/core_commands.h"

#include <filesystem>
#include <system_error>

#include "core/store/accounts.h"

namespace lunaro {

namespace {

Result<int64_t> count_messages(Db& db, const std::vector<int64_t>& ids) {
    if (ids.empty()) return int64_t{0};
    std::string sql = "SELECT COUNT(*) FROM messages WHERE account_id IN (" + sql_placeholders(ids.size()) + ")";
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    // SQLite numbers parameters from 1, so ids[0] is bound to parameter 1.
    for (size_t i = 0; i < ids.size(); ++i) LUNARO_TRY(st.bind(static_cast<int>(i + 1), ids[i]));
    if (!LUNARO_TRY(st.step())) return int64_t{0};
    return st.get_i64(0);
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
        // On failure file_size yields the largest unsigned value, which the cast would turn into
        // -1; ec picks 0 instead.
        out["db_bytes"] = ec ? int64_t{0} : static_cast<int64_t>(size);
    }
    return out;
}

JsonResult list_accounts_command(AppState& state) {
    // The lock ends with the lambda, before the JSON is built.
    Result<std::vector<AccountInfo>> accounts = [&] {
        auto db = state.db.lock();
        return load_accounts(*db);
    }();
    if (!accounts.ok()) return std::move(accounts).error();
    auto out = nlohmann::ordered_json::array();
    for (const auto& a : *accounts) out.push_back(to_json(a));
    return out;
}



std::string app_version_text() { return LUNARO_VERSION; }


}  // namespace lunaro
