// One send of a draft's mail at a time, and what became of the last one, for this run: the
// back end hands a mail to its server, so it is here that a second hand-over of a draft whose
// first is still under way is refused, whatever the page shows. Nothing of it is stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

enum class DraftSendOutcome { Sent, MaybeSent, NotSent };

// What a send's answer says of the mail: delivered (also when only its copy in Sent failed),
// maybe delivered (the server took it whole and never answered), or not delivered.
DraftSendOutcome draft_send_outcome(const CommandResult<nlohmann::ordered_json>& answer);

// Proof that a draft's mail is being sent; the mark goes when the send ends, with its outcome.
class DraftSendMark {
public:
    DraftSendMark(const DraftSendMark&) = delete;
    DraftSendMark& operator=(const DraftSendMark&) = delete;
    DraftSendMark(DraftSendMark&& o) noexcept : state_(o.state_), draft_id_(o.draft_id_) { o.state_ = nullptr; }
    DraftSendMark& operator=(DraftSendMark&&) = delete;
    // Without an outcome (a send that broke off): as not sent.
    ~DraftSendMark() { finish(DraftSendOutcome::NotSent, {}); }

    // A maybe-sent mail keeps `answer` for the draft until it is sent again or deleted.
    void finish(DraftSendOutcome outcome, const CommandError& answer);

private:
    friend std::optional<DraftSendMark> begin_draft_send(AppState& state, int64_t draft_id);
    DraftSendMark(AppState& state, int64_t draft_id) : state_(&state), draft_id_(draft_id) {}
    AppState* state_;
    int64_t draft_id_;
};

// Marks the draft's mail as being sent, or none when a send of it is already under way.
std::optional<DraftSendMark> begin_draft_send(AppState& state, int64_t draft_id);

struct DraftSendState {
    bool sending = false;
    std::optional<CommandError> maybe_sent;  // the answer of a send that may have delivered it
};
DraftSendState draft_send_state(AppState& state, int64_t draft_id);

// Forgets the draft's last outcome: its row is gone, or its id names a new draft.
void forget_draft_send(AppState& state, int64_t draft_id);

// A draft whose mail is being sent is not sent again, changed or deleted until the send ends.
// `detail` says which was refused.
CommandError draft_in_flight_error(std::string_view detail);
inline constexpr std::string_view kSendInFlight = "mailen er allerede ved at blive sendt";
inline constexpr std::string_view kSaveInFlight = "kladden kan ikke gemmes, mens dens mail sendes";
inline constexpr std::string_view kDeleteInFlight = "kladden kan ikke slettes, mens dens mail sendes";

}  // namespace lunaro
