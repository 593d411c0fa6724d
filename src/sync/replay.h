// Carrying out a folder's queued moves and purges on the server, on the folder's own session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/shared_sql.h"

namespace lunaro {

class ImapConnection;

// Purge for the stored operation text "purge"; every other text (archive, move, delete) is a
// move to the operation's target folder.
MessageOpKind message_op_kind(std::string_view op);

struct QueuedOp {
    int64_t message_id = 0;
    uint32_t uid = 0;
    MessageOpKind kind = MessageOpKind::Move;
    std::optional<std::string> target_name;  // the target folder's name as stored
    int64_t revision = 0;
    // Sent by an earlier run whose answer never came: whether it happened is read from the
    // server before anything is sent again.
    bool in_doubt = false;
    std::string header_message_id = {};  // the message's Message-ID header as stored ("" for none)

    bool operator==(const QueuedOp&) const = default;
};

struct OpStatus {
    enum class Kind {
        Done,         // the message has left the folder on the server
        NotExpunged,  // flagged \Deleted (after a copy, for a move) but still there: no UIDPLUS
        Failed,       // `text` says why
        InDoubt,      // sent, but the connection went before the answer came
    };
    Kind kind = Kind::Done;
    std::string text;
    bool copied = false;  // in doubt after the copy of a copy-and-flag move was answered
    bool final = false;   // failed for good: not tried again

    static OpStatus done() { return {Kind::Done, {}}; }
    static OpStatus not_expunged() { return {Kind::NotExpunged, {}}; }
    static OpStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    static OpStatus in_doubt(bool copied = false) { return {Kind::InDoubt, {}, copied}; }
    static OpStatus given_up(std::string why) { return {Kind::Failed, std::move(why), false, true}; }
    bool operator==(const OpStatus&) const = default;
};

// Where a carried-out move put the message: the target folder's name as stored and, when the
// server told, the message's UID there. A choice the user made meanwhile follows it there.
struct Arrival {
    std::string folder;
    std::optional<uint32_t> uid;

    bool operator==(const Arrival&) const = default;
};

struct OpOutcome {
    int64_t message_id = 0;
    int64_t revision = 0;
    OpStatus status;
    std::optional<Arrival> arrival;

    bool operator==(const OpOutcome&) const = default;
};

// One outcome per operation: moves without a target first (at their place in the list), then
// each target folder's group, then the purges. Only a failed CAPABILITY fails the call
// ("kunne ikke spørge serveren, hvad den kan"). `session` has the folder selected; `queued_ops`
// is not empty. When the connection goes while a command waits for its answer, that command's
// operations are in doubt and the ones not yet sent get no outcome (they stay queued as they
// are).
Result<std::vector<OpOutcome>> replay_queued_ops(ImapConnection& session, const std::vector<QueuedOp>& queued_ops);

// UID STORE +FLAGS.SILENT (\Deleted), then UID EXPUNGE of the same set when the server offers
// UIDPLUS. A plain EXPUNGE is never sent. `uid_set` is a UID set text ("3,5:7"). In doubt
// when the connection went before an answer.
OpStatus purge_messages_on_server(ImapConnection& session, std::string_view uid_set, bool has_uidplus);

}  // namespace lunaro
