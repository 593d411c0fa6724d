#include "reading/reading_commands.h"

#include "reading/mailbox_list.h"

namespace lunaro {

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

}  // namespace lunaro
