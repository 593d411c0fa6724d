#include "sync/replay.h"

#include <map>

#include "core/error_model.h"
#include "platform/imap_adapter.h"
#include "sync/parse/body_structure.h"
#include "sync/uid_ranges.h"
#include "sync/utf7.h"

namespace lunaro {

MessageOpKind message_op_kind(std::string_view op) { return op == "purge" ? MessageOpKind::Purge : MessageOpKind::Move; }

namespace {

bool has_atom(const std::vector<std::string>& caps, std::string_view atom) {
    for (const auto& c : caps) {
        if (c.size() != atom.size()) continue;
        bool same = true;
        for (size_t i = 0; i < c.size() && same; ++i) {
            char a = c[i], b = atom[i];
            if (a >= 'a' && a <= 'z') a = char(a - 'a' + 'A');
            if (b >= 'a' && b <= 'z') b = char(b - 'a' + 'A');
            same = a == b;
        }
        if (same) return true;
    }
    return false;
}

// The command may have been carried out: its answer never came.
bool answer_lost(const ImapConnection& session, const Error& e) {
    return !session.connected() || classify_error(e) == ErrorClass::Network;
}

}  // namespace

OpStatus purge_messages_on_server(ImapConnection& session, std::string_view uid_set, bool has_uidplus) {
    auto ranges = parse_uid_set(uid_set);
    if (!ranges) return OpStatus::failed("kunne ikke markere som slettet: invalid UID set");
    Status st = session.uid_store_flags(*ranges, true, {"\\Deleted"});
    if (!st.ok() && answer_lost(session, st.error())) return OpStatus::in_doubt();
    if (!st.ok()) return OpStatus::failed("kunne ikke markere som slettet: " + st.error().text);
    // Without UIDPLUS only a plain EXPUNGE could remove them, and that would also remove
    // messages other clients flagged: the messages stay, flagged.
    if (!has_uidplus) return OpStatus::not_expunged();
    st = session.uid_expunge(*ranges);
    if (!st.ok() && answer_lost(session, st.error())) return OpStatus::in_doubt();
    if (!st.ok()) return OpStatus::failed("kunne ikke fjerne beskeden: " + st.error().text);
    return OpStatus::done();
}

Result<std::vector<OpOutcome>> replay_queued_ops(ImapConnection& session, const std::vector<QueuedOp>& queued_ops,
                                                 const SendMark& mark) {
    auto caps = LUNARO_TRY_CTX(session.capability(), "kunne ikke spørge serveren, hvad den kan");
    const bool has_move = has_atom(caps, "MOVE");
    const bool has_uidplus = has_atom(caps, "UIDPLUS");

    std::vector<OpOutcome> outcomes;
    std::vector<const QueuedOp*> purges;
    // Target name -> its operations, in list order; groups replayed in name order.
    std::map<std::string, std::vector<const QueuedOp*>> groups;
    for (const auto& op : queued_ops) {
        if (op.kind == MessageOpKind::Purge) purges.push_back(&op);
        else if (op.target_name) groups[*op.target_name].push_back(&op);
        else outcomes.push_back({op.message_id, op.revision, OpStatus::failed("flytningen har ingen målmappe"), std::nullopt});
    }

    auto uids_of = [](const std::vector<const QueuedOp*>& ops) {
        std::vector<uint32_t> uids;
        uids.reserve(ops.size());
        for (const auto* op : ops) uids.push_back(op->uid);
        return uids;
    };
    auto give = [&outcomes](const std::vector<const QueuedOp*>& ops, const OpStatus& status) {
        for (const auto* op : ops) outcomes.push_back({op->message_id, op->revision, status, std::nullopt});
    };
    // Where the copy went, with its UID in the target where the server said it: once a MOVE is
    // done, or a COPY answered whatever became of the removal after it.
    auto give_moved = [&outcomes](const std::vector<const QueuedOp*>& ops, const OpStatus& status,
                                  const std::string& target, const CopiedUids& copied) {
        for (const auto* op : ops) {
            Arrival arrival{target, std::nullopt};
            for (const auto& [from, to] : copied)
                if (from == op->uid) arrival.uid = to;
            outcomes.push_back({op->message_id, op->revision, status, std::move(arrival)});
        }
    };
    const CopiedUids none;
    BeforeSending before;
    auto marked = [&mark, &none, &before](const std::vector<const QueuedOp*>& ops, SentStep step,
                                          const CopiedUids* copied = nullptr) -> Status {
        if (!mark) return {};
        return mark(ops, step, copied ? *copied : none, before);
    };

    for (const auto& [target, ops] : groups) {
        std::vector<uint32_t> uids = uids_of(ops);
        const std::vector<UidRange> ranges = uid_ranges(uids);
        // The texts reach the user: the folder as the folder list shows it.
        const std::string shown = decode_modified_utf7(target);
        auto seen = session.status(target);
        if (!seen && answer_lost(session, seen.error())) return outcomes;  // nothing of the group went
        before.target = seen ? *seen : ImapSelectInfo{};
        before.originals.clear();
        // Without the target's UIDNEXT no copy can be proven: the originals are not asked.
        if (before.target.uidnext && before.target.uidvalidity) {
            auto originals = fetch_message_facts(session, uids);
            if (!originals && answer_lost(session, originals.error())) return outcomes;
            if (originals) before.originals = std::move(*originals);
        }
        if (has_move) {
            LUNARO_TRY(marked(ops, SentStep::Move));
            auto moved = session.uid_move(ranges, target);
            if (!moved && answer_lost(session, moved.error())) {
                give(ops, OpStatus::in_doubt());
                return outcomes;
            }
            if (!moved) give(ops, OpStatus::failed("kunne ikke flytte til " + shown + ": " + moved.error().text));
            else give_moved(ops, OpStatus::done(), target, *moved);
            continue;
        }
        LUNARO_TRY(marked(ops, SentStep::Copy));
        auto copied = session.uid_copy(ranges, target);
        if (!copied && answer_lost(session, copied.error())) {
            give(ops, OpStatus::in_doubt());
            return outcomes;
        }
        if (!copied) {
            give(ops, OpStatus::failed("kunne ikke kopiere til " + shown + ": " + copied.error().text));
            continue;
        }
        LUNARO_TRY(marked(ops, SentStep::Copied, &*copied));
        OpStatus removed = purge_messages_on_server(session, uid_set_string(uids), has_uidplus);
        // The copy is made: what is left to do is the removal, never a second COPY.
        if (removed.kind == OpStatus::Kind::Failed) removed.sent_kept = true;
        give_moved(ops, removed, target, *copied);
        if (removed.kind == OpStatus::Kind::InDoubt) return outcomes;
    }

    if (!purges.empty()) {
        before = BeforeSending{};
        LUNARO_TRY(marked(purges, SentStep::Purge));
        give(purges, purge_messages_on_server(session, uid_set_string(uids_of(purges)), has_uidplus));
    }
    return outcomes;
}

}  // namespace lunaro
