#include "compose/compose_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "compose/draft_sends.h"
#include "compose/recipients.h"
#include "compose/send_message.h"
#include "base/unicode.h"

namespace lunaro {

namespace {

int64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<int64_t>(s);
}

// One row of the draft list: id, account_id, subject, to_addrs, preview, updated_at, has_attachments.
Result<nlohmann::ordered_json> map_draft_summary_row(const Stmt& st) {
    nlohmann::ordered_json d;
    d["id"] = LUNARO_TRY(st.get_i64(0));
    d["account_id"] = LUNARO_TRY(st.get_i64(1));
    d["subject"] = LUNARO_TRY(st.get_text(2));
    d["to_addrs"] = LUNARO_TRY(st.get_text(3));
    d["preview"] = LUNARO_TRY(st.get_opt_text(4)).value_or("");
    d["updated_at"] = LUNARO_TRY(st.get_i64(5));
    d["has_attachments"] = LUNARO_TRY(st.get_i64(6)) != 0;
    return d;
}

// Where the draft's mail stands: being sent, or maybe sent with the answer given (whole, or
// whether there is one).
Status add_send_state(const AppState::DraftSends& sends, nlohmann::ordered_json& d, const Stmt& st, int state_column,
                      bool whole_answer) {
    const std::string stored_state = LUNARO_TRY(st.get_text(state_column));
    const std::string stored_answer = LUNARO_TRY(st.get_text(state_column + 1));
    DraftSendState send = draft_send_state(sends, d["id"].get<int64_t>(), stored_state, stored_answer);
    d["sending"] = send.sending;
    if (whole_answer) d["maybe_sent"] = std::move(send.maybe_sent);
    else d["maybe_sent"] = !send.maybe_sent.is_null();
    return {};
}

}  // namespace

std::string attachment_display_name(const std::string& path) {
    const std::string_view last = last_path_component(path);
    if (last.empty() || last == "..") return path;
    return std::string(last);
}

nlohmann::ordered_json attachment_report(const PickedPaths& picked, const std::vector<std::string>& paths) {
    auto files = nlohmann::ordered_json::array();
    int64_t total = 0;
    for (const auto& p : paths) {
        // Only a file the open dialog answered is measured: any other path is reported missing,
        // so that the answer tells nothing of files the user did not choose. A folder, a device
        // or a FIFO is missing too: sending refuses them, so they are no attachment.
        struct stat st {};
        const OpenedPick file = picked.open_picked(p);
        const bool found = file.fd >= 0 && ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode);
        if (file.fd >= 0) ::close(file.fd);
        int64_t bytes = found ? static_cast<int64_t>(st.st_size) : 0;
        nlohmann::ordered_json f;
        f["path"] = p;
        f["name"] = attachment_display_name(p);
        f["bytes"] = bytes;
        f["missing"] = !found;
        files.push_back(std::move(f));
        total += bytes;
    }
    nlohmann::ordered_json out;
    out["files"] = std::move(files);
    out["total"] = total;
    out["limit"] = kMaxAttachmentTotal;
    return out;
}

JsonResult get_draft_command(AppState& state, int64_t id) {
    // The sends before the row: a send that ends meanwhile cannot be read as one cut off.
    auto sends = state.draft_sends.lock();
    auto db = state.db.lock();
    Result<nlohmann::ordered_json> draft = [&]() -> Result<nlohmann::ordered_json> {
        auto st = LUNARO_TRY(Stmt::prepare(*db,
                                           "SELECT id, account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, "
                                           "in_reply_to, refs, attachments, updated_at, send_state, send_answer "
                                           "FROM drafts WHERE id = ?1"));
        LUNARO_TRY(st.bind(1, id));
        if (!LUNARO_TRY(st.step())) return nlohmann::ordered_json(nullptr);
        nlohmann::ordered_json d;
        d["id"] = LUNARO_TRY(st.get_i64(0));
        d["account_id"] = LUNARO_TRY(st.get_i64(1));
        static const char* kTexts[] = {"to_addrs", "cc_addrs", "bcc_addrs", "subject", "body", "in_reply_to", "refs"};
        for (int i = 0; i < 7; ++i) d[kTexts[i]] = LUNARO_TRY(st.get_text(2 + i));
        d["attachments"] = split_draft_attachments(LUNARO_TRY(st.get_text(9)));
        d["updated_at"] = LUNARO_TRY(st.get_i64(10));
        LUNARO_TRY(add_send_state(*sends, d, st, 11, true));
        return d;
    }();
    if (!draft.ok()) return std::move(draft).error();
    return std::move(*draft);
}

JsonResult save_draft_command(AppState& state, const DraftInput& draft) {
    // Paths are stored one per line: a path holding a line break would come back as others.
    for (const auto& p : draft.attachments)
        if (draft_path_breaks_lines(unicode::trim_white_space(p)))
            return Error::classified(ErrorClass::Local, "en vedhæftet fils sti indeholder et linjeskift")
                .context("kunne ikke gemme kladden");
    auto sends = state.draft_sends.lock();
    // The draft is the mail being handed over: it stays what was sent until the send ends.
    if (draft.id && sends->sending.contains(*draft.id)) return draft_in_flight_error(kSaveInFlight);
    auto db = state.db.lock();
    Result<int64_t> id = [&]() -> Result<int64_t> {
        std::string attachments = join_draft_attachments(draft.attachments);
        int64_t now = now_seconds();
        // A draft is only ever changed under its id: one that is gone (its mail sent, or deleted)
        // is never stored again, and a new draft takes an id never given out before.
        auto st = LUNARO_TRY_CTX(
            Stmt::prepare(*db, draft.id ? "UPDATE drafts SET account_id = ?2, to_addrs = ?3, cc_addrs = ?4, bcc_addrs = ?5, "
                                          "subject = ?6, body = ?7, in_reply_to = ?8, refs = ?9, attachments = ?10, "
                                          "updated_at = ?11 WHERE id = ?1"
                                        : "INSERT INTO drafts (account_id, to_addrs, cc_addrs, bcc_addrs, subject, body, "
                                          "in_reply_to, refs, attachments, updated_at) "
                                          "VALUES (?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"),
            "kunne ikke gemme kladden");
        LUNARO_TRY_CTX(st.bind_all(draft.id, draft.account_id, draft.to_addrs, draft.cc_addrs, draft.bcc_addrs,
                                   draft.subject, draft.body, draft.in_reply_to, draft.refs, attachments, now),
                       "kunne ikke gemme kladden");
        LUNARO_TRY_CTX(st.run(), "kunne ikke gemme kladden");
        if (!draft.id) return db->last_insert_rowid();
        return db->changes() == 0 ? int64_t{0} : *draft.id;
    }();
    if (!id.ok()) return std::move(id).error();
    if (*id == 0) return draft_gone_error(*sends, *draft.id);
    return nlohmann::ordered_json(*id);
}

JsonResult list_drafts_command(AppState& state, int64_t account_id) {
    auto sends = state.draft_sends.lock();
    auto db = state.db.lock();
    Result<nlohmann::ordered_json> list = [&]() -> Result<nlohmann::ordered_json> {
        auto st = LUNARO_TRY(Stmt::prepare(*db,
                                           "SELECT id, account_id, subject, to_addrs,\n"
                                           "substr(replace(replace(body, char(10), ' '), char(13), ' '), 1, 200),\n"
                                           "updated_at, length(attachments) > 0, send_state, send_answer\n"
                                           "FROM drafts\n"
                                           "WHERE account_id = ?1\n"
                                           "ORDER BY updated_at DESC, id DESC"));
        LUNARO_TRY(st.bind(1, account_id));
        auto rows = nlohmann::ordered_json::array();
        while (LUNARO_TRY(st.step())) {
            auto d = LUNARO_TRY(map_draft_summary_row(st));
            LUNARO_TRY(add_send_state(*sends, d, st, 7, false));
            rows.push_back(std::move(d));
        }
        return rows;
    }();
    if (!list.ok()) return std::move(list).error();
    return std::move(*list);
}

JsonResult delete_draft_command(AppState& state, int64_t id) {
    auto sends = state.draft_sends.lock();
    if (sends->sending.contains(id)) return draft_in_flight_error(kDeleteInFlight);
    Result<int64_t> deleted = [&]() -> Result<int64_t> {
        auto db = state.db.lock();
        auto st = LUNARO_TRY(Stmt::prepare(*db, "DELETE FROM drafts WHERE id = ?1"));
        LUNARO_TRY(st.bind(1, id));
        LUNARO_TRY(st.run());
        return db->changes();
    }();
    if (!deleted.ok()) return std::move(deleted).error();
    // A page still showing the draft is told where it went, should it save it again.
    if (*deleted > 0) sends->gone.emplace(id, false);
    return nlohmann::ordered_json(nullptr);
}

JsonResult set_signature_command(AppState& state, int64_t account_id, const std::string& signature) {
    Status st = [&]() -> Status {
        auto db = state.db.lock();
        auto stmt = LUNARO_TRY_CTX(Stmt::prepare(*db, "UPDATE accounts SET signature = ?2 WHERE id = ?1"),
                                   "kunne ikke gemme signaturen");
        LUNARO_TRY_CTX(stmt.bind_all(account_id, signature), "kunne ikke gemme signaturen");
        LUNARO_TRY_CTX(stmt.run(), "kunne ikke gemme signaturen");
        return {};
    }();
    if (!st.ok()) return std::move(st).error();
    return nlohmann::ordered_json(nullptr);
}

namespace {

JsonResult send_once(AppState& state, int64_t account_id, const OutgoingMessage& message) {
    // It may have broken after the server took the mail: the draft is kept as maybe sent.
    auto crashed = [](const char* what) {
        CommandError e;
        e.detail = std::string(kSendCrashedDetail) + what;
        e.cls = ErrorClass::Local;
        e.action = std::string(kMaybeSentAdvice);
        return e;
    };
    try {
        auto sent = send_message_blocking(state, account_id, message);
        if (!sent.ok()) return sent.error();
        nlohmann::ordered_json out;
        out["saved_to_sent"] = sent.value().saved_to_sent;
        return out;
    } catch (const std::exception& e) {
        return crashed(e.what());
    } catch (...) {
        return crashed("ukendt fejl");
    }
}

}  // namespace

JsonResult send_message_command(const AppHandle& app, int64_t account_id, const OutgoingMessage& message,
                                std::optional<int64_t> draft_id) {
    AppState& state = app.state();
    auto mark = begin_send(state, account_id, draft_id);
    if (!mark.ok()) return std::move(mark.error());
    JsonResult answer = send_once(state, account_id, message);
    const DraftSendOutcome outcome = draft_send_outcome(answer);
    // The mail went out: its draft goes too, also when no page is left to remove it.
    mark.value().finish(outcome, answer.ok() ? CommandError{} : answer.error());
    if (!draft_id) return answer;
    // Every page hears it: one opened since (or reloaded) shows the draft as being sent.
    nlohmann::ordered_json ended;
    ended["draftId"] = *draft_id;
    ended["ok"] = answer.ok();
    if (answer.ok()) ended["value"] = answer.value();
    else ended["error"] = serialize_command_error(answer.error());
    app.emit("draft-send-ended", ended);
    return answer;
}

nlohmann::ordered_json check_recipients(const std::string& field) {
    return nlohmann::ordered_json(invalid_recipients(field));
}

}  // namespace lunaro
