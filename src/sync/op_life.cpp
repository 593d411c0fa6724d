#include "sync/op_life.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/error_model.h"
#include "platform/imap_session.h"
#include "sync/mailbox_local.h"
#include "sync/replay.h"
#include "sync/session_pool.h"
#include "sync/uid_ranges.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

// Beside the schema's tables, made on first use like the id mark: what went to the server for a
// message, apart from the user's newest choice. No reference to the target folder's row: what
// was sent stays known though that row goes.
Status ensure_sent_ops(Db& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS sent_ops (message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE "
        "CASCADE, revision INTEGER NOT NULL, batch INTEGER NOT NULL DEFAULT 0, op TEXT NOT NULL, target_mailbox_id "
        "INTEGER, target_name TEXT, step TEXT NOT NULL, copy_uid INTEGER);");
}

const char* step_name(SentStep s) {
    switch (s) {
        case SentStep::Move: return "move";
        case SentStep::Copy: return "copy";
        case SentStep::Copied: return "copied";
        case SentStep::Purge: return "purge";
        case SentStep::Unknown: break;
    }
    return "unknown";
}

SentStep step_of(std::string_view text) {
    if (text == "move") return SentStep::Move;
    if (text == "copy") return SentStep::Copy;
    if (text == "copied") return SentStep::Copied;
    if (text == "purge") return SentStep::Purge;
    return SentStep::Unknown;
}

bool holds(const std::vector<uint32_t>& uids, uint32_t uid) { return std::find(uids.begin(), uids.end(), uid) != uids.end(); }

bool has_atom(const std::vector<std::string>& caps, std::string_view atom) {
    return std::any_of(caps.begin(), caps.end(), [atom](const std::string& c) {
        return c.size() == atom.size() &&
               std::equal(c.begin(), c.end(), atom.begin(), [](char a, char b) { return (a & ~0x20) == (b & ~0x20); });
    });
}

// The command may have been carried out: its answer never came.
bool answer_lost(const ImapConnection& session, const Error& e) {
    return !session.connected() || classify_error(e) == ErrorClass::Network;
}

std::string error_line(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}

// The message left its folder on the server while the user made a newer choice for it: that
// choice is carried out from where the message went, or, where that is not known, given up
// with a text the user is shown, never reported done from a folder the message has left.
Status follow_newer_choice(Db& db, const OpOutcome& o) {
    auto newer = LUNARO_TRY(Stmt::prepare(db,
                                          "SELECT o.op, COALESCE(o.target_mailbox_id, 0), m.account_id FROM message_ops o "
                                          "JOIN messages m ON m.id = o.message_id WHERE o.message_id = ?1"));
    LUNARO_TRY(newer.bind(1, o.message_id));
    if (!LUNARO_TRY(newer.step())) return {};
    const bool newer_purges = LUNARO_TRY(newer.get_text(0)) == "purge";
    const int64_t newer_target = LUNARO_TRY(newer.get_i64(1));
    const int64_t account_id = LUNARO_TRY(newer.get_i64(2));

    if (o.arrival && o.arrival->uid) {
        auto folder = LUNARO_TRY(Stmt::prepare(db, "SELECT id FROM mailboxes WHERE account_id = ?1 AND name = ?2"));
        LUNARO_TRY(folder.bind_all(account_id, o.arrival->folder));
        if (LUNARO_TRY(folder.step())) {
            const int64_t arrived_in = LUNARO_TRY(folder.get_i64(0));
            auto rehome = LUNARO_TRY(Stmt::prepare(
                db, "UPDATE OR IGNORE messages SET mailbox_id = ?2, uid = ?3, server_deleted = 0 WHERE id = ?1"));
            LUNARO_TRY(rehome.bind_all(o.message_id, arrived_in, int64_t{*o.arrival->uid}));
            LUNARO_TRY(rehome.run());
            if (db.changes() > 0) {
                if (!newer_purges && newer_target == arrived_in) {
                    // Chosen again for the folder it went to: nothing is left to do.
                    auto drop = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM message_ops WHERE message_id = ?1"));
                    LUNARO_TRY(drop.bind(1, o.message_id));
                    return drop.run();
                }
                // The choice is that folder's now: a whole-account run takes the folder along.
                auto want = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET sync_wanted = 1 WHERE id = ?1"));
                LUNARO_TRY(want.bind(1, arrived_in));
                return want.run();
            }
        }
    }
    const std::string why = o.arrival ? "beskeden blev flyttet til " + decode_modified_utf7(o.arrival->folder) + ", før det nye valg kunne udføres"
                                      : std::string("beskeden blev slettet permanent, før det nye valg kunne udføres");
    auto give_up = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE message_ops SET attempts = MAX(attempts, ?2), last_error = ?3 WHERE message_id = ?1"));
    LUNARO_TRY(give_up.bind_all(o.message_id, MAX_OP_ATTEMPTS, why));
    return give_up.run();
}

}  // namespace

Result<std::vector<QueuedOp>> read_queued_ops(Db& db, int64_t mailbox_id) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT o.message_id, m.uid, o.op, b.name, o.revision, m.message_id, o.batch, o.last_error = ?3, "
            "s.revision, s.batch, s.op, s.target_name, s.step, s.copy_uid FROM message_ops o JOIN messages m ON m.id = "
            "o.message_id LEFT JOIN mailboxes b ON b.id = o.target_mailbox_id LEFT JOIN sent_ops s ON s.message_id = "
            "o.message_id WHERE m.mailbox_id = ?1 AND o.attempts < ?2 ORDER BY m.uid"));
    LUNARO_TRY(st.bind_all(mailbox_id, MAX_OP_ATTEMPTS, OP_SENT_WITHOUT_ANSWER));
    std::vector<QueuedOp> out;
    while (LUNARO_TRY(st.step())) {
        QueuedOp op;
        op.message_id = LUNARO_TRY(st.get_i64(0));
        op.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
        op.kind = message_op_kind(LUNARO_TRY(st.get_text(2)));
        op.target_name = LUNARO_TRY(st.get_opt_text(3));
        op.revision = LUNARO_TRY(st.get_i64(4));
        op.header_message_id = LUNARO_TRY(st.get_opt_text(5)).value_or("");
        op.batch = LUNARO_TRY(st.get_i64(6));
        const bool marked_by_text = LUNARO_TRY(st.get_i64(7)) != 0;
        if (auto sent_revision = LUNARO_TRY(st.get_opt_i64(8))) {
            SentOp s;
            s.revision = *sent_revision;
            s.batch = LUNARO_TRY(st.get_i64(9));
            s.kind = message_op_kind(LUNARO_TRY(st.get_text(10)));
            s.target_name = LUNARO_TRY(st.get_opt_text(11));
            s.step = step_of(LUNARO_TRY(st.get_text(12)));
            if (auto uid = LUNARO_TRY(st.get_opt_i64(13))) s.copy_uid = static_cast<uint32_t>(*uid);
            op.sent = std::move(s);
        } else if (marked_by_text) {
            // Marked by an earlier version, which kept no record of what was sent: the row's
            // own choice, as newer choices did not replace that mark.
            op.sent = SentOp{op.revision, op.batch, op.kind, op.target_name, SentStep::Unknown, std::nullopt};
        }
        out.push_back(std::move(op));
    }
    return out;
}

Status mark_sent(Db& db, const std::vector<const QueuedOp*>& ops, SentStep step, const CopiedUids& copied) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto tx = LUNARO_TRY(Transaction::begin(db));
    // Nothing for a message whose row went meanwhile (its folder reset): it has no life left.
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "INSERT OR REPLACE INTO sent_ops (message_id, revision, batch, op, target_mailbox_id, target_name, step, "
            "copy_uid) SELECT m.id, ?2, ?3, ?4, (SELECT b.id FROM mailboxes b WHERE b.account_id = m.account_id AND "
            "b.name = ?5), ?5, ?6, ?7 FROM messages m WHERE m.id = ?1"));
    for (const QueuedOp* op : ops) {
        std::optional<int64_t> copy_uid;
        for (const auto& [from, to] : copied)
            if (from == op->uid) copy_uid = to;
        LUNARO_TRY(st.reset());
        LUNARO_TRY(st.bind_all(op->message_id, op->revision, op->batch, op->kind == MessageOpKind::Purge ? "purge" : "move", op->target_name,
                               step_name(step), copy_uid));
        LUNARO_TRY(st.run());
    }
    return tx.commit();
}

Status keep_sent_choices(Db& db, const std::vector<int64_t>& message_ids) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "INSERT OR IGNORE INTO sent_ops (message_id, revision, batch, op, target_mailbox_id, target_name, step) "
            "SELECT o.message_id, o.revision, o.batch, o.op, o.target_mailbox_id, b.name, 'unknown' FROM message_ops o "
            "LEFT JOIN mailboxes b ON b.id = o.target_mailbox_id WHERE o.message_id = ?1 AND o.last_error = ?2"));
    for (int64_t id : message_ids) {
        LUNARO_TRY(st.reset());
        LUNARO_TRY(st.bind_all(id, OP_SENT_WITHOUT_ANSWER));
        LUNARO_TRY(st.run());
    }
    return {};
}

Status record_op_outcomes(Db& db, const std::vector<OpOutcome>& outcomes) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto tx = LUNARO_TRY(Transaction::begin(db));
    if (outcomes.empty()) return tx.commit();
    auto del_op = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM message_ops WHERE message_id = ?1 AND revision = ?2"));
    auto has_op = LUNARO_TRY(Stmt::prepare(db, "SELECT 1 FROM message_ops WHERE message_id = ?1"));
    auto del_msg = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM messages WHERE id = ?1"));
    auto rehome = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE OR IGNORE messages SET mailbox_id = (SELECT b.id FROM mailboxes b WHERE b.account_id = "
            "messages.account_id AND b.name = ?2), uid = ?3, server_deleted = 0 WHERE id = ?1 AND EXISTS (SELECT 1 "
            "FROM mailboxes b WHERE b.account_id = messages.account_id AND b.name = ?2)"));
    auto count = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE message_ops SET attempts = MAX(attempts + 1, ?4), last_error = ?3 WHERE message_id = ?1 AND "
            "revision = ?2"));
    auto doubt = LUNARO_TRY(Stmt::prepare(db, "UPDATE message_ops SET last_error = ?3 WHERE message_id = ?1 AND revision = ?2"));
    // The answer is known: what was sent up to this revision is over.
    auto answered = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM sent_ops WHERE message_id = ?1 AND revision <= ?2"));
    // A failure that keeps what was sent ends it only when it gave the operation up.
    auto given_up = LUNARO_TRY(Stmt::prepare(
        db, "DELETE FROM sent_ops WHERE message_id = ?1 AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE "
            "o.message_id = ?1 AND o.attempts < ?2)"));
    // A move's copy will arrive in its target folder: expected there, so not announced as new.
    auto copy_of = LUNARO_TRY(Stmt::prepare(
        db, "SELECT b.id, m.message_id, m.sender_addr, m.date, m.size, m.subject FROM messages m JOIN mailboxes b ON "
            "b.account_id = m.account_id AND b.name = ?2 WHERE m.id = ?1"));
    auto expect_copy = [&](const OpOutcome& o) -> Status {
        if (!o.arrival) return {};
        LUNARO_TRY(copy_of.reset());
        LUNARO_TRY(copy_of.bind_all(o.message_id, o.arrival->folder));
        if (!LUNARO_TRY(copy_of.step())) return {};
        const std::string fingerprint =
            arrival_fingerprint(LUNARO_TRY(copy_of.get_text(2)), LUNARO_TRY(copy_of.get_opt_i64(3)),
                                LUNARO_TRY(copy_of.get_i64(4)), LUNARO_TRY(copy_of.get_text(5)));
        return expect_arrival(db, LUNARO_TRY(copy_of.get_i64(0)), o.arrival->uid, LUNARO_TRY(copy_of.get_text(1)),
                              fingerprint);
    };
    for (const auto& o : outcomes) {
        if (o.status.kind == OpStatus::Kind::InDoubt) {
            LUNARO_TRY(expect_copy(o));
            LUNARO_TRY(doubt.reset());
            LUNARO_TRY(doubt.bind_all(o.message_id, o.revision, OP_SENT_WITHOUT_ANSWER));
            LUNARO_TRY(doubt.run());
            continue;
        }
        if (o.status.kind == OpStatus::Kind::Failed) {
            LUNARO_TRY(expect_copy(o));
            LUNARO_TRY(count.reset());
            LUNARO_TRY(count.bind_all(o.message_id, o.revision, o.status.text, o.status.final ? MAX_OP_ATTEMPTS : 0));
            LUNARO_TRY(count.run());
            Stmt& ends = o.status.sent_kept ? given_up : answered;
            LUNARO_TRY(ends.reset());
            if (o.status.sent_kept) {
                LUNARO_TRY(ends.bind_all(o.message_id, MAX_OP_ATTEMPTS));
            } else {
                LUNARO_TRY(ends.bind_all(o.message_id, o.revision));
            }
            LUNARO_TRY(ends.run());
            continue;
        }
        LUNARO_TRY(expect_copy(o));
        LUNARO_TRY(answered.reset());
        LUNARO_TRY(answered.bind_all(o.message_id, o.revision));
        LUNARO_TRY(answered.run());
        LUNARO_TRY(del_op.reset());
        LUNARO_TRY(del_op.bind_all(o.message_id, o.revision));
        LUNARO_TRY(del_op.run());
        const bool cleared = db.changes() > 0;
        LUNARO_TRY(has_op.reset());
        LUNARO_TRY(has_op.bind(1, o.message_id));
        const bool newer = !cleared && LUNARO_TRY(has_op.step());
        const bool moved = o.arrival.has_value();
        if (o.status.kind == OpStatus::Kind::NotExpunged) {
            // Flagged in this folder and copied: a newer choice follows the copy; else the
            // message stays here, flagged, until the copy arrives.
            if (newer && moved) LUNARO_TRY(follow_newer_choice(db, o));
            continue;
        }
        if (newer) {
            LUNARO_TRY(follow_newer_choice(db, o));
            continue;
        }
        // Carried out, or withdrawn meanwhile though the server had it already: the row goes
        // where the server put the message. Where the server named its UID in the target, the
        // row follows the message there: it stays listed and found though the target was
        // synchronised earlier.
        if (o.arrival && o.arrival->uid) {
            LUNARO_TRY(rehome.reset());
            LUNARO_TRY(rehome.bind_all(o.message_id, o.arrival->folder, int64_t{*o.arrival->uid}));
            LUNARO_TRY(rehome.run());
            if (db.changes() > 0) continue;
        }
        LUNARO_TRY(del_msg.reset());
        LUNARO_TRY(del_msg.bind_all(o.message_id));
        LUNARO_TRY(del_msg.run());
    }
    return tx.commit();
}

Result<uint64_t> withdraw_batch(Db& db, const AppState& state, int64_t batch) {
    LUNARO_TRY(ensure_sent_ops(db));
    {
        auto rows = LUNARO_TRY(Stmt::prepare(
            db, "SELECT o.message_id, o.revision, s.revision, o.last_error = ?2 FROM message_ops o LEFT JOIN sent_ops s "
                "ON s.message_id = o.message_id WHERE o.batch = ?1"));
        LUNARO_TRY(rows.bind_all(batch, OP_SENT_WITHOUT_ANSWER));
        while (LUNARO_TRY(rows.step())) {
            const int64_t id = LUNARO_TRY(rows.get_i64(0));
            const int64_t revision = LUNARO_TRY(rows.get_i64(1));
            const std::optional<int64_t> sent = LUNARO_TRY(rows.get_opt_i64(2));
            // Sent (now, or by an earlier run whose answer never came), or being replayed.
            if (sent == revision || (!sent && LUNARO_TRY(rows.get_i64(3)) != 0)) return uint64_t{0};
            const auto replaying = state.ops_in_flight.find(id);
            if (replaying != state.ops_in_flight.end() && replaying->second == revision) return uint64_t{0};
        }
    }
    auto tx = LUNARO_TRY(Transaction::begin(db));
    // A newer choice over one that was sent: the row is that choice again, so that its outcome
    // finds it and the row follows the message wherever the server put it.
    auto back = LUNARO_TRY(Stmt::prepare(
        db, "UPDATE message_ops SET op = (SELECT s.op FROM sent_ops s WHERE s.message_id = message_ops.message_id), "
            "target_mailbox_id = (SELECT b.id FROM sent_ops s JOIN mailboxes b ON b.id = s.target_mailbox_id WHERE "
            "s.message_id = message_ops.message_id), revision = (SELECT s.revision FROM sent_ops s WHERE s.message_id = "
            "message_ops.message_id), batch = (SELECT s.batch FROM sent_ops s WHERE s.message_id = "
            "message_ops.message_id), attempts = 0, last_error = '' WHERE batch = ?1 AND EXISTS (SELECT 1 FROM sent_ops "
            "s WHERE s.message_id = message_ops.message_id)"));
    LUNARO_TRY(back.bind(1, batch));
    LUNARO_TRY(back.run());
    const uint64_t restored = static_cast<uint64_t>(db.changes());
    auto drop = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM message_ops WHERE batch = ?1"));
    LUNARO_TRY(drop.bind(1, batch));
    LUNARO_TRY(drop.run());
    const uint64_t dropped = static_cast<uint64_t>(db.changes());
    LUNARO_TRY(tx.commit());
    return restored + dropped;
}

namespace {

// One sent operation while it is settled.
struct Settling {
    const QueuedOp* op = nullptr;
    SentStep step = SentStep::Move;
    bool present = false;  // still in the folder
    bool flagged = false;  // flagged \Deleted there
    bool look = false;     // the target is to be asked for it by its Message-ID
    std::optional<uint32_t> there;  // its UID in the target
    bool found = false;
    std::optional<std::string> unreadable;  // why the target could not be asked
};

}  // namespace

Status settle_sent_ops(RunSession& run, const std::string& folder, uint32_t uidvalidity,
                       const std::vector<QueuedOp>& queued, std::vector<QueuedOp>& to_send,
                       std::vector<OpOutcome>& settled) {
    std::vector<Settling> doubtful;
    for (const auto& op : queued) {
        if (op.sent) {
            Settling d;
            d.op = &op;
            doubtful.push_back(std::move(d));
        } else {
            to_send.push_back(op);
        }
    }
    if (doubtful.empty()) return {};
    ImapConnection& session = *LUNARO_TRY(run.get());
    const char* what = "kunne ikke se, om en tidligere handling blev udført";
    std::vector<uint32_t> uids;
    for (const auto& d : doubtful) uids.push_back(d.op->uid);
    const std::vector<uint32_t> present = LUNARO_TRY_CTX(search_uid_set(session, uid_ranges(uids)), what);
    const std::vector<uint32_t> flagged = LUNARO_TRY_CTX(search_flag(session, MAILIMAP_SEARCH_KEY_DELETED), what);
    const auto caps = LUNARO_TRY_CTX(session.capability(), "kunne ikke spørge serveren, hvad den kan");
    const bool has_move = has_atom(caps, "MOVE");
    const bool has_uidplus = has_atom(caps, "UIDPLUS");

    // Target -> the operations whose fate there is to be read.
    std::map<std::string, std::vector<Settling*>> lookups;
    for (auto& d : doubtful) {
        const SentOp& sent = *d.op->sent;
        d.present = holds(present, d.op->uid);
        d.flagged = holds(flagged, d.op->uid);
        d.step = sent.step;
        if (d.step == SentStep::Unknown)
            d.step = sent.kind == MessageOpKind::Purge ? SentStep::Purge : has_move ? SentStep::Move : SentStep::Copy;
        if (d.step == SentStep::Copied) d.there = sent.copy_uid;
        const bool newer = d.op->revision != sent.revision;
        const bool can_look = sent.target_name && !d.op->header_message_id.empty();
        switch (d.step) {
            case SentStep::Move: d.look = can_look && !d.present; break;   // moved, or taken by another client?
            case SentStep::Copy: d.look = can_look; break;                 // copied, or not?
            case SentStep::Copied: d.look = can_look && newer && !d.there; break;  // where, for the newer choice
            default: break;
        }
        if (d.look) lookups[*sent.target_name].push_back(&d);
    }
    for (const auto& [target, group] : lookups) {
        auto selected = run.select(target);
        if (!selected && answer_lost(session, selected.error())) return std::move(selected).error().context(what);
        for (Settling* d : group) {
            if (!selected) {
                d->unreadable = error_line(selected.error());
                continue;
            }
            auto found = search_header(session, "Message-ID", d->op->header_message_id);
            if (!found && answer_lost(session, found.error())) return std::move(found).error().context(what);
            if (!found) {
                d->unreadable = error_line(found.error());
                continue;
            }
            d->found = !found->empty();
            // Where several are alike, the copy made last is the newest.
            if (d->found) d->there = *std::max_element(found->begin(), found->end());
        }
    }
    if (!lookups.empty()) {
        const ImapSelectInfo back = LUNARO_TRY_CTX(run.select(folder), "kunne ikke vælge postkassen " + folder);
        if (back.uidvalidity != uidvalidity)
            return Error::imap_error(ImapErrorKind::Other, "postkassen " + folder + " skiftede UIDVALIDITY under synkroniseringen");
    }

    const std::string here = decode_modified_utf7(folder);
    std::vector<const Settling*> removals, expunges;
    for (const auto& d : doubtful) {
        const QueuedOp& op = *d.op;
        const SentOp& sent = *op.sent;
        const std::string shown = sent.target_name ? decode_modified_utf7(*sent.target_name) : std::string();
        auto outcome = [&](OpStatus status, std::optional<Arrival> arrival = std::nullopt, bool at_sent = true) {
            settled.push_back({op.message_id, at_sent ? sent.revision : op.revision, std::move(status), std::move(arrival)});
        };
        auto in_target = [&]() -> std::optional<Arrival> {
            if (!sent.target_name) return std::nullopt;
            return Arrival{*sent.target_name, d.there};
        };
        // Still here, and the target cannot say whether the COPY was carried out: asked again
        // by the next run, until the attempts are used up. Gone from here, it is taken as
        // arrived there, as this program sent it.
        if (d.unreadable && d.present && d.step == SentStep::Copy) {
            outcome(OpStatus::unsettled("kunne ikke se i " + shown +
                                        ", om beskeden blev kopieret dertil (den er ikke fjernet herfra): " + *d.unreadable),
                    std::nullopt, false);
            continue;
        }
        if (d.step == SentStep::Purge) {
            if (!d.present) outcome(OpStatus::done());
            else if (d.flagged) expunges.push_back(&d);
            else to_send.push_back(QueuedOp{op.message_id, op.uid, op.kind, op.target_name, op.revision, std::nullopt,
                                            op.header_message_id, op.batch});
            continue;
        }
        // A move: gone, flagged or still here, against what the target holds.
        const bool copy_made = d.step == SentStep::Copied || (d.step == SentStep::Copy && d.found);
        if (!d.present) {
            if (d.look && !d.found && !d.unreadable) {
                outcome(OpStatus::given_up("beskeden er hverken i " + here + " eller i " + shown +
                                           "; en anden klient har flyttet eller slettet den"),
                        std::nullopt, false);
            } else {
                outcome(OpStatus::done(), in_target());
            }
            continue;
        }
        if (copy_made) {
            // The copy is there: what is left of the move is the removal from this folder.
            if (d.step == SentStep::Copied && d.flagged) expunges.push_back(&d);
            else removals.push_back(&d);
            continue;
        }
        if (d.step == SentStep::Copy && op.header_message_id.empty()) {
            // Nothing tells this message from a like one already there.
            outcome(OpStatus::given_up("serveren svarede aldrig, om beskeden blev kopieret til " + shown +
                                       "; se efter, om den er kommet dertil (den er ikke fjernet herfra)"),
                    std::nullopt, false);
            continue;
        }
        // Not carried out (a MOVE is one command, whatever flags the message carries here): the
        // newest choice goes as if nothing had been sent.
        to_send.push_back(QueuedOp{op.message_id, op.uid, op.kind, op.target_name, op.revision, std::nullopt,
                                   op.header_message_id, op.batch});
    }

    // The removals left over, as the normal path sends them; their marks were written before the
    // first try, and what was sent is still recorded.
    auto finish = [&](const std::vector<const Settling*>& set, const OpStatus& status) {
        for (const Settling* d : set) {
            std::optional<Arrival> arrival;
            if (d->op->sent->target_name && d->op->sent->kind == MessageOpKind::Move) arrival = Arrival{*d->op->sent->target_name, d->there};
            if (d->step == SentStep::Purge) arrival.reset();
            // A failure counts against the row as it is now; what was carried out, at what was sent.
            const int64_t revision = status.kind == OpStatus::Kind::Failed ? d->op->revision : d->op->sent->revision;
            settled.push_back({d->op->message_id, revision, status, std::move(arrival)});
        }
    };
    auto uids_of = [](const std::vector<const Settling*>& set) {
        std::vector<uint32_t> out;
        for (const Settling* d : set) out.push_back(d->op->uid);
        return out;
    };
    if (!removals.empty()) {
        Status flagged_now = session.uid_store_flags(uid_ranges(uids_of(removals)), true, {"\\Deleted"});
        if (!flagged_now && answer_lost(session, flagged_now.error())) return std::move(flagged_now).error().context(what);
        if (!flagged_now) {
            finish(removals, OpStatus::unsettled("kunne ikke markere som slettet: " + flagged_now.error().text));
            removals.clear();
        }
    }
    expunges.insert(expunges.end(), removals.begin(), removals.end());
    if (expunges.empty()) return {};
    if (!has_uidplus) {
        // Only a plain EXPUNGE could remove them, and it would take others' flagged mail too.
        finish(expunges, OpStatus::not_expunged());
        return {};
    }
    Status expunged = session.uid_expunge(uid_ranges(uids_of(expunges)));
    if (!expunged && answer_lost(session, expunged.error())) return std::move(expunged).error().context(what);
    if (!expunged) finish(expunges, OpStatus::unsettled("kunne ikke fjerne beskeden: " + expunged.error().text));
    else finish(expunges, OpStatus::done());
    return {};
}

}  // namespace lunaro
