// Carrying out a folder's queued moves and purges on the server, on the folder's own session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/shared_sql.h"
#include "sync/op_life.h"

namespace lunaro {

class ImapConnection;

// Purge for the stored operation text "purge"; every other text (archive, move, delete) is a
// move to the operation's target folder.
MessageOpKind message_op_kind(std::string_view op);

// Written and committed before each command that changes the server (sync/op_life.h), with what
// was read just before a move group's first command.
using SendMark =
    std::function<Status(const std::vector<const QueuedOp*>&, SentStep, const CopiedUids&, const BeforeSending&)>;

// One outcome per operation: moves without a target first (at their place in the list), then
// each target folder's group, then the purges. Only a failed CAPABILITY ("kunne ikke spørge
// serveren, hvad den kan") or a failed `mark` fails the call; a failed mark sends nothing more.
// `session` has the folder selected; `queued_ops` is not empty. When the connection goes while
// a command waits for its answer, that command's operations are in doubt and the ones not yet
// sent get no outcome (they stay queued as they are). A move's outcome names where the copy
// went once it was made. Each move group starts with STATUS of its target (UIDNEXT, UIDVALIDITY)
// and, where that answered, UID FETCH (RFC822.SIZE INTERNALDATE) of its messages, which tell this
// command's copy from a like message there should the answer be lost; what is refused stays
// unknown.
Result<std::vector<OpOutcome>> replay_queued_ops(ImapConnection& session, const std::vector<QueuedOp>& queued_ops,
                                                 const SendMark& mark = {});

// UID STORE +FLAGS.SILENT (\Deleted), then UID EXPUNGE of the same set when the server offers
// UIDPLUS. A plain EXPUNGE is never sent. `uid_set` is a UID set text ("3,5:7"). In doubt
// when the connection went before an answer.
OpStatus purge_messages_on_server(ImapConnection& session, std::string_view uid_set, bool has_uidplus);

}  // namespace lunaro
