#include "focus/focus_run.h"

#include <cstdio>

#include "base/named_thread.h"
#include "base/unicode.h"
#include "focus/focus_candidates.h"
#include "focus/focus_client.h"
#include "focus/focus_results.h"
#include "focus/service_replies.h"
#include "platform/keyring_entry.h"

namespace lunaro {
namespace {

constexpr size_t kFocusThreadStack = 2 * 1024 * 1024;
constexpr const char* kStartFailed = "kunne ikke starte Fokus-analysen";

// Clears the flag however the worker ends, also when it unwinds.
class FocusRunGuard {
public:
    explicit FocusRunGuard(AppHandle app) : app_(std::move(app)) {}
    FocusRunGuard(const FocusRunGuard&) = delete;
    FocusRunGuard& operator=(const FocusRunGuard&) = delete;
    ~FocusRunGuard() {
        if (armed_) finish_focus_run(app_);
    }
    void disarm() { armed_ = false; }

private:
    AppHandle app_;
    bool armed_ = true;
};

// The token now in the store, or none when there is none or it cannot be read.
std::optional<std::string> stored_token() {
    auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
    if (!entry) return std::nullopt;
    auto secret = (*entry)->read();
    if (!secret) return std::nullopt;
    return std::move(*secret);
}

std::string feedback_body(const std::vector<FeedbackRow>& rows) {
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
        nlohmann::ordered_json item;
        item["predicted_state"] = r.predicted_state;
        item["corrected_state"] = r.corrected_state;
        item["confidence"] = r.confidence;
        item["model"] = bounded_model_name(r.model);  // also a name queued before it was cut
        item["created_at"] = r.created_at;
        items.push_back(std::move(item));
    }
    nlohmann::ordered_json j;
    j["feedback"] = std::move(items);
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Only these end the feature: the service refused the device token, or the store holds none.
// Both are read from what the failure is, never from its text, which may carry the service's words.
bool token_refused(const Error& failure) {
    for (const Error* e = &failure; e; e = e->cause.get())
        if (e->http_status == 401 || e->is_keyring_not_found()) return true;
    return false;
}

// The end of the wait that a quota refusal in the chain asks for, or 0.
int64_t quota_wait_until(const Error& failure) {
    for (const Error* e = &failure; e; e = e->cause.get())
        if (e->http_status == 429) return e->retry_not_before;
    return 0;
}

// A failed run: switched off (when the service or the store says the token is gone) and
// recorded under the lock, the token deleted after the lock is released.
void record_failure(const AppHandle& app, const Error& failure, const std::string& text,
                    const std::optional<std::string>& token_used) {
    bool switch_off = token_refused(failure);
    // A run that read an older token than the one stored now was overtaken by a new activation:
    // the refusal concerns the old token only.
    if (switch_off) {
        std::optional<std::string> now = stored_token();
        if (now && now != token_used) switch_off = false;
    }
    {
        auto db = app.state().db.lock();
        if (switch_off) (void)set_focus_enabled(*db, false);
        (void)record_focus_outcome(*db, false, text, quota_wait_until(failure));
    }
    if (switch_off) (void)delete_focus_token();
}

}  // namespace

std::string focus_failure_text(const Error& error) {
    std::string text = error.text;
    for (const Error* e = error.cause.get(); e; e = e->cause.get()) {
        text += ": ";
        text += e->text;
    }
    return text;
}

Result<FeedbackRow> read_feedback_row(const Stmt& st) {
    FeedbackRow r;
    r.id = LUNARO_TRY(st.get_i64(0));
    r.predicted_state = LUNARO_TRY(st.get_text(1));
    r.corrected_state = LUNARO_TRY(st.get_text(2));
    r.confidence = LUNARO_TRY(st.get_text(3));
    r.model = LUNARO_TRY(st.get_text(4));
    r.created_at = LUNARO_TRY(st.get_i64(5));
    return r;
}

Status flush_focus_feedback(const AppHandle& app, const std::string& token) {
    std::vector<FeedbackRow> rows;
    {
        auto db = app.state().db.lock();
        auto st = LUNARO_TRY(Stmt::prepare(*db,
                                           "SELECT id, predicted_state, corrected_state, confidence, model, created_at\n"
                                           "FROM focus_feedback_outbox ORDER BY id LIMIT ?1"));
        LUNARO_TRY(st.bind_all(FEEDBACK_BATCH));
        while (LUNARO_TRY(st.step())) rows.push_back(LUNARO_TRY(read_feedback_row(st)));
    }
    if (rows.empty()) return {};
    LUNARO_TRY(post_focus_request("focus/feedback", token, feedback_body(rows)));
    auto db = app.state().db.lock();
    auto del = LUNARO_TRY(Stmt::prepare(*db, "DELETE FROM focus_feedback_outbox WHERE id = ?1"));
    for (const auto& r : rows) {
        LUNARO_TRY(del.reset());
        LUNARO_TRY(del.bind_all(r.id));
        LUNARO_TRY(del.run());
    }
    return {};
}

Result<FocusStatus> run_focus_classification(const AppHandle& app, std::optional<std::string>* token_used) {
    auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
    if (!entry) return std::move(entry).error().context("kunne ikke åbne nøgleringen til Fokus");
    auto secret = (*entry)->read();
    if (!secret) {
        // Only a token that is not there ends the feature; a keyring that is locked or out of
        // reach fails this run alone, and the next run tries again with the token in place.
        Error e = std::move(secret).error();
        if (e.is_keyring_not_found()) return std::move(e).context("Fokus skal aktiveres med en ny invitation");
        return std::move(e).context("kunne ikke læse Fokus-adgangen fra nøgleringen");
    }
    const std::string token = std::move(*secret);
    if (token_used) *token_used = token;

    LUNARO_TRY(flush_focus_feedback(app, token));

    std::vector<FocusThread> threads;
    {
        auto db = app.state().db.lock();
        threads = LUNARO_TRY(collect_focus_threads(*db, unix_now()));
    }
    for (size_t start = 0; start < threads.size(); start += FOCUS_BATCH_THREADS) {
        const size_t end = std::min(threads.size(), start + FOCUS_BATCH_THREADS);
        const std::vector<FocusThread> batch(threads.begin() + static_cast<std::ptrdiff_t>(start),
                                             threads.begin() + static_cast<std::ptrdiff_t>(end));
        std::string reply = LUNARO_TRY(post_focus_request("focus/classify", token, classify_request_body(batch)));
        auto parsed = read_classify_response(reply);
        if (!parsed) return std::move(parsed).error().context("Fokus-serveren returnerede en ugyldig klassifikation");
        auto validated = LUNARO_TRY(validate_focus_results(batch, *parsed));
        auto db = app.state().db.lock();
        LUNARO_TRY(store_focus_results(*db, validated));
    }

    auto db = app.state().db.lock();
    LUNARO_TRY(record_focus_outcome(*db, true, ""));
    return load_focus_status(*db);
}

void focus_worker(const AppHandle& app) {
    FocusRunGuard guard(app);
    std::optional<std::string> token_used;
    Result<FocusStatus> outcome = [&]() -> Result<FocusStatus> {
        try {
            return run_focus_classification(app, &token_used);
        } catch (const std::exception& e) {
            return Error::message(std::string("Fokus-analysen brød sammen: ") + e.what());
        } catch (...) {
            return Error::message("Fokus-analysen brød sammen");
        }
    }();
    try {
        if (outcome.ok()) {
            nlohmann::ordered_json payload;
            payload["active"] = outcome->active;
            payload["last_success"] =
                outcome->last_success ? nlohmann::ordered_json(*outcome->last_success) : nlohmann::ordered_json(nullptr);
            app.emit("focus-updated", payload);
        } else {
            const std::string text =
                unicode::quoted_outside_text(focus_failure_text(outcome.error()), FOCUS_LAST_ERROR_MAX_BYTES);
            record_failure(app, outcome.error(), text, token_used);
            nlohmann::ordered_json payload;
            payload["message"] = text;
            app.emit("focus-failed", payload);
        }
    } catch (...) {
        // A failure to tell the interface leaves the run's outcome in the store.
    }
    finish_focus_run(app);
    guard.disarm();
}

void start_focus_run(const AppHandle& app) {
    try {
        AppState& state = app.state();
        {
            // Every request passes here, so a quota wait holds however often runs are asked for.
            auto db = state.db.lock();
            if (!focus_may_run(*db, unix_now())) return;
        }
        {
            auto running = state.focus_running.lock();
            if (*running) return;
            *running = true;
        }
        Status started = spawn_detached_thread("lunaro-focus", kFocusThreadStack, [app] { focus_worker(app); });
        if (!started) {
            // Mail goes on without focus: the flag is cleared so a later request can try again.
            finish_focus_run(app);
            std::fprintf(stderr, "Lunaro: %s: %s\n", kStartFailed, started.error().text.c_str());
            auto db = state.db.lock();
            (void)record_focus_outcome(*db, false, kStartFailed);
        }
    } catch (...) {
        // A request never reports a failure to its caller.
    }
}

void finish_focus_run(const AppHandle& app) {
    auto running = app.state().focus_running.lock();
    *running = false;
}

}  // namespace lunaro
