#include "sync/op_life.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/error_model.h"
#include "core/store/migrations.h"
#include "platform/imap_fetch.h"
#include "platform/imap_session.h"
#include "sync/mailbox_local.h"
#include "sync/parse/message_header.h"
#include "sync/replay.h"
#include "sync/session_pool.h"
#include "sync/threading.h"
#include "sync/uid_ranges.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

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

// A move into a folder the server says does not exist, not carried out.
std::string target_gone_text(const std::string& shown) {
    return "kunne ikke flytte til " + shown + ": mappen findes ikke længere på serveren";
}

std::optional<int64_t> opt_uid(std::optional<uint32_t> v) {
    if (!v) return std::nullopt;
    return int64_t{*v};
}

// A choice given up while what was sent was settled: its text is kept for `failed_ops`, and the
// row follows the server again: it goes where the message has left the folder, and shows where
// the server still holds it. Only at the revision the outcome was for.
Status decide(Db& db, int64_t message_id, int64_t revision, const std::string& why, bool left) {
    auto current = LUNARO_TRY(Stmt::prepare(db, "SELECT 1 FROM message_ops WHERE message_id = ?1 AND revision = ?2"));
    LUNARO_TRY(current.bind_all(message_id, revision));
    if (!LUNARO_TRY(current.step())) return {};
    LUNARO_TRY(current.reset());
    auto keep = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO given_up_ops (account_id, subject, last_error) SELECT account_id, subject, ?2 FROM messages "
            "WHERE id = ?1"));
    LUNARO_TRY(keep.bind_all(message_id, why));
    LUNARO_TRY(keep.run());
    const char* const drop[] = {"DELETE FROM messages WHERE id = ?1", "DELETE FROM message_ops WHERE message_id = ?1",
                                "DELETE FROM sent_ops WHERE message_id = ?1"};
    for (size_t i = left ? 0 : 1; i < (left ? 1 : 3); ++i) {
        auto st = LUNARO_TRY(Stmt::prepare(db, drop[i]));
        LUNARO_TRY(st.bind(1, message_id));
        LUNARO_TRY(st.run());
    }
    return {};
}

// A row of its own for a copy the original's row cannot follow (the original stays flagged on
// the server): the original's columns and attachments under a new id, at the copy's UID.
Result<int64_t> copy_message_row(Db& db, int64_t original, int64_t mailbox_id, uint32_t uid) {
    std::string columns;
    {
        auto info = LUNARO_TRY(Stmt::prepare(db, "SELECT name FROM pragma_table_info('messages')"));
        while (LUNARO_TRY(info.step())) {
            const std::string name = LUNARO_TRY(info.get_text(0));
            if (name == "id" || name == "mailbox_id" || name == "uid" || name == "server_deleted") continue;
            columns += ", " + name;
        }
    }
    const int64_t id = LUNARO_TRY(next_message_row_id(db));
    auto insert = LUNARO_TRY(Stmt::prepare(db, "INSERT INTO messages (id, mailbox_id, uid, server_deleted" + columns +
                                                   ") SELECT ?1, ?2, ?3, 0" + columns + " FROM messages WHERE id = ?4"));
    LUNARO_TRY(insert.bind_all(id, mailbox_id, int64_t{uid}, original));
    LUNARO_TRY(insert.run());
    auto parts = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO attachments (message_id, path, filename, mime, size, mime_header) SELECT ?1, path, filename, "
            "mime, size, mime_header FROM attachments WHERE message_id = ?2 ORDER BY id"));
    LUNARO_TRY(parts.bind_all(id, original));
    LUNARO_TRY(parts.run());
    LUNARO_TRY(keep_message_row_ids_below(db, id + 1));
    return id;
}

// The choice of row `from` goes to row `to`, unless `to` carries a later action's choice.
Status hand_choice(Db& db, int64_t from, int64_t to) {
    auto give = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO message_ops (message_id, op, target_mailbox_id, revision, batch) SELECT ?2, op, "
            "target_mailbox_id, revision, batch FROM message_ops WHERE message_id = ?1 ON CONFLICT(message_id) DO "
            "UPDATE SET op = excluded.op, target_mailbox_id = excluded.target_mailbox_id, revision = "
            "MAX(message_ops.revision + 1, excluded.revision), batch = excluded.batch, attempts = 0, last_error = '' "
            "WHERE excluded.batch > message_ops.batch"));
    LUNARO_TRY(give.bind_all(from, to));
    LUNARO_TRY(give.run());
    auto drop = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM message_ops WHERE message_id = ?1"));
    LUNARO_TRY(drop.bind(1, from));
    return drop.run();
}

// The message left its folder on the server (or, not expunged, was copied) while the user made a
// newer choice for it: that choice is carried out from the row that holds the copy, or, where
// the copy cannot be placed, decided with a text naming the folder it is in; never reported done
// from a folder the message has left.
Status follow_newer_choice(Db& db, const OpOutcome& o) {
    auto newer = LUNARO_TRY(Stmt::prepare(db,
                                          "SELECT o.revision, m.account_id FROM message_ops o JOIN messages m ON m.id "
                                          "= o.message_id WHERE o.message_id = ?1"));
    LUNARO_TRY(newer.bind(1, o.message_id));
    if (!LUNARO_TRY(newer.step())) return {};
    const int64_t newer_revision = LUNARO_TRY(newer.get_i64(0));
    const int64_t account_id = LUNARO_TRY(newer.get_i64(1));
    LUNARO_TRY(newer.reset());
    // Without UIDPLUS the original stays on the server, flagged: it keeps its own row.
    const bool original_stays = o.status.kind == OpStatus::Kind::NotExpunged;

    std::optional<int64_t> arrived_in;
    bool listed = true;
    if (o.arrival) {
        auto folder = LUNARO_TRY(Stmt::prepare(db, "SELECT id, present FROM mailboxes WHERE account_id = ?1 AND name = ?2"));
        LUNARO_TRY(folder.bind_all(account_id, o.arrival->folder));
        if (LUNARO_TRY(folder.step())) {
            arrived_in = LUNARO_TRY(folder.get_i64(0));
            listed = LUNARO_TRY(folder.get_i64(1)) != 0;
        }
    }
    if (arrived_in && listed && o.arrival->uid) {
        const int64_t uid = *o.arrival->uid;
        auto stored = LUNARO_TRY(Stmt::prepare(db, "SELECT id FROM messages WHERE mailbox_id = ?1 AND uid = ?2"));
        LUNARO_TRY(stored.bind_all(*arrived_in, uid));
        std::optional<int64_t> copy_row;
        if (LUNARO_TRY(stored.step())) copy_row = LUNARO_TRY(stored.get_i64(0));
        LUNARO_TRY(stored.reset());
        if (!copy_row && original_stays) copy_row = LUNARO_TRY(copy_message_row(db, o.message_id, *arrived_in, *o.arrival->uid));
        if (!copy_row) {
            auto rehome = LUNARO_TRY(Stmt::prepare(db, "UPDATE messages SET mailbox_id = ?2, uid = ?3, server_deleted = 0 WHERE id = ?1"));
            LUNARO_TRY(rehome.bind_all(o.message_id, *arrived_in, uid));
            LUNARO_TRY(rehome.run());
            copy_row = o.message_id;
        }
        if (*copy_row != o.message_id) {
            LUNARO_TRY(hand_choice(db, o.message_id, *copy_row));
            // The original: flagged where it is, or gone from the folder with the move.
            auto original = LUNARO_TRY(Stmt::prepare(db, original_stays ? "UPDATE messages SET server_deleted = 1 WHERE id = ?1"
                                                                        : "DELETE FROM messages WHERE id = ?1"));
            LUNARO_TRY(original.bind(1, o.message_id));
            LUNARO_TRY(original.run());
        }
        auto chosen = LUNARO_TRY(Stmt::prepare(db, "SELECT op, COALESCE(target_mailbox_id, 0) FROM message_ops WHERE message_id = ?1"));
        LUNARO_TRY(chosen.bind(1, *copy_row));
        if (!LUNARO_TRY(chosen.step())) return {};
        const bool here_already = LUNARO_TRY(chosen.get_text(0)) != "purge" && LUNARO_TRY(chosen.get_i64(1)) == *arrived_in;
        LUNARO_TRY(chosen.reset());
        if (here_already) {
            // Chosen again for the folder it went to: nothing is left to do.
            auto drop = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM message_ops WHERE message_id = ?1"));
            LUNARO_TRY(drop.bind(1, *copy_row));
            return drop.run();
        }
        // The choice is that folder's now: a whole-account run takes the folder along.
        auto want = LUNARO_TRY(Stmt::prepare(db, "UPDATE mailboxes SET sync_wanted = 1 WHERE id = ?1"));
        LUNARO_TRY(want.bind(1, *arrived_in));
        return want.run();
    }
    std::string why;
    if (!o.arrival) {
        why = "beskeden blev slettet permanent, før det nye valg kunne udføres";
    } else {
        const std::string shown = decode_modified_utf7(o.arrival->folder);
        why = "beskeden blev flyttet til " + shown + ", før det nye valg kunne udføres";
        if (!listed) why += "; " + shown + " findes ikke længere på serveren";
    }
    return decide(db, o.message_id, newer_revision, why, !original_stays);
}

}  // namespace

Status ensure_sent_ops(Db& db) {
    // No reference to the target folder's row: what was sent stays known though that row goes.
    LUNARO_TRY(db.exec(
        "CREATE TABLE IF NOT EXISTS sent_ops (message_id INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE "
        "CASCADE, revision INTEGER NOT NULL, batch INTEGER NOT NULL DEFAULT 0, op TEXT NOT NULL, target_mailbox_id "
        "INTEGER, target_name TEXT, step TEXT NOT NULL, copy_uid INTEGER, target_uidnext INTEGER, target_uidvalidity "
        "INTEGER, original_size INTEGER, original_date INTEGER);"));
    // Marks of earlier versions hold no view of the target or of the original: left empty, they
    // prove no copy.
    for (const char* column : {"target_uidnext", "target_uidvalidity", "original_size", "original_date"}) {
        if (LUNARO_TRY(has_column(db, "sent_ops", column))) continue;
        LUNARO_TRY(db.exec(std::string("ALTER TABLE sent_ops ADD COLUMN ") + column + " INTEGER;"));
    }
    return {};
}

Result<std::vector<QueuedOp>> read_queued_ops(Db& db, int64_t mailbox_id) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT o.message_id, m.uid, o.op, b.name, o.revision, m.message_id, o.batch, o.last_error = ?3, "
            "s.revision, s.batch, s.op, s.target_name, s.step, s.copy_uid, s.target_uidnext, s.target_uidvalidity, "
            "s.target_name IS NULL OR EXISTS (SELECT 1 FROM mailboxes t WHERE t.account_id = m.account_id AND t.name = "
            "s.target_name AND t.present = 1), m.account_id, s.original_size, s.original_date FROM message_ops o JOIN "
            "messages m ON m.id = o.message_id "
            "LEFT JOIN mailboxes b ON b.id = o.target_mailbox_id LEFT JOIN sent_ops s ON s.message_id = o.message_id "
            "WHERE m.mailbox_id = ?1 AND o.attempts < ?2 ORDER BY m.uid"));
    LUNARO_TRY(st.bind_all(mailbox_id, MAX_OP_ATTEMPTS, OP_SENT_WITHOUT_ANSWER));
    // A target gone from the list may have been renamed: the listed folders of its UIDVALIDITY,
    // and those never synchronised, whose UIDVALIDITY the settlement asks for.
    auto renamed = LUNARO_TRY(Stmt::prepare(
        db, "SELECT name FROM mailboxes WHERE account_id = ?1 AND present = 1 AND selectable = 1 AND id <> ?2 AND "
            "(uidvalidity IS NULL OR uidvalidity = ?3) ORDER BY uidvalidity IS NULL, id"));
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
            if (auto next = LUNARO_TRY(st.get_opt_i64(14))) s.target_uidnext = static_cast<uint32_t>(*next);
            if (auto validity = LUNARO_TRY(st.get_opt_i64(15))) s.target_uidvalidity = static_cast<uint32_t>(*validity);
            s.target_listed = LUNARO_TRY(st.get_i64(16)) != 0;
            const auto size = LUNARO_TRY(st.get_opt_i64(18));
            const auto date = LUNARO_TRY(st.get_opt_i64(19));
            if (size && date) s.original = MessageFacts{static_cast<uint32_t>(*size), *date};
            if (!s.target_listed && s.target_uidvalidity) {
                LUNARO_TRY(renamed.reset());
                LUNARO_TRY(renamed.bind_all(LUNARO_TRY(st.get_i64(17)), mailbox_id, int64_t{*s.target_uidvalidity}));
                while (LUNARO_TRY(renamed.step())) s.renamed_candidates.push_back(LUNARO_TRY(renamed.get_text(0)));
            }
            op.sent = std::move(s);
        } else if (marked_by_text) {
            // Marked by an earlier version, which kept no record of what was sent: the row's
            // own choice, as newer choices did not replace that mark.
            SentOp s;
            s.revision = op.revision;
            s.batch = op.batch;
            s.kind = op.kind;
            s.target_name = op.target_name;
            s.step = SentStep::Unknown;
            op.sent = std::move(s);
        }
        out.push_back(std::move(op));
    }
    return out;
}

Result<FactsByUid> fetch_message_facts(ImapConnection& session, const std::vector<uint32_t>& uids) {
    FactsByUid out;
    if (uids.empty()) return out;
    FetchItems items;
    items.rfc822_size().internal_date();
    const FetchBatch batch = LUNARO_TRY(session.uid_fetch(uid_ranges(uids), items.get()));
    // A server may split one message's items over several answers.
    std::map<uint32_t, std::pair<std::optional<uint32_t>, std::optional<int64_t>>> seen;
    for (const mailimap_msg_att* att : batch.items()) {
        auto& [size, date] = seen[FetchBatch::uid_of(att)];
        if (auto v = rfc822_size_of(att)) size = v;
        if (auto v = internal_date_of(att)) date = v;
    }
    for (const auto& [uid, facts] : seen)
        if (facts.first && facts.second) out[uid] = MessageFacts{*facts.first, *facts.second};
    return out;
}

Status mark_sent(Db& db, const std::vector<const QueuedOp*>& ops, SentStep step, const CopiedUids& copied,
                 const BeforeSending& before) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto tx = LUNARO_TRY(Transaction::begin(db));
    // Nothing for a message whose row went meanwhile (its folder reset): it has no life left.
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "INSERT OR REPLACE INTO sent_ops (message_id, revision, batch, op, target_mailbox_id, target_name, step, "
            "copy_uid, target_uidnext, target_uidvalidity, original_size, original_date) SELECT m.id, ?2, ?3, ?4, "
            "(SELECT b.id FROM mailboxes b WHERE b.account_id = m.account_id AND b.name = ?5), ?5, ?6, ?7, ?8, ?9, ?10, "
            "?11 FROM messages m WHERE m.id = ?1"));
    const ImapSelectInfo& target = before.target;
    for (const QueuedOp* op : ops) {
        std::optional<int64_t> copy_uid;
        for (const auto& [from, to] : copied)
            if (from == op->uid) copy_uid = to;
        std::optional<int64_t> size, date;
        if (auto facts = before.originals.find(op->uid); facts != before.originals.end()) {
            size = int64_t{facts->second.size};
            date = facts->second.internal_date;
        }
        LUNARO_TRY(st.reset());
        LUNARO_TRY(st.bind_all(op->message_id, op->revision, op->batch, op->kind == MessageOpKind::Purge ? "purge" : "move", op->target_name,
                               step_name(step), copy_uid, opt_uid(target.uidnext), opt_uid(target.uidvalidity), size, date));
        LUNARO_TRY(st.run());
    }
    return tx.commit();
}

Status keep_sent_choices(Db& db, const AppState& state, const std::vector<int64_t>& message_ids) {
    LUNARO_TRY(ensure_sent_ops(db));
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "INSERT OR IGNORE INTO sent_ops (message_id, revision, batch, op, target_mailbox_id, target_name, step) "
            "SELECT o.message_id, o.revision, o.batch, o.op, o.target_mailbox_id, b.name, 'unknown' FROM message_ops o "
            "LEFT JOIN mailboxes b ON b.id = o.target_mailbox_id WHERE o.message_id = ?1 AND o.last_error = ?2"));
    // A mark without its row is over, unless a running replay is about to write the outcome.
    auto over = LUNARO_TRY(Stmt::prepare(
        db, "DELETE FROM sent_ops WHERE message_id = ?1 AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id "
            "= ?1)"));
    for (int64_t id : message_ids) {
        LUNARO_TRY(st.reset());
        LUNARO_TRY(st.bind_all(id, OP_SENT_WITHOUT_ANSWER));
        LUNARO_TRY(st.run());
        if (state.ops_in_flight.count(id)) continue;
        LUNARO_TRY(over.reset());
        LUNARO_TRY(over.bind(1, id));
        LUNARO_TRY(over.run());
    }
    return {};
}

Status give_up_moves_into(Db& db, int64_t folder_id, const std::string& shown) {
    LUNARO_TRY(ensure_sent_ops(db));
    // Decided here: every move into the folder but one whose command into it left without an
    // answer (and was not given up), which the settlement of its own folder decides.
    const std::string decided =
        "SELECT o.message_id FROM message_ops o WHERE o.target_mailbox_id = ?1 AND NOT (o.attempts < ?2 AND (o.last_error "
        "= ?3 OR EXISTS (SELECT 1 FROM sent_ops s WHERE s.message_id = o.message_id AND s.target_mailbox_id = ?1)))";
    auto keep = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO given_up_ops (account_id, subject, last_error) SELECT m.account_id, m.subject, CASE WHEN "
            "o.attempts >= ?2 THEN o.last_error ELSE ?4 END FROM message_ops o JOIN messages m ON m.id = o.message_id "
            "WHERE o.message_id IN (" + decided + ") ORDER BY m.mailbox_id, m.uid"));
    LUNARO_TRY(keep.bind_all(folder_id, MAX_OP_ATTEMPTS, OP_SENT_WITHOUT_ANSWER, target_gone_text(shown)));
    LUNARO_TRY(keep.run());
    for (const char* table : {"sent_ops", "message_ops"}) {
        auto drop = LUNARO_TRY(Stmt::prepare(db, std::string("DELETE FROM ") + table + " WHERE message_id IN (" + decided + ")"));
        LUNARO_TRY(drop.bind_all(folder_id, MAX_OP_ATTEMPTS, OP_SENT_WITHOUT_ANSWER));
        LUNARO_TRY(drop.run());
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
    auto attempts = LUNARO_TRY(Stmt::prepare(db, "SELECT attempts FROM message_ops WHERE message_id = ?1 AND revision = ?2"));
    auto doubt = LUNARO_TRY(Stmt::prepare(db, "UPDATE message_ops SET last_error = ?3 WHERE message_id = ?1 AND revision = ?2"));
    // The answer is known: what was sent up to this revision is over.
    auto answered = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM sent_ops WHERE message_id = ?1 AND revision <= ?2"));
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
        if (o.status.kind == OpStatus::Kind::Failed && o.status.decided) {
            LUNARO_TRY(decide(db, o.message_id, o.revision, o.status.text, o.status.left));
            continue;
        }
        if (o.status.kind == OpStatus::Kind::Failed) {
            LUNARO_TRY(expect_copy(o));
            LUNARO_TRY(count.reset());
            LUNARO_TRY(count.bind_all(o.message_id, o.revision, o.status.text, o.status.final ? MAX_OP_ATTEMPTS : 0));
            LUNARO_TRY(count.run());
            LUNARO_TRY(attempts.reset());
            LUNARO_TRY(attempts.bind_all(o.message_id, o.revision));
            const bool used_up = LUNARO_TRY(attempts.step()) && LUNARO_TRY(attempts.get_i64(0)) >= MAX_OP_ATTEMPTS;
            LUNARO_TRY(attempts.reset());
            if (!o.status.sent_kept) {
                LUNARO_TRY(answered.reset());
                LUNARO_TRY(answered.bind_all(o.message_id, o.revision));
                LUNARO_TRY(answered.run());
            } else if (used_up) {
                // What was sent could not be settled: the message is still in the folder.
                LUNARO_TRY(decide(db, o.message_id, o.revision, o.status.text, false));
            }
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
        LUNARO_TRY(has_op.reset());
        if (o.status.kind == OpStatus::Kind::NotExpunged) {
            // Flagged in this folder and copied: a newer choice follows the copy; the message
            // stays here, flagged, until the copy arrives.
            if (newer && o.arrival) LUNARO_TRY(follow_newer_choice(db, o));
            continue;
        }
        if (newer) {
            LUNARO_TRY(follow_newer_choice(db, o));
            continue;
        }
        // Carried out, or withdrawn meanwhile though the server had it already: the row goes
        // where the server put it. Where the server named its UID in the target, the row follows
        // the message there: it stays listed and found though the target was synchronised
        // earlier (its run stored the message already: that row stays, this one goes).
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

const char* const kLookWhat = "kunne ikke se, om en tidligere handling blev udført";

// One sent operation while it is settled.
struct Settling {
    const QueuedOp* op = nullptr;
    SentStep step = SentStep::Move;
    bool newer = false;    // a newer choice replaced what was sent
    bool present = false;  // still in the folder
    bool present_unknown = false;  // a folder made anew: not every message that could be it was read
    bool flagged = false;  // flagged \Deleted there
    bool look = false;     // the target is to be read for its copy
    std::string target;    // the target as it is called now
    std::optional<uint32_t> there;  // the copy's UID in the target, proven
    bool found = false;             // the copy proven there
    // The copy may be there: a like message, and nothing to prove it is not the copy; or not every
    // message that could be the copy was read.
    bool hinted = false;
    std::optional<std::string> unreadable;  // why the target could not be asked
    bool gone = false;                      // the server says the target does not exist

    const SentOp& sent() const { return *op->sent; }
    QueuedOp newest() const {
        return QueuedOp{op->message_id, op->uid, op->kind, op->target_name, op->revision, std::nullopt,
                        op->header_message_id, op->batch};
    }
};

bool proof_possible(const SentOp& sent, std::optional<uint32_t> validity) {
    return sent.target_uidnext && sent.target_uidvalidity && sent.original && validity == sent.target_uidvalidity;
}

// How many messages of a folder are read beyond those looked for when what a lost command did is
// read from the server. A copy lies at or above the UIDNEXT recorded just before its command left:
// it is missed only where more than this many other messages arrived in between. A mark that
// proves nothing has its target's newest as many read; a folder made anew, the messages of the
// original's size or as many of its newest. What was not read decides nothing.
constexpr uint32_t kArrivalsRead = 500;

// A message as this program reads it: its facts, and its Message-ID as this program's own parser
// reads the header. The server's search matches the header as written, and an older form mail
// still carries (a space or a comment inside the brackets) is not what the store keeps.
struct ReadMessage {
    MessageFacts facts;
    std::string message_id;  // without brackets
};
using ReadByUid = std::map<uint32_t, ReadMessage>;

// UID FETCH (RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)]) of `set` in the
// selected folder: those the server answers with all three. Nothing is sent for none.
Result<ReadByUid> read_messages(ImapConnection& session, const std::vector<UidRange>& set) {
    ReadByUid out;
    if (set.empty()) return out;
    const FetchSection header = FetchSection::header_fields({"MESSAGE-ID"});
    FetchItems items;
    items.rfc822_size().internal_date().body_peek(header);
    const FetchBatch batch = LUNARO_TRY(session.uid_fetch(set, items.get()));
    // A server may split one message's items over several answers.
    struct Parts {
        std::optional<uint32_t> size;
        std::optional<int64_t> date;
        std::optional<std::string> id;
    };
    std::map<uint32_t, Parts> seen;
    for (const mailimap_msg_att* att : batch.items()) {
        Parts& p = seen[FetchBatch::uid_of(att)];
        if (auto v = rfc822_size_of(att)) p.size = v;
        if (auto v = internal_date_of(att)) p.date = v;
        if (auto block = section_of(att, header)) {
            const auto parsed = parse_message_header(*block);
            p.id = parsed ? normalize_message_id(parsed->message_id) : std::string();
        }
    }
    for (auto& [uid, p] : seen)
        if (uid != 0 && p.size && p.date && p.id) out[uid] = ReadMessage{{*p.size, *p.date}, std::move(*p.id)};
    return out;
}

// The `count` highest UIDs below `next`; none where `next` is unknown or names an empty folder.
std::optional<UidRange> newest(std::optional<uint32_t> next, uint64_t count) {
    if (!next || *next <= 1) return std::nullopt;
    const uint32_t last = *next - 1;
    return UidRange{last >= count ? static_cast<uint32_t>(last - count + 1) : 1, last};
}

// Reads the selected target for the copies of `asking` (none of them proven yet, each with its
// Message-ID): a copy is the command's where its UID is at or above the UIDNEXT recorded, in the
// same UIDVALIDITY, and its RFC822.SIZE, INTERNALDATE and Message-ID as read are the original's;
// one copy for one original. The messages from the lowest UIDNEXT recorded are read, as far as
// the target's UIDNEXT or the copies looked for and kArrivalsRead more; where the SELECT named no
// UIDNEXT, a search says whether any lie beyond. Where the mark proves nothing, a like message
// among the target's newest only hints, as do messages older than those read.
Status find_copies(ImapConnection& session, const ImapSelectInfo& target, const std::vector<Settling*>& asking) {
    const uint64_t span = uint64_t{kArrivalsRead} + asking.size();
    const std::optional<uint32_t> next = target.uidnext;
    std::optional<uint32_t> from;
    bool unproven = false;
    for (const Settling* d : asking) {
        if (proof_possible(d->sent(), target.uidvalidity))
            from = std::min(from.value_or(UINT32_MAX), *d->sent().target_uidnext);
        else unproven = true;
    }
    std::vector<UidRange> set;
    bool read_on = true;  // every message from `from` on was read
    if (from) {
        from = std::max<uint32_t>(*from, 1);
        uint64_t last = std::min<uint64_t>(uint64_t{*from} + span - 1, UINT32_MAX);
        if (next) last = std::min<uint64_t>(last, uint64_t{*next} - 1);
        if (last >= *from) set.push_back({*from, static_cast<uint32_t>(last)});
        if (next) read_on = uint64_t{*next} <= last + 1;
        else if (last < UINT32_MAX) {
            const auto beyond = LUNARO_TRY(search_uid_set(session, {{static_cast<uint32_t>(last + 1), UINT32_MAX}}));
            read_on = std::none_of(beyond.begin(), beyond.end(), [last](uint32_t u) { return u > last; });
        }
    }
    const std::optional<UidRange> top = unproven ? newest(next, span) : std::nullopt;
    const bool top_whole = next && (*next <= 1 || (top && top->first == 1));
    if (top) {
        // One range where the two meet.
        if (!set.empty() && uint64_t{top->first} <= uint64_t{set[0].last} + 1 && top->last + uint64_t{1} >= set[0].first)
            set[0] = {std::min(set[0].first, top->first), std::max(set[0].last, top->last)};
        else set.push_back(*top);
    }
    const ReadByUid read = LUNARO_TRY(read_messages(session, set));

    std::set<uint32_t> taken;
    for (Settling* d : asking) {
        const SentOp& sent = d->sent();
        const std::string id = normalize_message_id(d->op->header_message_id);
        if (!proof_possible(sent, target.uidvalidity)) {
            d->hinted = !top_whole || std::any_of(read.begin(), read.end(), [&](const auto& m) {
                            return top && m.first >= top->first && m.second.message_id == id;
                        });
            continue;
        }
        for (const auto& [uid, m] : read) {
            if (uid < *sent.target_uidnext || taken.count(uid) || m.facts != *sent.original || m.message_id != id) continue;
            d->there = uid;
            taken.insert(uid);
            break;
        }
        d->found = d->there.has_value();
        d->hinted = !d->found && !read_on;
    }
    return {};
}

SentStep step_for(const SentOp& sent, bool has_move) {
    if (sent.step != SentStep::Unknown) return sent.step;
    return sent.kind == MessageOpKind::Purge ? SentStep::Purge : has_move ? SentStep::Move : SentStep::Copy;
}

// Reads each target for the copies of the operations marked `look` (a target gone from the list
// first found again by its UIDVALIDITY), then selects `folder` again.
Status look_in_targets(RunSession& run, ImapConnection& session, const std::string& folder, uint32_t uidvalidity,
                       std::vector<Settling>& doubtful) {
    std::map<std::string, std::optional<uint32_t>> validity_of;
    std::map<std::string, std::vector<Settling*>> lookups;
    for (auto& d : doubtful) {
        if (!d.look) continue;
        const SentOp& sent = d.sent();
        d.target = *sent.target_name;
        for (const std::string& candidate : sent.target_listed ? std::vector<std::string>{} : sent.renamed_candidates) {
            auto known = validity_of.find(candidate);
            if (known == validity_of.end()) {
                auto seen = session.status(candidate);
                if (!seen && answer_lost(session, seen.error())) return std::move(seen).error().context(kLookWhat);
                known = validity_of.emplace(candidate, seen ? seen->uidvalidity : std::nullopt).first;
            }
            if (known->second == sent.target_uidvalidity) {
                d.target = candidate;
                break;
            }
        }
        lookups[d.target].push_back(&d);
    }
    if (lookups.empty()) return {};
    for (const auto& [target, group] : lookups) {
        auto selected = run.select(target);
        if (!selected && answer_lost(session, selected.error())) return std::move(selected).error().context(kLookWhat);
        std::vector<Settling*> asking;
        for (Settling* d : group) {
            if (!selected) {
                d->unreadable = error_line(selected.error());
                d->gone = classify_error(selected.error()) == ErrorClass::MailboxGone;
                continue;
            }
            // The server named the copy: only whether the target still exists was asked.
            if (d->found || d->op->header_message_id.empty()) continue;
            asking.push_back(d);
        }
        if (asking.empty()) continue;
        Status read = find_copies(session, *selected, asking);
        if (!read && answer_lost(session, read.error())) return std::move(read).error().context(kLookWhat);
        if (!read)
            for (Settling* d : asking) d->unreadable = error_line(read.error());
    }
    const ImapSelectInfo back = LUNARO_TRY_CTX(run.select(folder), "kunne ikke vælge postkassen " + folder);
    if (back.uidvalidity != uidvalidity)
        return Error::imap_error(ImapErrorKind::Other, "postkassen " + folder + " skiftede UIDVALIDITY under synkroniseringen");
    return {};
}

// Whether a folder made anew still holds the original of `op`.
enum class Held { Yes, No, Unknown };

// The selected folder's UIDs name other messages since it was made anew (`next` its UIDNEXT): the
// original is read for among the messages of its size (a search by size, which no rewriting of a
// header changes), or, where the mark holds no size, among those the server finds by the
// Message-ID (a first look, whose miss decides nothing) and the folder's newest; it is there where
// one reads as its Message-ID. Unknown where not every message that could be it was read.
Result<Held> held_anew(ImapConnection& session, std::optional<uint32_t> next, const QueuedOp& op) {
    const std::optional<MessageFacts>& original = op.sent->original;
    std::vector<uint32_t> candidates = LUNARO_TRY(original ? search_size(session, original->size)
                                                           : search_header(session, "Message-ID", op.header_message_id));
    std::sort(candidates.begin(), candidates.end());
    bool whole = candidates.size() <= kArrivalsRead;
    if (!whole) candidates.erase(candidates.begin(), candidates.end() - kArrivalsRead);
    if (!original) {
        const std::optional<UidRange> top = newest(next, kArrivalsRead);
        if (top)
            for (uint64_t u = top->first; u <= top->last; ++u) candidates.push_back(static_cast<uint32_t>(u));
        whole = next && (*next <= 1 || (top && top->first == 1));
    }
    const std::string id = normalize_message_id(op.header_message_id);
    for (const auto& [uid, m] : LUNARO_TRY(read_messages(session, uid_ranges(candidates))))
        if (m.message_id == id && (!original || m.facts.size == original->size)) return Held::Yes;
    return whole ? Held::No : Held::Unknown;
}

std::vector<uint32_t> uids_of(const std::vector<const Settling*>& set) {
    std::vector<uint32_t> out;
    for (const Settling* d : set) out.push_back(d->op->uid);
    return out;
}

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
    std::vector<uint32_t> uids;
    for (const auto& d : doubtful) uids.push_back(d.op->uid);
    const std::vector<uint32_t> present = LUNARO_TRY_CTX(search_uid_set(session, uid_ranges(uids)), kLookWhat);
    const std::vector<uint32_t> flagged = LUNARO_TRY_CTX(search_flag(session, MAILIMAP_SEARCH_KEY_DELETED), kLookWhat);
    const auto caps = LUNARO_TRY_CTX(session.capability(), "kunne ikke spørge serveren, hvad den kan");
    const bool has_move = has_atom(caps, "MOVE");
    const bool has_uidplus = has_atom(caps, "UIDPLUS");

    for (auto& d : doubtful) {
        const SentOp& sent = d.sent();
        d.present = holds(present, d.op->uid);
        d.flagged = holds(flagged, d.op->uid);
        d.step = step_for(sent, has_move);
        d.newer = d.op->revision != sent.revision;
        if (d.step == SentStep::Copied) {
            d.there = sent.copy_uid;
            d.found = d.there.has_value();
        }
        if (sent.target_name) d.target = *sent.target_name;
        const bool can_look = sent.target_name && !d.op->header_message_id.empty();
        switch (d.step) {
            case SentStep::Move: d.look = can_look && !d.present; break;  // moved, or taken by another client?
            case SentStep::Copy: d.look = can_look; break;                // copied, or not?
            case SentStep::Copied:
                // Where, for the newer choice; and before the original is removed, whether a target
                // gone from the folder list still exists.
                d.look = sent.target_name && ((can_look && d.newer && !d.there) ||
                                              (!sent.target_listed && d.present && !d.flagged));
                break;
            default: break;
        }
    }
    LUNARO_TRY(look_in_targets(run, session, folder, uidvalidity, doubtful));

    const std::string here = decode_modified_utf7(folder);
    std::vector<const Settling*> removals, expunges, unflags;
    for (const auto& d : doubtful) {
        const QueuedOp& op = *d.op;
        const SentOp& sent = d.sent();
        const std::string shown = decode_modified_utf7(d.target);
        auto outcome = [&](OpStatus status, std::optional<Arrival> arrival = std::nullopt, bool at_sent = true) {
            settled.push_back({op.message_id, at_sent ? sent.revision : op.revision, std::move(status), std::move(arrival)});
        };
        auto in_target = [&]() -> std::optional<Arrival> {
            if (!sent.target_name) return std::nullopt;
            return Arrival{d.target, d.there};
        };
        // The target no longer exists, and any copy went with it: the message stays here, never
        // removed, and the move was not carried out (a newer choice goes as if nothing was sent).
        if (d.gone && d.present && !(d.step == SentStep::Copied && d.flagged)) {
            if (d.newer) to_send.push_back(d.newest());
            else outcome(OpStatus::decided_text(target_gone_text(shown), false), std::nullopt, false);
            continue;
        }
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
            if (!d.present) {
                outcome(OpStatus::done());
            } else if (d.newer && op.kind != MessageOpKind::Purge) {
                // The newest choice wins: the removal is taken back and the choice sent anew.
                if (d.flagged) unflags.push_back(&d);
                else to_send.push_back(d.newest());
            } else if (d.flagged) {
                expunges.push_back(&d);
            } else {
                to_send.push_back(d.newest());
            }
            continue;
        }
        // A move: gone, flagged or still here, against what the target holds.
        const bool copy_made = d.step == SentStep::Copied || (d.step == SentStep::Copy && d.found);
        if (!d.present) {
            if (d.look && !d.found && !d.hinted && !d.unreadable) {
                outcome(OpStatus::decided_text("beskeden er hverken i " + here + " eller i " + shown +
                                                   "; en anden klient har flyttet eller slettet den",
                                               true),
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
            outcome(OpStatus::decided_text("serveren svarede aldrig, om beskeden blev kopieret til " + shown +
                                               "; se efter, om den er kommet dertil (den er ikke fjernet herfra)",
                                           false),
                    std::nullopt, false);
            continue;
        }
        // Not carried out (a MOVE is one command, whatever flags the message carries here), or
        // no copy proven there: the newest choice goes as if nothing had been sent.
        to_send.push_back(d.newest());
    }

    if (!unflags.empty()) {
        Status unflagged = session.uid_store_flags(uid_ranges(uids_of(unflags)), false, {"\\Deleted"});
        if (!unflagged && answer_lost(session, unflagged.error())) return std::move(unflagged).error().context(kLookWhat);
        for (const Settling* d : unflags) {
            if (unflagged) to_send.push_back(d->newest());
            else
                settled.push_back({d->op->message_id, d->op->revision,
                                   OpStatus::unsettled("kunne ikke fjerne markeringen som slettet: " + unflagged.error().text),
                                   std::nullopt});
        }
    }

    // The removals left over, as the normal path sends them; their marks were written before the
    // first try, and what was sent is still recorded.
    auto finish = [&](const std::vector<const Settling*>& set, const OpStatus& status) {
        for (const Settling* d : set) {
            std::optional<Arrival> arrival;
            if (d->sent().target_name && d->sent().kind == MessageOpKind::Move) arrival = Arrival{d->target, d->there};
            if (d->step == SentStep::Purge) arrival.reset();
            // A failure counts against the row as it is now; what was carried out, at what was sent.
            const int64_t revision = status.kind == OpStatus::Kind::Failed ? d->op->revision : d->sent().revision;
            settled.push_back({d->op->message_id, revision, status, std::move(arrival)});
        }
    };
    if (!removals.empty()) {
        Status flagged_now = session.uid_store_flags(uid_ranges(uids_of(removals)), true, {"\\Deleted"});
        if (!flagged_now && answer_lost(session, flagged_now.error())) return std::move(flagged_now).error().context(kLookWhat);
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
    if (!expunged && answer_lost(session, expunged.error())) return std::move(expunged).error().context(kLookWhat);
    if (!expunged) finish(expunges, OpStatus::unsettled("kunne ikke fjerne beskeden: " + expunged.error().text));
    else finish(expunges, OpStatus::done());
    return {};
}

Status settle_sent_ops_before_reset(RunSession& run, const std::string& folder, uint32_t uidvalidity,
                                    std::optional<uint32_t> uidnext, const std::vector<QueuedOp>& queued,
                                    std::vector<OpOutcome>& settled) {
    std::vector<Settling> doubtful;
    for (const auto& op : queued) {
        if (!op.sent) continue;
        Settling d;
        d.op = &op;
        doubtful.push_back(std::move(d));
    }
    if (doubtful.empty()) return {};
    ImapConnection& session = *LUNARO_TRY(run.get());
    const auto caps = LUNARO_TRY_CTX(session.capability(), "kunne ikke spørge serveren, hvad den kan");
    const bool has_move = has_atom(caps, "MOVE");
    // The folder's UIDs name other messages now: the message is looked for by what it is.
    std::map<std::pair<std::string, int64_t>, Held> here;  // by Message-ID and size (-1: none recorded)
    for (auto& d : doubtful) {
        const SentOp& sent = d.sent();
        d.step = step_for(sent, has_move);
        d.newer = d.op->revision != sent.revision;
        const std::string& header = d.op->header_message_id;
        if (!header.empty()) {
            const auto key = std::make_pair(header, sent.original ? int64_t{sent.original->size} : -1);
            auto held = here.find(key);
            if (held == here.end())
                held = here.emplace(key, LUNARO_TRY_CTX(held_anew(session, uidnext, *d.op), kLookWhat)).first;
            d.present = held->second == Held::Yes;
            d.present_unknown = held->second == Held::Unknown;
        }
        if (sent.target_name) d.target = *sent.target_name;
        if (d.step == SentStep::Copied && sent.copy_uid) {
            d.there = sent.copy_uid;
            d.found = true;
        }
        d.look = d.step != SentStep::Purge && sent.target_name && !header.empty() && !d.found;
    }
    LUNARO_TRY(look_in_targets(run, session, folder, uidvalidity, doubtful));

    const std::string shown_here = decode_modified_utf7(folder);
    const std::string lead = "mappen " + shown_here + " blev nulstillet på serveren, så ";
    for (const auto& d : doubtful) {
        const QueuedOp& op = *d.op;
        const SentOp& sent = d.sent();
        auto decided = [&](const std::string& why) {
            settled.push_back({op.message_id, op.revision, OpStatus::decided_text(lead + why, false), std::nullopt});
        };
        const bool known = !op.header_message_id.empty() && !d.unreadable && !d.hinted;
        const bool copied = d.step == SentStep::Copy || d.step == SentStep::Copied;
        if (d.step == SentStep::Purge) {
            // Gone from the folder: removed. Still there: not carried out.
            if (op.header_message_id.empty() || d.present_unknown) decided("det kunne ikke ses, om handlingen blev udført");
            else if (!d.present) settled.push_back({op.message_id, sent.revision, OpStatus::done(), std::nullopt});
            else decided("handlingen blev ikke udført");
            continue;
        }
        if (d.found) {
            if (copied && d.present) {
                decided("beskeden blev kopieret til " + decode_modified_utf7(d.target) + ", men ikke fjernet fra " + shown_here);
            } else if (copied && d.present_unknown) {
                decided("det kunne ikke ses, om handlingen blev udført");
            } else {
                settled.push_back({op.message_id, sent.revision, OpStatus::done(), Arrival{d.target, d.there}});
            }
            continue;
        }
        // Not in the target: not carried out, unless that cannot be told.
        decided(!known || d.step == SentStep::Copied ? "det kunne ikke ses, om handlingen blev udført"
                                                     : "handlingen blev ikke udført");
    }
    return {};
}

}  // namespace lunaro
