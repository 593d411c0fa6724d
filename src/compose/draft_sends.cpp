#include "compose/draft_sends.h"

#include "compose/send_message.h"
#include "compose/smtp_send.h"

namespace lunaro {

DraftSendOutcome draft_send_outcome(const CommandResult<nlohmann::ordered_json>& answer) {
    if (answer.ok()) return DraftSendOutcome::Sent;
    const std::string& detail = answer.error().detail;
    if (detail.starts_with(kCopyMissingDetail)) return DraftSendOutcome::Sent;
    if (detail == kMaybeSentDetail) return DraftSendOutcome::MaybeSent;
    return DraftSendOutcome::NotSent;
}

void DraftSendMark::finish(DraftSendOutcome outcome, const CommandError& answer) {
    if (!state_) return;
    auto sends = state_->draft_sends.lock();
    sends->sending.erase(draft_id_);
    if (outcome == DraftSendOutcome::MaybeSent) sends->maybe_sent[draft_id_] = answer;
    state_ = nullptr;
}

std::optional<DraftSendMark> begin_draft_send(AppState& state, int64_t draft_id) {
    auto sends = state.draft_sends.lock();
    if (!sends->sending.insert(draft_id).second) return std::nullopt;
    // Sent again on purpose: what the last send left says nothing of this one.
    sends->maybe_sent.erase(draft_id);
    return DraftSendMark(state, draft_id);
}

DraftSendState draft_send_state(AppState& state, int64_t draft_id) {
    auto sends = state.draft_sends.lock();
    DraftSendState out;
    out.sending = sends->sending.contains(draft_id);
    if (auto it = sends->maybe_sent.find(draft_id); it != sends->maybe_sent.end()) out.maybe_sent = it->second;
    return out;
}

void forget_draft_send(AppState& state, int64_t draft_id) { state.draft_sends.lock()->maybe_sent.erase(draft_id); }

CommandError draft_in_flight_error(std::string_view detail) {
    CommandError e;
    e.detail = std::string(detail);
    e.cls = ErrorClass::Busy;
    e.action = "Mailen er ved at blive sendt. Vent, til serveren har svaret.";
    return e;
}

}  // namespace lunaro
