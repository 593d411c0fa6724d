// The life of a queued mail operation, from the user's choice to the server's answer, in one
// place. Its states and what the store holds in each:
//
//   queued    A `message_ops` row: the user's newest choice for the message (kind, target,
//             revision, batch). Nothing has gone to the server for it.
//   read      A folder's run has read the row for its replay: `AppState::ops_in_flight` holds the
//             revision read (memory only; a restart finds the row queued again).
//   sent      Before a command that changes the server leaves, a `sent_ops` row is written and
//             committed: the revision, kind, batch and target that command carries out, and its
//             step (a MOVE; a COPY; the copy made, with its UID in the target where the server
//             named it, and the flag STORE with its UID EXPUNGE; a removal's STORE and UID
//             EXPUNGE). A move's mark also holds the target's UIDNEXT and UIDVALIDITY as STATUS
//             gave them, and the original's RFC822.SIZE and INTERNALDATE as a UID FETCH gave
//             them, just before its first command. The user's row is left as the user made it.
//   answered  The answer came: the outcome is written (done, not expunged, failed) and the
//             `sent_ops` row goes in the same transaction. A failure after the copy was made
//             keeps the row at its copy step, so that the next run only removes the original.
//   in doubt  A `sent_ops` row found when a folder's run reads its queue: an earlier run lost the
//             answer, or the program ended (killed, crashed) after the command left. It is never
//             sent blindly again: `settle_sent_ops` reads from the server what became of what
//             was sent, against the target it was sent to, before anything else goes out for
//             the message. Undo answers 0 for the revision that was sent.
//   newer     The user chose again while a choice was sent or in doubt: the `message_ops` row
//             carries the newer choice (a higher revision) and `sent_ops` still says what was
//             sent. What was sent is settled first; then the newer choice is carried out from
//             where the message now is: sent again from the folder when nothing happened, or
//             followed into the target when the move happened (the row moves there with its
//             UID, and that folder's run carries the choice out: a delete moves it from there
//             to the trash, a permanent delete removes the copy). Where the message cannot be
//             found, the choice is given up with a text that names the folder it is in. Undo of
//             the newer choice puts the row back as the choice that was sent.
//   given up  `attempts` reached MAX_OP_ATTEMPTS (listed by `failed_ops`): never read again.
//             One given up while what was sent was settled is decided: its queued and
//             `sent_ops` rows go, its text is kept in `given_up_ops` (see the rules below), as
//             the text hands the question to the user.
//
// A settlement that cannot read the target (refused, a folder gone) counts as an attempt of the
// operation and leaves it in doubt; the folder's run goes on. A lost connection fails the run
// and leaves everything as it was. Rows of an earlier version that carry only the text
// OP_SENT_WITHOUT_ANSWER are taken as sent, their step read from the server's capabilities.
//
// Rules that hold across the states:
//
//   - What was sent goes with its queued row: when a row goes with its target folder (the server
//     said the folder does not exist), its `sent_ops` row goes too, and a message that has a
//     `sent_ops` row but no queued row (left by an earlier version) is over once the user chooses
//     again. Whatever the server did, the folder's next run shows the message where it is.
//   - A message's revisions never repeat: a new row starts above the revision that was sent or is
//     being replayed, so an undo or an outcome never takes the new choice for the old one.
//   - The copy is proven by what it is, never guessed, and never found by a server's search of a
//     header: the server matches the header as written, while the store keeps the Message-ID as
//     this program's parser reads it (an older form mail still carries, a space or a comment
//     inside the brackets, reads otherwise). The command's copy is the one the server named
//     (COPYUID), or a message of the target at or above the UIDNEXT the mark recorded, in the same
//     UIDVALIDITY, whose RFC822.SIZE and INTERNALDATE equal the original's as the mark recorded
//     them (COPY and MOVE keep both) and whose Message-ID, as this program reads the fetched
//     header field, is the original's; one copy for one original. The target's messages from that
//     UIDNEXT are read (one UID FETCH of the three), as far as its UIDNEXT now but at most the
//     copies looked for and 500 more: a copy beyond (more than 500 other arrivals between the
//     STATUS and the command) is not seen. Anything else there is another message (a resend, a
//     list's copy, a filter's delivery, the same mail filed twice): the original stays and the
//     COPY is sent again, as a second copy is better than a loss, and an original is never
//     removed while its copy is unproven. What was not read decides nothing: a move whose message
//     left the folder is said to be elsewhere ("beskeden er hverken i …") only where every message
//     that could be its copy was read. A mark without a recorded UIDNEXT, size or date (an earlier
//     version's, or a STATUS or FETCH refused), or a target made anew since, proves nothing: the
//     target's newest 500 are read, and a like message there only hints.
//   - Whether the original is still in its folder is asked by its UID there, in the UIDVALIDITY
//     the row was stored in. In a folder made anew (a new UIDVALIDITY) its UIDs name other
//     messages: the original is read for among the messages of its size (a search by size), or,
//     where the mark holds no size (a removal's, an earlier version's), among those the server's
//     search by Message-ID finds and the folder's newest 500, by its Message-ID as read; where not
//     every message that could be it was read, the text says that this cannot be seen.
//   - What was sent decides the text when its target is gone (the server says it does not exist):
//     a move in doubt into it is not given up with the folder list, but settled by its own
//     folder's run. Where the message has left the folder (or, after the copy was made, was
//     flagged there), the move was carried out and nothing is listed; where it is still there,
//     the move was not carried out or its copy went with the target, so the original is never
//     removed and the move is given up as not carried out ("kunne ikke flytte til …: mappen
//     findes ikke længere på serveren"; a MOVE is sent again, refused, and given up by the next
//     folder list); where the folder was made anew as well, the text says that this cannot be
//     seen.
//   - A newer choice follows the copy to the row that holds it: the row already stored in the
//     target (its run came first) takes the choice and the source's row goes; else the row moves
//     onto the copy's UID. Without UIDPLUS the flagged original stays on the server, so it keeps
//     its own row (hidden while flagged, shown if another client takes the flag away) and the
//     copy gets a row of its own, which carries the choice.
//   - The newest choice wins over a permanent delete in doubt: a purge found flagged is finished
//     (UID EXPUNGE) only when no newer choice replaced it; otherwise the flag is taken off and the
//     newer choice is carried out from the folder.
//   - A target gone from the folder list may have been renamed: the listed folder whose STATUS
//     shows the UIDVALIDITY the mark recorded (one stored with it, or one not synchronised yet)
//     is asked instead, and texts name the folder as it is called now.
//   - After a settlement or a give-up the row follows the server again. A choice given up while
//     what was sent was settled is decided: its text is kept apart (`given_up_ops`, listed by
//     `failed_ops`), and the message's row goes where the server no longer has it in the folder,
//     and shows where it still has it.
//   - A folder whose UIDVALIDITY changed settles what was sent against the targets first: a
//     proven copy keeps its row (it moves to the target), and "not carried out" is said only
//     where the target shows that; where that cannot be seen, the text says so.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/sqlite.h"
#include "core/store/shared_sql.h"
#include "platform/imap_adapter.h"

namespace lunaro {

class RunSession;

// How far the command that was sent got.
enum class SentStep {
    Move,     // UID MOVE sent
    Copy,     // UID COPY sent, its answer not known
    Copied,   // the copy made; the flag STORE (and UID EXPUNGE) of the original sent
    Purge,    // the removal's STORE (and UID EXPUNGE) sent
    Unknown,  // marked by an earlier version: read from the server's capabilities
};

// What a message is on the server beside its Message-ID: COPY and MOVE keep both.
struct MessageFacts {
    uint32_t size = 0;          // RFC822.SIZE
    int64_t internal_date = 0;  // INTERNALDATE, seconds since the epoch (UTC)

    bool operator==(const MessageFacts&) const = default;
};
using FactsByUid = std::map<uint32_t, MessageFacts>;

// What a move group's copy is later told by, read just before its first command leaves: the
// target's STATUS, and the facts of the originals (by UID in the folder).
struct BeforeSending {
    ImapSelectInfo target;
    FactsByUid originals;
};

// What went to the server for a message, kept apart from the user's newest choice.
struct SentOp {
    int64_t revision = 0;
    int64_t batch = 0;
    MessageOpKind kind = MessageOpKind::Move;
    std::optional<std::string> target_name;  // as sent
    SentStep step = SentStep::Move;
    std::optional<uint32_t> copy_uid;  // the copy's UID in the target (COPYUID)
    // The target just before the command left: a message found there is the command's copy only
    // at or above this UIDNEXT, in this UIDVALIDITY. Absent where it was never known.
    std::optional<uint32_t> target_uidnext;
    std::optional<uint32_t> target_uidvalidity;
    // The original as the command found it: its copy has the same.
    std::optional<MessageFacts> original;
    // The target is not in the account's folder list: the folders it may have been renamed to.
    bool target_listed = true;
    std::vector<std::string> renamed_candidates;

    bool operator==(const SentOp&) const = default;
};

struct QueuedOp {
    int64_t message_id = 0;
    uint32_t uid = 0;
    MessageOpKind kind = MessageOpKind::Move;
    std::optional<std::string> target_name;  // the target folder's name as stored
    int64_t revision = 0;
    // Sent by an earlier run (or a program that ended) without a known answer: settled from the
    // server before anything is sent again.
    std::optional<SentOp> sent = {};
    std::string header_message_id = {};  // the message's Message-ID header as stored ("" for none)
    int64_t batch = 0;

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
    // What was sent stays recorded: in doubt, a settlement that could not read the server, or
    // a removal that failed after the copy was made.
    bool sent_kept = false;
    bool final = false;  // failed for good: not tried again
    // Given up while settling what was sent: decided, the row follows the server; `left`: the
    // message is no longer in the folder.
    bool decided = false;
    bool left = false;

    static OpStatus done() { return {Kind::Done, {}}; }
    static OpStatus not_expunged() { return {Kind::NotExpunged, {}}; }
    static OpStatus failed(std::string why) { return {Kind::Failed, std::move(why)}; }
    static OpStatus in_doubt() { return {Kind::InDoubt, {}, true}; }
    static OpStatus unsettled(std::string why) { return {Kind::Failed, std::move(why), true}; }
    static OpStatus decided_text(std::string why, bool left) {
        return {Kind::Failed, std::move(why), false, true, true, left};
    }
    bool operator==(const OpStatus&) const = default;
};

// Where a move put the message: the target folder's name as stored and, when known, the
// message's UID there. A choice the user made meanwhile follows it there.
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

// Made on first use, beside the schema's tables; rows of an earlier version gain the columns they
// lack. The caller holds the database lock.
Status ensure_sent_ops(Db& db);

// The folder's queued operations with fewer than MAX_OP_ATTEMPTS attempts, in UID order, each
// with what was sent for it. The caller holds the database lock.
Result<std::vector<QueuedOp>> read_queued_ops(Db& db, int64_t mailbox_id);

// UID FETCH (RFC822.SIZE INTERNALDATE) of `uids` in the selected folder: the facts of those the
// server answers with both. Nothing is sent for none.
Result<FactsByUid> fetch_message_facts(ImapConnection& session, const std::vector<uint32_t>& uids);

// Written and committed before the command of `step` leaves for `ops` (`copied`: the COPY's
// COPYUID, for the copy step; `before`: what was read before the group's first command). The
// caller holds the database lock.
Status mark_sent(Db& db, const std::vector<const QueuedOp*>& ops, SentStep step, const CopiedUids& copied,
                 const BeforeSending& before);

// Writes the outcomes in one transaction: an answer clears what was sent and carries out the
// outcome at the revision that was sent; a newer choice follows the message. The caller holds
// the database lock.
Status record_op_outcomes(Db& db, const std::vector<OpOutcome>& outcomes);

// Before newer choices replace rows: what an earlier version marked as sent is kept apart, and
// what was sent for a row that went (none queued now, none being replayed) is over. The caller
// holds the database lock, inside its transaction.
Status keep_sent_choices(Db& db, const AppState& state, const std::vector<int64_t>& message_ids);

// The moves queued into a folder the server said does not exist (`shown`: its name as the folder
// list shows it) are given up with a text that says so (one given up before keeps its own) and
// go, with what was sent for them; but a move whose command into it left without an answer is
// left to its own folder's settlement, as what the server did decides. The caller holds the
// database lock, inside its transaction.
Status give_up_moves_into(Db& db, int64_t folder_id, const std::string& shown);

// Undo of one batch: 0 when one of its rows may be on its way (the revision a running replay
// read, or the one sent); otherwise every row of the batch is withdrawn, a newer choice over a
// sent one by putting the row back as the choice that was sent. Answers how many. The caller
// holds the database lock.
Result<uint64_t> withdraw_batch(Db& db, const AppState& state, int64_t batch);

// Settles, on the run's session with `folder` selected, every operation of `queued` that was
// sent without a known answer (see the head of this file); the others and those to be sent
// again go to `to_send`, the settled ones' outcomes to `settled`. Only a failure of the folder
// itself (its searches, its SELECT again, a lost connection) fails the call; `settled` then
// holds what was settled before it, for the caller to write.
Status settle_sent_ops(RunSession& run, const std::string& folder, uint32_t uidvalidity,
                       const std::vector<QueuedOp>& queued, std::vector<QueuedOp>& to_send,
                       std::vector<OpOutcome>& settled);

// The same for a folder whose UIDVALIDITY changed (`uidvalidity` the new one, `uidnext` as its
// SELECT named it), before its local copy is dropped: what was sent is read from the targets, and
// the folder is read for the message by what it is (see the head of this file). A proven move
// keeps its row, in the target; every other operation in doubt is decided with a text that says
// what is known (not carried out, copied but not removed, or not to be told). Operations never
// sent are left to the reset.
Status settle_sent_ops_before_reset(RunSession& run, const std::string& folder, uint32_t uidvalidity,
                                    std::optional<uint32_t> uidnext, const std::vector<QueuedOp>& queued,
                                    std::vector<OpOutcome>& settled);

}  // namespace lunaro
