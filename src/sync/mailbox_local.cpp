#include "sync/mailbox_local.h"

#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "core/store/migrations.h"
#include "platform/imap_session.h"
#include "sync/html_body.h"
#include "sync/new_mail_notifications.h"
#include "sync/server_removals.h"
#include "sync/session_pool.h"
#include "sync/utf7.h"

namespace lunaro {

namespace {

// New rows from one folder's run after which the planner's statistics are refreshed.
constexpr uint32_t kStatisticsAfterStored = 500;

std::string diagnostic_text(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}

// Marks the folder's queued operations as being replayed for as long as it lives: from the read
// until their outcomes are written back, or the run has failed.
class OpsInFlight {
public:
    // `held` is the caller's hold of the database lock.
    OpsInFlight(AppState& state, Db& held, const std::vector<QueuedOp>& ops) : state_(state) {
        (void)held;
        for (const auto& op : ops) {
            state_.ops_in_flight[op.message_id] = op.revision;
            ids_.push_back(op.message_id);
        }
    }
    OpsInFlight(const OpsInFlight&) = delete;
    OpsInFlight& operator=(const OpsInFlight&) = delete;
    // Never reached with the database lock held: a run that wrote back has released already.
    ~OpsInFlight() {
        if (ids_.empty()) return;
        auto db = state_.db.lock();
        release(*db);
    }
    void release(Db& held) {
        (void)held;
        for (int64_t id : ids_) state_.ops_in_flight.erase(id);
        ids_.clear();
    }

private:
    AppState& state_;
    std::vector<int64_t> ids_;
};

struct FlagRow {
    int64_t id;
    uint32_t uid;
    bool seen;
    bool dirty;
    int64_t revision;
    bool server_deleted;
};

Status run_flag_write_back(Db& db, int64_t mailbox_id, const std::vector<PendingSeen>& pushed,
                           const ServerSyncOutcome& outcome) {
    std::unordered_map<uint32_t, int64_t> sent;
    for (const auto& p : pushed) sent[p.uid] = p.seen_revision;
    auto tx = LUNARO_TRY(Transaction::begin(db));
    std::vector<FlagRow> rows;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT id, uid, seen, seen_dirty, seen_revision, server_deleted FROM messages WHERE mailbox_id = ?1"));
        LUNARO_TRY(st.bind(1, mailbox_id));
        while (LUNARO_TRY(st.step())) {
            FlagRow r;
            r.id = LUNARO_TRY(st.get_i64(0));
            r.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
            r.seen = LUNARO_TRY(st.get_i64(2)) != 0;
            r.dirty = LUNARO_TRY(st.get_i64(3)) != 0;
            r.revision = LUNARO_TRY(st.get_i64(4));
            r.server_deleted = LUNARO_TRY(st.get_i64(5)) != 0;
            rows.push_back(r);
        }
    }
    // Prepared on first use: a folder whose flags all agree prepares none.
    std::optional<Stmt> confirm, pull, mark_deleted;
    auto ready = [&db](std::optional<Stmt>& st, const char* sql) -> Result<Stmt*> {
        if (!st) st.emplace(LUNARO_TRY(Stmt::prepare(db, sql)));
        LUNARO_TRY(st->reset());
        return &*st;
    };
    for (const auto& r : rows) {
        // Flagged \Deleted on the server (a copy-and-flag move or a purge where the server could
        // not expunge): leaving the folder, so shown nowhere; the flag taken away shows it again.
        const bool server_deleted = outcome.deleted.count(r.uid) != 0;
        if (server_deleted != r.server_deleted) {
            Stmt* st = LUNARO_TRY(ready(mark_deleted, "UPDATE messages SET server_deleted = ?2 WHERE id = ?1"));
            LUNARO_TRY(st->bind_all(r.id, server_deleted));
            LUNARO_TRY(st->run());
        }
        const bool server_seen = outcome.unseen.count(r.uid) == 0;
        if (r.dirty) {
            auto it = sent.find(r.uid);
            if (it == sent.end() || it->second != r.revision) continue;  // changed after it was read
            Stmt* st = LUNARO_TRY(ready(confirm, "UPDATE messages SET seen = ?2, seen_dirty = 0 WHERE id = ?1 AND seen_revision = ?3"));
            LUNARO_TRY(st->bind_all(r.id, server_seen, r.revision));
            LUNARO_TRY(st->run());
        } else if (r.seen != server_seen) {
            Stmt* st = LUNARO_TRY(ready(pull, "UPDATE messages SET seen = ?2 WHERE id = ?1 AND seen_dirty = 0"));
            LUNARO_TRY(st->bind_all(r.id, server_seen));
            LUNARO_TRY(st->run());
        }
    }
    return tx.commit();
}

Result<std::optional<uint32_t>> folder_uidvalidity(Db& db, int64_t mailbox_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT uidvalidity FROM mailboxes WHERE id = ?1"));
    LUNARO_TRY(st.bind(1, mailbox_id));
    if (!LUNARO_TRY(st.step())) return std::optional<uint32_t>();
    auto v = LUNARO_TRY(st.get_opt_i64(0));
    return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::optional<uint32_t>();
}

// Whether row `id` is still that message: of that account and folder, with that UID, the folder
// still of that UIDVALIDITY.
Result<bool> row_is_message(Db& db, int64_t id, int64_t account_id, int64_t mailbox_id, uint32_t uid,
                            uint32_t uidvalidity) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT 1 FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id WHERE m.id = ?1 AND m.account_id = ?2 "
            "AND m.mailbox_id = ?3 AND m.uid = ?4 AND b.uidvalidity = ?5"));
    LUNARO_TRY(st.bind_all(id, account_id, mailbox_id, int64_t{uid}, int64_t{uidvalidity}));
    return LUNARO_TRY(st.step());
}

// Fetches and stores the HTML of older messages on the run's session, which has the folder
// selected still; answers how many were stored. Session failures only cost this round's
// look-ahead; a database failure is the folder's error.
Result<uint32_t> backfill_html(AppState& state, const MailboxRow& mailbox, RunSession& run) {
    std::vector<std::pair<int64_t, uint32_t>> wanted;
    std::optional<uint32_t> known_validity;
    {
        auto db = state.db.lock();
        wanted = LUNARO_TRY(html_backfill_candidates(*db, mailbox.id));
        if (!wanted.empty()) known_validity = LUNARO_TRY(folder_uidvalidity(*db, mailbox.id));
    }
    if (wanted.empty() || !known_validity) return 0u;
    // The folder the session selected must be the one the rows were fetched from: a folder made
    // anew under the same name numbers other messages with the same UIDs.
    auto same_folder = [&](const ImapSelectInfo& info) { return info.uidvalidity == known_validity; };

    // The run's session, with this folder selected (again, after a failure retired it).
    auto ready = [&]() -> Result<ImapConnection*> {
        if (run.selected() != mailbox.name) {
            auto selected = run.select(mailbox.name);
            if (!selected) {
                Error e = std::move(selected).error();
                run.retire(e);
                return std::move(e).context("kunne ikke vælge postkassen " + mailbox.name);
            }
            if (!same_folder(*selected)) return Error::other("mappen er lavet på ny på serveren");
        }
        return run.get();
    };
    auto session = ready();
    if (!session) {
        std::fprintf(stderr, "kunne ikke efterhente HTML i %s: %s\n", mailbox.name.c_str(),
                     diagnostic_text(session.error()).c_str());
        return 0u;
    }
    std::vector<std::pair<int64_t, std::string>> fetched;
    std::vector<int64_t> gone;
    for (const auto& [id, uid] : wanted) {
        if ((*session)->input_refused()) {
            // The answer before was refused and took the session with it.
            run.retire(Error::imap_error(ImapErrorKind::Parse, "refused answer"));
            session = ready();
            if (!session) {
                std::fprintf(stderr, "kunne ikke efterhente HTML i %s: %s\n", mailbox.name.c_str(),
                             diagnostic_text(session.error()).c_str());
                break;
            }
        }
        auto html = fetch_html_body(**session, uid);
        if (!html && is_message_gone(html.error())) {
            gone.push_back(id);  // removed below: never asked for again
            continue;
        }
        if (!html) {
            std::fprintf(stderr, "kunne ikke hente HTML for UID %u: %s\n", uid, diagnostic_text(html.error()).c_str());
            if (classify_error(html.error()) == ErrorClass::Network) {
                run.retire(html.error());  // the next folder opens a new session
                break;
            }
            // A refused answer is refused again next time: the message keeps its text alone.
            if ((*session)->input_refused()) fetched.emplace_back(id, std::string());
            continue;
        }
        fetched.emplace_back(id, std::move(html).value());
    }

    uint32_t stored = 0;
    auto db = state.db.lock();
    // Each row is checked again under the lock: while the round trips ran, it may have been
    // removed, moved or its folder reset.
    std::unordered_map<int64_t, uint32_t> uid_of(wanted.begin(), wanted.end());
    for (int64_t id : gone) {
        if (!LUNARO_TRY(row_is_message(*db, id, mailbox.account_id, mailbox.id, uid_of[id], *known_validity))) continue;
        LUNARO_TRY(remember_gone_from_server(state, *db, id));
        LUNARO_TRY(remove_message_gone_from_server(*db, id));
    }
    for (const auto& [id, html] : fetched) {
        if (!LUNARO_TRY(row_is_message(*db, id, mailbox.account_id, mailbox.id, uid_of[id], *known_validity))) continue;
        LUNARO_TRY(store_message_html(*db, id, html));
        ++stored;
    }
    return stored;
}

}  // namespace

Result<PendingChanges> read_pending_changes(Db& db, int64_t mailbox_id) {
    PendingChanges out;
    {
        auto st = LUNARO_TRY(Stmt::prepare(
            db, "SELECT uid, seen, seen_revision FROM messages WHERE mailbox_id = ?1 AND seen_dirty = 1 ORDER BY uid"));
        LUNARO_TRY(st.bind(1, mailbox_id));
        while (LUNARO_TRY(st.step())) {
            PendingSeen p;
            p.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(0)));
            p.seen = LUNARO_TRY(st.get_i64(1)) != 0;
            p.seen_revision = LUNARO_TRY(st.get_i64(2));
            out.pending_seen.push_back(p);
        }
    }
    out.queued_ops = LUNARO_TRY(read_queued_ops(db, mailbox_id));
    return out;
}

Status write_back_outcome(Db& db, int64_t mailbox_id, const std::vector<PendingSeen>& pushed,
                          const ServerSyncOutcome& outcome) {
    if (outcome.held && !outcome.reset)
        LUNARO_TRY(remove_messages_gone_from_server(db, mailbox_id, outcome.held_from, outcome.held_to, *outcome.held));
    // After a reset every message was deleted; the fetched ones carry the server's flags.
    if (!outcome.reset) LUNARO_TRY(run_flag_write_back(db, mailbox_id, pushed, outcome));
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "UPDATE mailboxes SET uidvalidity = ?2, last_uid = ?3, history_uid = ?4, "
                                       "history_done = ?5, remote_total = ?6 WHERE id = ?1 AND NOT (uidvalidity IS ?2 AND "
                                       "last_uid IS ?3 AND history_uid IS ?4 AND history_done IS ?5 AND "
                                       "remote_total IS ?6)"));
    LUNARO_TRY(st.bind_all(mailbox_id, outcome.uidvalidity, outcome.last_uid, outcome.history_uid, outcome.history_done,
                           outcome.remote_total));
    return st.run();
}

Result<std::vector<StoredRow>> rows_of_earlier_attempts(Db& db, const MailboxRow& mailbox) {
    auto st = LUNARO_TRY(Stmt::prepare(
        // Expected as take_expected_arrival matches: by UID, else Message-ID, else the fingerprint.
        db, "SELECT m.id, m.uid, m.subject, EXISTS (SELECT 1 FROM expected_arrivals e WHERE e.mailbox_id = m.mailbox_id "
            "AND (e.uid = m.uid OR (e.uid IS NULL AND CASE WHEN e.message_id != '' THEN e.message_id = m.message_id "
            "ELSE e.fingerprint = m.sender_addr || char(10) || COALESCE(m.date, '') || char(10) || m.size || char(10) "
            "|| m.subject END))) FROM messages m WHERE m.mailbox_id = ?1 AND (m.uid > ?2 OR m.uid < ?3) ORDER BY m.id"));
    LUNARO_TRY(st.bind_all(mailbox.id, mailbox.last_uid, mailbox.history_uid));
    std::vector<StoredRow> out;
    while (LUNARO_TRY(st.step())) {
        StoredRow r;
        r.id = LUNARO_TRY(st.get_i64(0));
        r.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
        r.subject = LUNARO_TRY(st.get_text(2));
        r.moved_here = LUNARO_TRY(st.get_i64(3)) != 0;
        out.push_back(std::move(r));
    }
    return out;
}

Result<int64_t> latest_expected_arrival(Db& db, int64_t mailbox_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT COALESCE(MAX(id), 0) FROM expected_arrivals WHERE mailbox_id = ?1"));
    LUNARO_TRY(st.bind(1, mailbox_id));
    LUNARO_TRY(st.step());
    return st.get_i64(0);
}

std::string arrival_fingerprint(std::string_view sender_addr, std::optional<int64_t> date, int64_t size,
                                std::string_view subject) {
    std::string out(sender_addr);
    out += '\n';
    if (date) out += std::to_string(*date);
    out += '\n';
    out += std::to_string(size);
    out += '\n';
    out += subject;
    return out;
}

Status expect_arrival(Db& db, int64_t mailbox_id, std::optional<uint32_t> uid, std::string_view message_id,
                      std::string_view fingerprint) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "INSERT INTO expected_arrivals (mailbox_id, message_id, uid, fingerprint) VALUES (?1, ?2, ?3, ?4)"));
    LUNARO_TRY(st.bind_all(mailbox_id, message_id, uid, fingerprint));
    return st.run();
}

Result<bool> take_expected_arrival(Db& db, int64_t mailbox_id, uint32_t uid, std::string_view message_id,
                                   std::string_view fingerprint) {
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "DELETE FROM expected_arrivals WHERE id = (SELECT id FROM expected_arrivals WHERE mailbox_id = ?1 AND "
            "(uid = ?2 OR (uid IS NULL AND CASE WHEN message_id != '' THEN message_id = ?3 ELSE fingerprint = ?4 END)) "
            "LIMIT 1)"));
    LUNARO_TRY(st.bind_all(mailbox_id, int64_t{uid}, message_id, fingerprint));
    LUNARO_TRY(st.run());
    return db.changes() > 0;
}

Status forget_expected_arrivals(Db& db, int64_t mailbox_id, int64_t up_to_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "DELETE FROM expected_arrivals WHERE mailbox_id = ?1 AND id <= ?2"));
    LUNARO_TRY(st.bind_all(mailbox_id, up_to_id));
    return st.run();
}

Result<int64_t> next_message_row_id(Db& db) {
    // The mark lives in its own one-row table, beside the schema's tables.
    LUNARO_TRY(db.exec("CREATE TABLE IF NOT EXISTS message_id_mark (next_id INTEGER NOT NULL);"));
    auto st = LUNARO_TRY(Stmt::prepare(
        db, "SELECT MAX(COALESCE((SELECT MAX(next_id) FROM message_id_mark), 1), COALESCE((SELECT MAX(id) FROM "
            "messages), 0) + 1)"));
    LUNARO_TRY(st.step());
    return st.get_i64(0);
}

Status keep_message_row_ids_below(Db& db, int64_t next) {
    auto mark = LUNARO_TRY(Stmt::prepare(db, "UPDATE message_id_mark SET next_id = ?1"));
    LUNARO_TRY(mark.bind(1, next));
    LUNARO_TRY(mark.run());
    if (db.changes() > 0) return {};
    auto first = LUNARO_TRY(Stmt::prepare(db, "INSERT INTO message_id_mark (next_id) VALUES (?1)"));
    LUNARO_TRY(first.bind(1, next));
    return first.run();
}

Result<std::vector<std::pair<int64_t, uint32_t>>> html_backfill_candidates(Db& db, int64_t mailbox_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db,
                                       "SELECT id, uid FROM messages WHERE mailbox_id = ?1 AND html_fetched = 0 AND "
                                       "server_deleted = 0 ORDER BY date DESC, uid DESC LIMIT ?2"));
    LUNARO_TRY(st.bind_all(mailbox_id, kHtmlBackfillLimit));
    std::vector<std::pair<int64_t, uint32_t>> out;
    while (LUNARO_TRY(st.step()))
        out.emplace_back(LUNARO_TRY(st.get_i64(0)), static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1))));
    return out;
}

CommandResult<SyncResult> sync_one_mailbox(const AppHandle& app, const AccountInfo& account,
                                           const LoginCredential& credential, const MailboxRow& mailbox,
                                           bool emit_progress, unsigned parallelism, RunSession& session) {
    const auto started = std::chrono::steady_clock::now();
    AppState& state = app.state();

    PendingChanges pending;
    int64_t arrivals_before = 0;  // expected arrivals of this folder recorded before this run
    std::vector<StoredRow> carried;
    std::optional<OpsInFlight> in_flight;
    {
        auto db = state.db.lock();
        auto r = read_pending_changes(*db, mailbox.id);
        if (!r) return std::move(r).error();
        pending = std::move(r).value();
        in_flight.emplace(state, *db, pending.queued_ops);
        auto mark = latest_expected_arrival(*db, mailbox.id);
        if (!mark) return std::move(mark).error();
        arrivals_before = *mark;
        auto earlier = rows_of_earlier_attempts(*db, mailbox);
        if (!earlier) return std::move(earlier).error();
        carried = std::move(earlier).value();
    }

    Mutexed<FetchSink> sink_m;
    {
        auto s = sink_m.lock();
        s->state = &state;
        s->account = account;
        s->mailbox_id = mailbox.id;
        // A folder never synchronised (new, newly opened, or renamed on the server) has no new
        // mail yet: all it holds was there before anyone looked.
        s->announce = mailbox.uidvalidity.has_value();
        s->announce_above = mailbox.last_uid;
        s->sessions = session.kept();
    }
    Mutexed<ProgressEmitter> emitter(ProgressEmitter{emit_progress, app, account, mailbox.id, mailbox.name});
    auto server = sync_mailbox_on_server(state, account, credential, mailbox, pending.pending_seen, pending.queued_ops,
                                         sink_m, emitter, parallelism, session);
    if (!server) return std::move(server).error();
    const ServerSyncOutcome& outcome = server.value();
    // The workers have all ended: the sink is read without its lock from here on.
    FetchSink sink = std::move(*sink_m.lock());
    // What attempts cut short before this one stored counts as this run's (a reset dropped it).
    if (!outcome.reset && !carried.empty()) {
        std::vector<NewMessage> fresh;
        for (const StoredRow& r : carried)
            if (sink.announce && r.uid > sink.announce_above && !r.moved_here) fresh.push_back({r.subject, r.id});
        sink.stored += static_cast<uint32_t>(carried.size());
        std::vector<std::string> subjects;
        for (const auto& n : fresh) subjects.push_back(n.subject);
        sink.new_subjects.insert(sink.new_subjects.begin(), subjects.begin(), subjects.end());
        sink.new_messages.insert(sink.new_messages.begin(), fresh.begin(), fresh.end());
    }

    {
        auto db = state.db.lock();
        Status written = write_back_outcome(*db, mailbox.id, pending.pending_seen, outcome);
        in_flight->release(*db);
        if (!written) return std::move(written).error();
        // Many new rows leave the planner's statistics stale; without them opening a conversation
        // can walk the whole store. A failure costs only speed.
        if (sink.stored >= kStatisticsAfterStored) (void)refresh_statistics(*db);
        // Every copy expected before this run has arrived by now (copies get UIDs above the
        // last one), or will never be announced anyway; with none before, there is nothing to forget.
        if (arrivals_before != 0) {
            Status forgotten = forget_expected_arrivals(*db, mailbox.id, arrivals_before);
            if (!forgotten) return std::move(forgotten).error();
        }
    }

    // The sink lists only new mail: the first mail of an inbox that was empty counts, the
    // history of a first run and a reset's refill do not.
    if (mailbox.role == "inbox" && mailbox.uidvalidity && !outcome.reset) {
        size_t accounts = 1;
        {
            auto db = state.db.lock();
            if (auto all = load_accounts(*db)) accounts = all->size();
        }
        show_new_mail_toast(app, account.id, account.email, accounts, sink.new_messages);
    }

    auto html = backfill_html(state, mailbox, session);
    if (!html) return std::move(html).error();

    SyncResult r;
    r.fetched = outcome.fetched;
    r.stored = sink.stored;
    r.new_subjects = sink.new_subjects;
    r.resynced = outcome.reset;
    r.mailboxes = 1;
    r.html_backfilled = html.value();
    r.elapsed_ms = whole_milliseconds(std::chrono::steady_clock::now() - started);
    r.bytes_header = outcome.fetch_stats.bytes_header;
    r.bytes_body = outcome.fetch_stats.bytes_body;
    r.ms_structural = outcome.fetch_stats.ms_structural;
    r.ms_body = outcome.fetch_stats.ms_body;
    r.fetches_structural = outcome.fetch_stats.fetches_structural;
    r.fetches_body = outcome.fetch_stats.fetches_body;
    r.connections = outcome.connections;
    return r;
}

}  // namespace lunaro
