/*
 * Guards a draft against being handed over twice and records how each hand-over ended. begin_send
 * marks the draft both in its row and in the shared in-memory set, and the SendMark it returns
 * settles the row and clears the set. draft_send_state compares the two: a row marked as sending
 * whose id is not in the set belongs to a send that was cut off. Where both locks are held,
 * draft_sends is taken before the database; taking them the other way round in one place could
 * deadlock.
 */
#include "compose/draft_sends.h"

#include <cstdio>

#include "compose/send_message.h"
#include "compose/smtp_send.h"

namespace lunaro {

namespace {

// An empty optional means no such row, kept apart from a failed read because begin_send answers
// the two differently.
Result<std::optional<int64_t>> draft_account(Db& db, int64_t draft_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT account_id FROM drafts WHERE id = ?1"));
    LUNARO_TRY(st.bind(1, draft_id));
    if (!LUNARO_TRY(st.step())) return std::optional<int64_t>();
    return std::optional<int64_t>(LUNARO_TRY(st.get_i64(0)));
}

// One statement, so that the mark and the outcome are stored together or not at all.
Status settle_draft(Db& db, int64_t draft_id, DraftSendOutcome outcome, const CommandError& answer) {
    if (outcome == DraftSendOutcome::Sent) {
        auto st = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM drafts WHERE id = ?1 AND send_state = 'sending'"));
        LUNARO_TRY(st.bind(1, draft_id));
        return st.run();
    }
    const bool maybe = outcome == DraftSendOutcome::MaybeSent;
    auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE drafts SET send_state = ?2, send_answer = ?3 "
                                           "WHERE id = ?1 AND send_state = 'sending'"));
    // Not sent stores two empty texts, which draft_send_state reads as an ordinary draft. The
    // replace handler matters because dump would otherwise throw on invalid UTF-8 in the answer.
    LUNARO_TRY(st.bind_all(draft_id, std::string(maybe ? "maybe_sent" : ""),
                           maybe ? serialize_command_error(answer).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
                                 : std::string()));
    return st.run();
}

nlohmann::ordered_json cut_answer() {
    CommandError e;
    e.detail = std::string(kSendCutDetail);
    e.cls = ErrorClass::Unknown;
    e.action = std::string(kMaybeSentAdvice);
    return serialize_command_error(e);
}

}  // namespace

DraftSendOutcome draft_send_outcome(const CommandResult<nlohmann::ordered_json>& answer) {
    if (answer.ok()) return DraftSendOutcome::Sent;
    const std::string& detail = answer.error().detail;
    // The outcome is read from the detail text alone. A detail that no longer matches these
    // constants falls through to NotSent, and the draft becomes an ordinary one that can be sent
    // again.
    if (detail.starts_with(kCopyMissingDetail)) return DraftSendOutcome::Sent;
    if (detail == kMaybeSentDetail || detail.starts_with(kSendCrashedDetail)) return DraftSendOutcome::MaybeSent;
    return DraftSendOutcome::NotSent;
}

CommandResult<SendMark> begin_send(AppState& state, int64_t account_id, std::optional<int64_t> draft_id) {
    auto sends = state.draft_sends.lock();
    if (draft_id) {
        // The sends lock is held from this test to the insert below, so two calls for one draft
        // cannot both pass.
        if (sends->sending.contains(*draft_id)) return draft_in_flight_error(kSendInFlight);
        auto db = state.db.lock();
        auto owner = draft_account(*db, *draft_id);
        if (!owner.ok()) return describe_error(std::move(owner).error().context("kunne ikke notere afsendelsen"));
        if (!*owner) return draft_gone_error(*sends, *draft_id);
        if (**owner != account_id) {
            CommandError e;
            e.detail = "kladden hører til en anden konto end afsenderens";
            e.cls = ErrorClass::Unknown;  // a wrong argument, not the local disk
            return e;
        }
        // Before the mail leaves: a run that ends before the outcome is stored leaves it maybe sent.
        Status marked = [&]() -> Status {
            auto st = LUNARO_TRY(Stmt::prepare(*db, "UPDATE drafts SET send_state = 'sending', send_answer = '' WHERE id = ?1"));
            LUNARO_TRY(st.bind(1, *draft_id));
            return st.run();
        }();
        if (!marked) return describe_error(std::move(marked).error().context("kunne ikke notere afsendelsen"));
        // Done only once the row is marked: the failure returns above leave the set and the
        // account count untouched, with nothing to undo.
        sends->sending.insert(*draft_id);
    }
    // A count, not a flag, since one account can have several sends at once: two begun and one
    // ended leave 1. Mail without a draft is counted too.
    ++sends->accounts[account_id];
    // A mark moved from on the way out has a null state_, so its destructor returns before asking
    // for the sends lock still held here.
    return SendMark(state, account_id, draft_id);
}

void SendMark::finish(DraftSendOutcome outcome, const CommandError& answer) {
    if (!state_) return;
    if (draft_id_) {
        auto sends = state_->draft_sends.lock();
        Status done = [&]() -> Status {
            auto db = state_->db.lock();
            return settle_draft(*db, *draft_id_, outcome, answer);
        }();
        // Left as sending, the draft reads as cut off: maybe sent, never an ordinary draft.
        if (!done) std::fprintf(stderr, "kunne ikke gemme, hvordan afsendelsen af en kladde endte: %s\n", done.error().text.c_str());
        else if (outcome == DraftSendOutcome::Sent) sends->gone[*draft_id_] = true;
    }
    // Comes after the block above has let go of the sends lock, which release() takes itself. It
    // runs also when the store failed, so the account and draft do not stay blocked.
    release();
}

// Called by finish and again by the destructor; the null state_ makes the second call do nothing,
// so the account count is not lowered twice.
void SendMark::release() {
    if (!state_) return;
    auto sends = state_->draft_sends.lock();
    if (draft_id_) sends->sending.erase(*draft_id_);
    if (auto it = sends->accounts.find(account_id_); it != sends->accounts.end() && --it->second <= 0) sends->accounts.erase(it);
    state_ = nullptr;
}

DraftSendState draft_send_state(const AppState::DraftSends& sends, int64_t draft_id, std::string_view stored_state,
                                std::string_view stored_answer) {
    DraftSendState out;
    // The set is asked first: during a live send the row says 'sending' as well, and would
    // otherwise be read as cut off.
    out.sending = sends.sending.contains(draft_id);
    if (out.sending) return out;
    if (stored_state == "maybe_sent") {
        // With exceptions off, unreadable text parses to a discarded value, which is no object. It
        // gets the made-up answer, so the draft still shows as maybe sent.
        auto answer = nlohmann::ordered_json::parse(stored_answer, nullptr, false);
        out.maybe_sent = answer.is_object() ? std::move(answer) : cut_answer();
    } else if (stored_state == "sending") {
        out.maybe_sent = cut_answer();
    }
    return out;
}

CommandError draft_in_flight_error(std::string_view detail) {
    CommandError e;
    e.detail = std::string(detail);
    e.cls = ErrorClass::Busy;
    e.action = "Mailen er ved at blive sendt. Vent, til serveren har svaret.";
    return e;
}

CommandError draft_gone_error(const AppState::DraftSends& sends, int64_t draft_id) {
    CommandError e;
    e.cls = ErrorClass::Unknown;
    // The map holds true for a draft whose mail went out and false for a deleted one; an id not in
    // it gets the answer that leaves both open.
    const auto it = sends.gone.find(draft_id);
    if (it == sends.gone.end()) {
        e.detail = std::string(kDraftGoneDetail);
        e.action = "Kladden er sendt eller slettet et andet sted.";
    } else if (it->second) {
        e.detail = std::string(kDraftSentDetail);
        e.action = "Mailen er allerede sendt, og dens kladde er fjernet.";
    } else {
        e.detail = std::string(kDraftDeletedDetail);
        e.action = "Kladden er slettet et andet sted.";
    }
    return e;
}

}  // namespace lunaro
