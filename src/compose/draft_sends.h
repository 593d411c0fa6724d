// Where a draft's mail stands: being handed to its SMTP server in this run, maybe sent, or an
// ordinary draft. The back end hands a mail over, so it is here that a second hand-over of a
// draft whose first is still under way is refused, whatever the page shows.
//
// The store keeps the state with the draft (`send_state`, `send_answer`), written before the
// mail leaves and settled by one statement with the send's outcome, so that a run that ends
// mid-send (quit, killed) leaves the draft as maybe sent. Only this run's own sends are under
// way: a draft the store marks as sending that no send of this run holds was cut off.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

enum class DraftSendOutcome { Sent, MaybeSent, NotSent };

// What a send's answer says of the mail: delivered (also when only its copy in Sent failed),
// maybe delivered (the server took it whole and never answered, or the send broke down where
// nobody can say how far it came), or not delivered.
DraftSendOutcome draft_send_outcome(const CommandResult<nlohmann::ordered_json>& answer);

// Proof that a mail of an account, and of a draft where it has one, is being handed over: the
// account is not removed and the draft not sent again, changed or deleted until the mark goes.
class SendMark {
public:
    SendMark(const SendMark&) = delete;
    SendMark& operator=(const SendMark&) = delete;
    SendMark(SendMark&& o) noexcept
        : state_(o.state_), account_id_(o.account_id_), draft_id_(o.draft_id_) {
        o.state_ = nullptr;
    }
    SendMark& operator=(SendMark&&) = delete;
    // Without an outcome the store keeps the draft as sending, which reads as cut off: maybe sent.
    ~SendMark() { release(); }

    // Writes the outcome to the draft in one statement: sent removes it, maybe sent keeps it
    // with `answer`, not sent makes it an ordinary draft again. Then the mark goes.
    void finish(DraftSendOutcome outcome, const CommandError& answer);

private:
    friend CommandResult<SendMark> begin_send(AppState& state, int64_t account_id, std::optional<int64_t> draft_id);
    SendMark(AppState& state, int64_t account_id, std::optional<int64_t> draft_id)
        : state_(&state), account_id_(account_id), draft_id_(draft_id) {}
    void release();
    AppState* state_;
    int64_t account_id_;
    std::optional<int64_t> draft_id_;
};

// Marks a send of the account's mail, and the draft as sending in the store before the mail
// leaves. Refused while a send of the draft is under way, and for a draft that is gone.
CommandResult<SendMark> begin_send(AppState& state, int64_t account_id, std::optional<int64_t> draft_id);

// The draft's state from its stored columns and this run's sends (`sends` held since before
// the columns were read): `maybe_sent` is the answer of the send that may have delivered it (a
// made-up one for a send cut off), else null.
struct DraftSendState {
    bool sending = false;
    nlohmann::ordered_json maybe_sent;
};
DraftSendState draft_send_state(const AppState::DraftSends& sends, int64_t draft_id, std::string_view stored_state,
                                std::string_view stored_answer);

// A draft whose mail is being sent is not sent again, changed or deleted until the send ends.
// `detail` says which was refused.
CommandError draft_in_flight_error(std::string_view detail);
inline constexpr std::string_view kSendInFlight = "mailen er allerede ved at blive sendt";
inline constexpr std::string_view kSaveInFlight = "kladden kan ikke gemmes, mens dens mail sendes";
inline constexpr std::string_view kDeleteInFlight = "kladden kan ikke slettes, mens dens mail sendes";

// A save or a send that names a draft no longer stored: never stored again under its id, which
// is never given out again either. Says where it went where this run saw it go.
CommandError draft_gone_error(const AppState::DraftSends& sends, int64_t draft_id);
inline constexpr std::string_view kDraftGoneDetail = "kladden findes ikke længere";
inline constexpr std::string_view kDraftSentDetail = "kladdens mail er sendt";
inline constexpr std::string_view kDraftDeletedDetail = "kladden er slettet";

// The detail of a send that broke down (an exception caught around it), followed by what broke.
inline constexpr std::string_view kSendCrashedDetail = "afsendelsen brød sammen: ";

// The answer kept for a draft whose send was cut off before its outcome was stored.
inline constexpr std::string_view kSendCutDetail = "afsendelsen blev afbrudt, før serverens svar blev gemt";

}  // namespace lunaro
