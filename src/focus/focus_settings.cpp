/*
 * Keeps the focus switch, the last outcome and the quota wait in the row with id 1, so a decision
 * to run rests on what the database holds and not on memory. The UPDATEs never create that row, so
 * it must exist beforehand; load_focus_status turns its absence into an error. Outcomes written by
 * record_focus_outcome come back through load_focus_status for display and through focus_may_run
 * for the next start. Removing the token works on the keyring alone and leaves the row as it is.
 */
#include "focus/focus_settings.h"

#include "base/unicode.h"
#include "focus/focus_client.h"
#include "platform/keyring_entry.h"

namespace lunaro {

nlohmann::ordered_json to_json(const FocusStatus& s) {
    nlohmann::ordered_json j;
    j["enabled"] = s.enabled;
    j["active"] = s.active;
    // Both branches are built as JSON values because the conditional needs one type; the key stays
    // present, as null, before the first success.
    j["last_success"] = s.last_success ? nlohmann::ordered_json(*s.last_success) : nlohmann::ordered_json(nullptr);
    j["last_error"] = s.last_error;
    return j;
}

Status set_focus_enabled(Db& db, bool enabled) {
    // last_success is left alone, so switching off and on does not lose the time of the last good
    // run.
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE focus_settings SET enabled = ?1, last_error = '', quota_wait_until = 0 WHERE id = 1"));
    LUNARO_TRY(st.bind_all(enabled ? 1 : 0));
    return st.run();
}

Status record_focus_outcome(Db& db, bool success, std::string_view message, int64_t wait_until) {
    if (success) {
        auto st = LUNARO_TRY(Stmt::prepare(db,
                                           "UPDATE focus_settings SET last_success = strftime('%s','now'), last_error = '',"
                                           " quota_wait_until = 0 WHERE id = 1"));
        return st.run();
    }
    // A failure also keeps last_success, so the status can show an error beside the last good run.
    auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE focus_settings SET last_error = ?1, quota_wait_until = ?2 WHERE id = 1"));
    LUNARO_TRY(st.bind_all(unicode::quoted_outside_text(message, FOCUS_LAST_ERROR_MAX_BYTES), wait_until));
    return st.run();
}

Result<FocusStatus> load_focus_status(Db& db) {
    FocusStatus s;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT enabled, last_success, last_error FROM focus_settings WHERE id = 1"));
        if (!LUNARO_TRY(st.step())) return Error::message("Fokus-indstillingerne mangler i databasen");
        s.enabled = LUNARO_TRY(st.get_i64(0)) != 0;
        s.last_success = LUNARO_TRY(st.get_opt_i64(1));
        // A text stored before it was cut on the way in is shown cut too.
        s.last_error = unicode::quoted_outside_text(LUNARO_TRY(st.get_text(2)), FOCUS_LAST_ERROR_MAX_BYTES);
    }
    // The user's override wins over the computed state. EXISTS counts a thread with three messages
    // once per focus item, where a join would count it three times, and leaves out items whose
    // thread has no message.
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "SELECT COUNT(*) FROM focus_items f\n"
                                       "WHERE COALESCE(f.override_state, f.state) <> 'fyi'\n"
                                       "AND EXISTS (SELECT 1 FROM messages m\n"
                                       "WHERE m.account_id = f.account_id AND m.thread_id = f.thread_id)"));
    LUNARO_TRY(st.step());
    s.active = LUNARO_TRY(st.get_i64(0));
    return s;
}

std::optional<int64_t> focus_quota_wait(Db& db, int64_t now) {
    const std::optional<int64_t> until = [&]() -> std::optional<int64_t> {
        auto st = Stmt::prepare(db, "SELECT quota_wait_until FROM focus_settings WHERE id = 1");
        if (!st) return std::nullopt;
        auto row = st->step();
        if (!row || !*row) return std::nullopt;
        auto value = st->get_i64(0);
        if (!value) return std::nullopt;
        return *value;
    }();
    // The end itself is already free: with a stored 1000, a call at 1000 finds no wait, and the
    // stored 0 never gives one for a present-day clock.
    if (!until || *until <= now) return std::nullopt;
    const int64_t limit = focus_quota_wait_limit(now);
    if (*until <= limit) return *until;
    // A wait beyond the end of tomorrow (the clock set back since it was stored) ends then, never
    // later than the "i morgen" the user was told; it is stored so, or it would move on with the clock.
    auto fix = Stmt::prepare(db, "UPDATE focus_settings SET quota_wait_until = ?1 WHERE id = 1");
    // A failed write is ignored because the caller gets the limit either way.
    if (fix && fix->bind_all(limit)) (void)fix->run();
    return limit;
}

bool focus_may_run(Db& db, int64_t now) {
    const bool enabled = [&] {
        auto st = Stmt::prepare(db, "SELECT enabled FROM focus_settings WHERE id = 1");
        if (!st) return false;
        auto row = st->step();
        if (!row || !*row) return false;
        auto value = st->get_i64(0);
        return value && *value != 0;
    }();
    // The wait is looked up only when focus is on, so the correcting write in focus_quota_wait
    // does not happen while it is off.
    return enabled && !focus_quota_wait(db, now);
}

Status delete_focus_token() {
    auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
    if (!entry) return std::move(entry).error().context("kunne ikke åbne nøgleringen til Fokus");
    Status removed = (*entry)->remove();
    // A missing entry counts as removed, so the call can be repeated; failing to open the keyring
    // stays an error.
    if (removed.ok() || removed.error().is_keyring_not_found()) return {};
    return std::move(removed).error().context("kunne ikke fjerne Fokus-adgangen");
}

}  // namespace lunaro
