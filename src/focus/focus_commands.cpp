/*
 * Answers requests about focus: its status, its cards, the mail it leaves out, a refresh, a
 * correction and switching it off. Database work sits in lambdas, so the lock or connection is
 * gone before the answer is returned or a run started; start_focus_run locks the same database
 * itself. The two lists use a read connection and build JSON row by row, while status and changes
 * use the locked one. A correction goes both to the card and to an outbox, which a run sends
 * before it classifies.
 */
#include "focus/focus_commands.h"

#include <optional>

#include "base/bounded_json.h"
#include "focus/filtered_thread.h"
#include "focus/focus_client.h"
#include "focus/focus_candidates.h"
#include "focus/focus_results.h"
#include "focus/focus_run.h"
#include "focus/focus_settings.h"

namespace lunaro {

namespace {

// The recent conversations the focus filter sets aside; put together once per call.
std::string filtered_sql() {
    // Messages outside inbox and sent, older than ?1 or with a row in message_ops drop out before
    // the grouping, so a thread left with none is not listed. A missing date counts as 0. The
    // highest message id supplies subject and sender, while the latest date decides the order.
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
    // Completes the open WHERE, so the fragment must be a bare condition; check it before renaming
    // the aliases v and n.
    sql += BULK_ONLY_THREAD_SQL;
    sql += "\nORDER BY v.newest DESC\nLIMIT ?2";
    return sql;
}

// read_focus_item reads these columns by position, 0 to 17, so the two must change together.
// Filter and order use the user's override where there is one: a card predicted 'fyi' but
// corrected to 'answer' is listed even when ?1 is 0, and ranks second, after deadlines. Cards
// whose thread has no messages left are hidden.
constexpr std::string_view kFocusItemsSql =
    "SELECT f.account_id, a.email, f.thread_id, f.version,\n"
    "COALESCE((SELECT m.subject FROM messages m\n"
    "WHERE m.account_id = f.account_id AND m.thread_id = f.thread_id\n"
    "ORDER BY COALESCE(m.date, 0) DESC, m.id DESC LIMIT 1), ''),\n"
    "(SELECT MAX(m.date) FROM messages m\n"
    "WHERE m.account_id = f.account_id AND m.thread_id = f.thread_id),\n"
    "COALESCE(f.override_state, f.state), f.state, f.priority, f.confidence,\n"
    "f.reason, f.evidence_json, f.next_action, f.deadline_at,\n"
    "f.deadline_quote, f.model, f.analyzed_at, f.override_state IS NOT NULL\n"
    "FROM focus_items f\n"
    "JOIN accounts a ON a.id = f.account_id\n"
    "WHERE (?1 = 1 OR COALESCE(f.override_state, f.state) <> 'fyi')\n"
    "AND EXISTS (SELECT 1 FROM messages m\n"
    "WHERE m.account_id = f.account_id AND m.thread_id = f.thread_id)\n"
    "ORDER BY CASE COALESCE(f.override_state, f.state)\n"
    "WHEN 'deadline' THEN 0 WHEN 'answer' THEN 1\n"
    "WHEN 'waiting' THEN 2 ELSE 3 END,\n"
    "f.priority DESC, f.analyzed_at DESC";

// A JSON array of signed 64-bit integers, white space around it allowed; anything else is empty.
std::vector<int64_t> parse_evidence(const std::string& text) {
    auto j = parse_json_from_outside(text);
    std::vector<int64_t> out;
    if (j.is_discarded() || !j.is_array()) return out;
    for (const auto& e : j) {
        // The parser holds non-negative integers as unsigned, so the range is checked before the
        // conversion: 9223372036854775808, one above INT64_MAX, would otherwise turn negative.
        if (e.is_number_integer() && (!e.is_number_unsigned() || e.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))) {
            out.push_back(e.get<int64_t>());
        } else {
            // One bad element empties the whole list: [12,"x"] gives no ids, not just 12.
            return {};
        }
    }
    return out;
}

Result<nlohmann::ordered_json> read_focus_item(const Stmt& st) {
    nlohmann::ordered_json j;
    auto opt_int = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    j["account_id"] = LUNARO_TRY(st.get_i64(0));
    j["account_email"] = LUNARO_TRY(st.get_text(1));
    j["thread_id"] = LUNARO_TRY(st.get_i64(2));
    j["version"] = LUNARO_TRY(st.get_text(3));
    j["subject"] = LUNARO_TRY(st.get_text(4));
    j["last_updated"] = opt_int(LUNARO_TRY(st.get_opt_i64(5)));
    j["state"] = LUNARO_TRY(st.get_text(6));
    j["predicted_state"] = LUNARO_TRY(st.get_text(7));
    j["priority"] = LUNARO_TRY(st.get_i64(8));
    j["confidence"] = LUNARO_TRY(st.get_text(9));
    // The service's texts are cleaned again on the way out: rows stored by earlier versions hold them raw.
    j["reason"] = focus_card_text(LUNARO_TRY(st.get_text(10)), MAX_REASON_CHARS);
    std::vector<int64_t> evidence = parse_evidence(LUNARO_TRY(st.get_text(11)));
    j["evidence_message_ids"] = evidence;
    // The first id stands as the source, so the stored order matters; front() must not be called
    // on an empty list.
    j["source_message_id"] = evidence.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(evidence.front());
    j["next_action"] = LUNARO_TRY(st.get_text(12));
    auto deadline = LUNARO_TRY(st.get_opt_text(13));
    const bool dated = deadline && is_iso_date_time(*deadline);  // an earlier version kept any text
    j["deadline_at"] = dated ? nlohmann::ordered_json(*deadline) : nlohmann::ordered_json(nullptr);
    j["deadline_quote"] = focus_card_text(LUNARO_TRY(st.get_text(14)), FOCUS_QUOTE_MAX_CHARS);
    j["model"] = bounded_model_name(LUNARO_TRY(st.get_text(15)));  // also a name stored before it was cut
    j["analyzed_at"] = LUNARO_TRY(st.get_i64(16));
    j["overridden"] = LUNARO_TRY(st.get_i64(17)) != 0;
    return j;
}

JsonResult status_answer(AppState& state) {
    // The lock ends with the lambda, before the JSON is built.
    Result<FocusStatus> s = [&] {
        auto db = state.db.lock();
        return load_focus_status(*db);
    }();
    if (!s) return std::move(s).error();
    return to_json(*s);
}

}  // namespace

JsonResult focus_status_command(AppState& state) { return status_answer(state); }

JsonResult refresh_focus_command(const AppHandle& app) {
    // During a quota wait no run starts: the answer says so rather than seem to start one.
    std::optional<CommandError> waiting = [&]() -> std::optional<CommandError> {
        // The wait and its stored text are read under one lock, so no run can record another
        // outcome between them.
        auto db = app.state().db.lock();
        if (!focus_quota_wait(*db, unix_now())) return std::nullopt;
        auto status = load_focus_status(*db);
        CommandError e;
        e.cls = ErrorClass::RateLimit;
        // Falls back to the fixed text both when the status cannot be loaded and when no error is
        // stored.
        e.detail = status && !status->last_error.empty() ? status->last_error : std::string(FOCUS_QUOTA_TEXT);
        e.action = std::string(FOCUS_QUOTA_ADVICE);
        return e;
    }();
    if (waiting) return std::move(*waiting);
    // This may start nothing, for instance when a run is already going; the status is answered
    // either way.
    start_focus_run(app);
    return status_answer(app.state());
}

JsonResult disable_focus_command(const AppHandle& app) {
    // The token goes first: if that fails, focus stays on and the user can try again. If only the
    // switch below fails, a later run that finds no token turns focus off.
    if (Status deleted = delete_focus_token(); !deleted) return std::move(deleted).error();
    Status off = [&] {
        auto db = app.state().db.lock();
        return set_focus_enabled(*db, false);
    }();
    if (!off) return std::move(off).error();
    return nlohmann::ordered_json(nullptr);
}

JsonResult list_focus_items_command(AppState& state, bool include_fyi) {
    Result<nlohmann::ordered_json> list = [&]() -> Result<nlohmann::ordered_json> {
        auto db = read_connection(state);
        auto st = LUNARO_TRY(Stmt::prepare(*db, kFocusItemsSql));
        LUNARO_TRY(st.bind_all(include_fyi ? 1 : 0));
        auto out = nlohmann::ordered_json::array();
        while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(read_focus_item(st)));
        return out;
    }();
    if (!list) return std::move(list).error();
    return std::move(*list);
}

JsonResult list_focus_filtered_command(AppState& state) {
    const int64_t cutoff = unix_now() - FOCUS_WINDOW_SECS;
    Result<nlohmann::ordered_json> list = [&]() -> Result<nlohmann::ordered_json> {
        auto db = read_connection(state);
        auto st = LUNARO_TRY(Stmt::prepare(*db, filtered_sql()));
        // Bound in the order of ?1, the oldest date still included, and ?2, the most rows
        // returned.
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
        // Checked before any write, since the text goes unchanged into both the card and the
        // outbox.
        if (!is_focus_state(new_state)) return Error::message("ukendt Fokus-status");
        auto sel = LUNARO_TRY(
            Stmt::prepare(*db, "SELECT state, confidence, model FROM focus_items WHERE account_id = ?1 AND thread_id = ?2"));
        LUNARO_TRY(sel.bind_all(account_id, thread_id));
        // Without this check the UPDATE would match no row, yet feedback for a missing card would
        // still be queued.
        if (!LUNARO_TRY(sel.step())) return Error::message("Fokus-kortet findes ikke længere");
        // Taken from state, not from the override, so repeated corrections are each measured
        // against the service's answer: 'answer' corrected to 'fyi' and then to 'waiting' queues
        // answer/fyi and answer/waiting.
        std::string predicted = LUNARO_TRY(sel.get_text(0));
        auto confidence = LUNARO_TRY(sel.get_text(1));
        auto model = LUNARO_TRY(sel.get_text(2));
        // Ends the open SELECT before the same table is written.
        sel = Stmt();

        // Leaves state as predicted; the next stored analysis of this thread clears the override
        // again.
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
    // The run sends the queued feedback. If none may start now, the row waits in the outbox for a
    // later one.
    start_focus_run(app);
    return nlohmann::ordered_json(nullptr);
}

}  // namespace lunaro
