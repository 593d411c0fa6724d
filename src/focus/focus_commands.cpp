#include "focus/focus_commands.h"

#include <optional>

#include "focus/filtered_thread.h"
#include "focus/focus_candidates.h"
#include "focus/focus_results.h"
#include "focus/focus_run.h"

namespace lunaro {

namespace {

// The recent conversations the focus filter sets aside; put together once per call.
std::string filtered_sql() {
    std::string sql =
        "WITH versions AS (\n"
        "SELECT m.account_id, m.thread_id, MAX(m.id) AS newest_id,\n"
        "MAX(COALESCE(m.date, 0)) AS newest\n"
        "FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id\n"
        "WHERE b.role IN ('inbox', 'sent') AND COALESCE(m.date, 0) >= ?1\n"
        "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)\n"
        "GROUP BY m.account_id, m.thread_id\n"
        ")\n"
        "SELECT v.account_id, v.thread_id, v.newest_id, n.subject, n.sender_name,\n"
        "n.sender_addr, n.date\n"
        "FROM versions v\n"
        "JOIN messages n ON n.id = v.newest_id\n"
        "WHERE ";
    sql += BULK_ONLY_THREAD_SQL;
    sql += "\nORDER BY v.newest DESC\nLIMIT ?2";
    return sql;
}

}  // namespace

JsonResult list_focus_filtered_command(AppState& state) {
    const int64_t cutoff = unix_now() - FOCUS_WINDOW_SECS;
    Result<nlohmann::ordered_json> list = [&]() -> Result<nlohmann::ordered_json> {
        auto db = state.db.lock();
        auto st = LUNARO_TRY(Stmt::prepare(*db, filtered_sql()));
        LUNARO_TRY(st.bind_all(cutoff, MAX_FOCUS_THREADS));
        auto out = nlohmann::ordered_json::array();
        while (LUNARO_TRY(st.step())) out.push_back(to_json(LUNARO_TRY(read_filtered_thread(st))));
        return out;
    }();
    if (!list.ok()) return std::move(list).error();
    return std::move(*list);
}

JsonResult correct_focus_item_command(const AppHandle& app, int64_t account_id, int64_t thread_id,
                                      const std::string& new_state) {
    Status st = [&]() -> Status {
        auto db = app.state().db.lock();
        if (!is_focus_state(new_state)) return Error::message("ukendt Fokus-status");
        auto sel = LUNARO_TRY(
            Stmt::prepare(*db, "SELECT state, confidence, model FROM focus_items WHERE account_id = ?1 AND thread_id = ?2"));
        LUNARO_TRY(sel.bind_all(account_id, thread_id));
        if (!LUNARO_TRY(sel.step())) return Error::message("Fokus-kortet findes ikke længere");
        std::string predicted = LUNARO_TRY(sel.get_text(0));
        auto confidence = LUNARO_TRY(sel.get_text(1));
        auto model = LUNARO_TRY(sel.get_text(2));
        sel = Stmt();

        auto upd = LUNARO_TRY(Stmt::prepare(
            *db, "UPDATE focus_items SET override_state = ?3 WHERE account_id = ?1 AND thread_id = ?2"));
        LUNARO_TRY(upd.bind_all(account_id, thread_id, new_state));
        LUNARO_TRY(upd.run());

        auto ins = LUNARO_TRY(Stmt::prepare(
            *db,
            "INSERT INTO focus_feedback_outbox (predicted_state, corrected_state, confidence, model, created_at) "
            "VALUES (?1, ?2, ?3, ?4, strftime('%s','now'))"));
        LUNARO_TRY(ins.bind_all(predicted, new_state, confidence, model));
        return ins.run();
    }();
    if (!st.ok()) return std::move(st).error();
    start_focus_run(app);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace lunaro
