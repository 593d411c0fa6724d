#include "sync/mailbox_server.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

#include "core/wal_checkpoint.h"
#include "platform/imap_session.h"
#include "sync/parse/body_structure.h"
#include "sync/session_pool.h"
#include "sync/uid_ranges.h"
#include "sync/utf7.h"

namespace lunaro {

Error missing_uidvalidity_error() {
    return Error::classified(ErrorClass::Protocol, "serveren oplyste ingen UIDVALIDITY");
}

Error fetch_thread_failed_error() { return Error::classified(ErrorClass::Local, "en hentetråd brød sammen"); }

Status reset_mailbox_cache(Db& connection, int64_t mailbox_id) {
    {
        auto del = LUNARO_TRY(Stmt::prepare(connection, "DELETE FROM messages WHERE mailbox_id = ?1"));
        LUNARO_TRY(del.bind(1, mailbox_id));
        LUNARO_TRY(del.run());
    }
    auto upd = LUNARO_TRY(
        Stmt::prepare(connection, "UPDATE mailboxes SET last_uid = 0, history_uid = 0, history_done = 0 WHERE id = ?1"));
    LUNARO_TRY(upd.bind(1, mailbox_id));
    return upd.run();
}

Status give_up_changes_dropped_with_folder(Db& connection, int64_t mailbox_id, const std::string& ops_text,
                                           const std::string& lead) {
    // An operation already given up keeps its own text; one that was sent without an answer may
    // have been carried out, and its text says that this is not known.
    LUNARO_TRY(ensure_sent_ops(connection));
    auto ops = LUNARO_TRY(Stmt::prepare(
        connection, "INSERT INTO given_up_ops (account_id, subject, last_error) SELECT m.account_id, m.subject, CASE "
                    "WHEN o.attempts >= ?3 THEN o.last_error WHEN o.last_error = ?5 OR EXISTS (SELECT 1 FROM sent_ops s "
                    "WHERE s.message_id = o.message_id) THEN ?4 ELSE ?2 END FROM message_ops o JOIN messages m ON m.id = "
                    "o.message_id WHERE m.mailbox_id = ?1 ORDER BY m.uid"));
    LUNARO_TRY(ops.bind_all(mailbox_id, ops_text, MAX_OP_ATTEMPTS, lead + "det kunne ikke ses, om handlingen blev udført",
                            OP_SENT_WITHOUT_ANSWER));
    LUNARO_TRY(ops.run());
    auto flags = LUNARO_TRY(Stmt::prepare(
        connection, "INSERT INTO given_up_ops (account_id, subject, last_error) SELECT account_id, subject, CASE WHEN "
                    "seen != 0 THEN ?2 ELSE ?3 END FROM messages m WHERE mailbox_id = ?1 AND seen_dirty = 1 AND NOT "
                    "EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id) ORDER BY uid"));
    LUNARO_TRY(flags.bind_all(mailbox_id, lead + "markeringen som læst blev ikke udført",
                              lead + "markeringen som ulæst blev ikke udført"));
    return flags.run();
}

Status give_up_changes_dropped_by_reset(Db& connection, int64_t mailbox_id, const std::string& shown_name) {
    const std::string lead = "mappen " + shown_name + " blev nulstillet på serveren, så ";
    return give_up_changes_dropped_with_folder(connection, mailbox_id, lead + "handlingen blev ikke udført", lead);
}

std::optional<uint32_t> history_search_bound(const MailboxRow& stored, bool reset, uint32_t effective_last) {
    if (effective_last == 0 || reset || stored.history_done || stored.history_uid < 2) return std::nullopt;
    return stored.history_uid - 1;
}

FetchPlan plan_fetch(const MailboxRow& stored, bool reset, uint32_t effective_last, std::vector<uint32_t> new_uids,
                     const std::optional<std::vector<uint32_t>>& history_uids) {
    const bool first_sync = stored.last_uid == 0 || reset;
    std::erase_if(new_uids, [effective_last](uint32_t u) { return u <= effective_last; });
    std::sort(new_uids.begin(), new_uids.end(), std::greater<>());
    new_uids.erase(std::unique(new_uids.begin(), new_uids.end()), new_uids.end());

    FetchPlan plan;
    const bool new_left_over = first_sync && new_uids.size() > kSyncBatchLimit;
    if (new_left_over) new_uids.resize(kSyncBatchLimit);

    std::vector<uint32_t> history;
    if (history_uids) {
        history = *history_uids;
        std::sort(history.begin(), history.end(), std::greater<>());
        history.erase(std::unique(history.begin(), history.end()), history.end());
        plan.history_done = history.size() <= kSyncBatchLimit;
        if (history.size() > kSyncBatchLimit) history.resize(kSyncBatchLimit);
    } else if (first_sync) {
        plan.history_done = !new_left_over;
    } else {
        plan.history_done = true;
    }

    plan.fetch_list = std::move(new_uids);
    plan.fetch_list.insert(plan.fetch_list.end(), history.begin(), history.end());
    uint32_t lowest = 0;
    for (uint32_t u : plan.fetch_list) lowest = lowest == 0 ? u : std::min(lowest, u);
    if (!reset && stored.history_uid != 0) lowest = lowest == 0 ? stored.history_uid : std::min(lowest, stored.history_uid);
    plan.history_uid = lowest;
    return plan;
}

bool counts_differ(uint32_t exists, size_t newer_on_server, size_t older_on_server, int64_t local_rows) {
    const int64_t server = int64_t(exists) - int64_t(newer_on_server) - int64_t(older_on_server);
    return server != local_rows;
}

namespace {

Result<int64_t> local_rows_up_to(Db& db, int64_t mailbox_id, uint32_t last_uid) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT COUNT(*) FROM messages WHERE mailbox_id = ?1 AND uid <= ?2"));
    LUNARO_TRY(st.bind_all(mailbox_id, last_uid));
    LUNARO_TRY(st.step());
    return st.get_i64(0);
}

struct SearchKeyDeleter {
    void operator()(mailimap_search_key* k) const { if (k) mailimap_search_key_free(k); }
};
using SearchKeyPtr = std::unique_ptr<mailimap_search_key, SearchKeyDeleter>;

// UID {first}:{last}; last 0 stands for "*".
Result<std::vector<uint32_t>> search_uid_range(ImapConnection& session, uint32_t first, uint32_t last) {
    mailimap_set* set = mailimap_set_new_interval(first, last);
    if (!set) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    SearchKeyPtr key(mailimap_search_key_new_uid(set));
    if (!key) {
        mailimap_set_free(set);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    return session.uid_search(key.get());
}

Result<std::vector<uint32_t>> search_unseen(ImapConnection& session) {
    return search_flag(session, MAILIMAP_SEARCH_KEY_UNSEEN);
}

Status record_replay(AppState& state, const std::vector<OpOutcome>& outcomes) {
    if (outcomes.empty()) return {};
    auto db = state.db.lock();
    return record_op_outcomes(*db, outcomes);
}

}  // namespace

namespace {

// The server side; `session_done` is set once the run's session has had its last command here,
// so that a later failure (a worker's) leaves the session to the run's next folder.
Result<ServerSyncOutcome> server_side(AppState& state, const AccountInfo& account, const LoginCredential& credential,
                                      const MailboxRow& mailbox, const std::vector<PendingSeen>& pending_seen,
                                      const std::vector<QueuedOp>& queued_ops, Mutexed<FetchSink>& sink,
                                      Mutexed<ProgressEmitter>& emitter, uint32_t parallelism, RunSession& run,
                                      bool& session_done) {
    ServerSyncOutcome outcome;
    const auto t_prepare = std::chrono::steady_clock::now();
    SessionPool* const pool = sink.lock()->sessions;

    // The fetch's state, filled in once the searches have said what to fetch.
    FetchQueue queue;
    std::atomic<uint32_t> highest{0};
    std::atomic<uint32_t> fetched{0};
    Mutexed<FetchStats> stats;
    std::optional<WalCheckpointer> checkpointer;
    WorkerStart start;
    FetchWorkerContext ctx{account, credential, mailbox.name, queue, highest, fetched,
                           sink,    emitter,    0,            stats, pool,    nullptr};
    struct WorkerEnd {
        std::optional<Error> error;
        bool abnormal = false;
    };
    const uint32_t most_workers = std::max(parallelism, 1u);
    std::vector<WorkerEnd> ends(most_workers);
    // Joins the started workers on every way out; those still waiting for the list are let go.
    struct Crew {
        WorkerStart& start;
        FetchQueue& queue;
        std::vector<std::thread> threads;
        bool start_failed = false;
        ~Crew() {
            start.cancel();
            queue.clear();
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } crew{start, queue, {}};
    crew.threads.reserve(most_workers);
    auto launch = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to && !crew.start_failed; ++i) {
            try {
                crew.threads.emplace_back([&ctx, i, end = &ends[i]] {
                    try {
                        Status st = fetch_worker(ctx, i);
                        if (!st.ok()) end->error = std::move(st).error();
                    } catch (...) {
                        end->abnormal = true;
                    }
                });
            } catch (...) {
                crew.start_failed = true;  // the started ones still run to their end
            }
        }
    };
    ImapConnection* session = LUNARO_TRY(run.get());
    // A folder with history still to fetch has mail for several workers: kept sessions make an
    // early start cheap, the workers selecting the folder while this session selects and
    // searches, and the ones the list does not need go back to the pool. A backfill starts them
    // at once, a first synchronisation once its SELECT shows mail. Not before a replay, whose
    // moves and expunges the workers' views would then report. Any other folder starts workers
    // only once the searches found something to fetch: an idle folder costs no worker at all.
    bool early = false;
    auto start_early = [&](bool when) {
        if (early || !when || pool == nullptr || !queued_ops.empty()) return;
        early = true;
        ctx.start = &start;
        launch(0, most_workers);
    };
    start_early(mailbox.last_uid != 0 && !mailbox.history_done);
    ImapSelectInfo info = LUNARO_TRY_CTX(run.select(mailbox.name), "kunne ikke vælge postkassen " + mailbox.name);
    start_early(mailbox.last_uid == 0 && info.exists > 0);
    if (!info.uidvalidity) return missing_uidvalidity_error();
    outcome.uidvalidity = *info.uidvalidity;
    outcome.remote_total = info.exists;
    outcome.reset = mailbox.uidvalidity && *mailbox.uidvalidity != *info.uidvalidity;
    if (outcome.reset) {
        // What was sent without an answer is read from its targets first: only what they do not
        // hold is dropped with the folder's copy as not carried out.
        Status settling = settle_sent_ops_before_reset(run, mailbox.name, outcome.uidvalidity, info.uidnext,
                                                       queued_ops, outcome.op_outcomes);
        LUNARO_TRY(record_replay(state, outcome.op_outcomes));
        if (!settling) return std::move(settling).error();
        auto db = state.db.lock();
        auto tx = LUNARO_TRY(Transaction::begin(*db));
        LUNARO_TRY(give_up_changes_dropped_by_reset(*db, mailbox.id, decode_modified_utf7(mailbox.name)));
        LUNARO_TRY(reset_mailbox_cache(*db, mailbox.id));
        LUNARO_TRY(tx.commit());
    }
    const uint32_t effective_last = outcome.reset ? 0 : mailbox.last_uid;
    // The local side of the count check, taken at the SELECT: a mismatch costs one search.
    std::optional<int64_t> local_rows;
    if (effective_last != 0) {
        auto db = state.db.lock();
        local_rows = LUNARO_TRY(local_rows_up_to(*db, mailbox.id, effective_last));
    }

    if (!outcome.reset) {
        std::vector<uint32_t> to_read, to_unread;
        for (const auto& p : pending_seen) (p.seen ? to_read : to_unread).push_back(p.uid);
        if (!to_read.empty())
            LUNARO_TRY_CTX(session->uid_store_flags(uid_ranges(to_read), true, {"\\Seen"}), "kunne ikke markere mail som læst");
        if (!to_unread.empty())
            LUNARO_TRY_CTX(session->uid_store_flags(uid_ranges(to_unread), false, {"\\Seen"}),
                           "kunne ikke markere mail som ulæst");
        if (!queued_ops.empty()) {
            // What earlier runs sent without an answer is settled first, and written at once.
            std::vector<QueuedOp> to_send;
            Status settling = settle_sent_ops(run, mailbox.name, outcome.uidvalidity, queued_ops, to_send,
                                              outcome.op_outcomes);
            LUNARO_TRY(record_replay(state, outcome.op_outcomes));
            if (!settling) return std::move(settling).error();
            if (!to_send.empty()) {
                // Each command's mark is committed before the command leaves.
                const SendMark mark = [&state](const std::vector<const QueuedOp*>& ops, SentStep step,
                                               const CopiedUids& copied, const BeforeSending& before) -> Status {
                    auto db = state.db.lock();
                    return mark_sent(*db, ops, step, copied, before);
                };
                auto replayed = replay_queued_ops(*session, to_send, mark);
                if (!replayed) return std::move(replayed).error();
                LUNARO_TRY(record_replay(state, *replayed));
                outcome.op_outcomes.insert(outcome.op_outcomes.end(), replayed->begin(), replayed->end());
            }
        }
    }

    // Above 4294967295 there is nothing to search for: "last + 1" would wrap to 0.
    // Every UID the folder holds lies below UIDNEXT: where the SELECT's UIDNEXT follows the last
    // UID stored, the search could name nothing above it and is not sent.
    const bool nothing_newer = info.uidnext && *info.uidnext <= uint64_t{effective_last} + 1;
    std::vector<uint32_t> new_uids;
    if (effective_last != UINT32_MAX && !nothing_newer)
        new_uids = LUNARO_TRY_CTX(search_uid_range(*session, effective_last + 1, 0), "UID SEARCH fejlede");
    std::optional<std::vector<uint32_t>> history_uids;
    if (auto bound = history_search_bound(mailbox, outcome.reset, effective_last))
        history_uids = LUNARO_TRY_CTX(search_uid_range(*session, 1, *bound), "UID SEARCH efter historik fejlede");
    // Messages removed on the server by another client (or by this replay) leave the local copy:
    // only when the counts disagree is the server asked which of the stored range it still holds.
    if (local_rows) {
        const size_t newer = static_cast<size_t>(
            std::count_if(new_uids.begin(), new_uids.end(), [&](uint32_t u) { return u > effective_last; }));
        const size_t older = history_uids ? history_uids->size() : 0;
        if (counts_differ(info.exists, newer, older, *local_rows)) {
            outcome.held_from = mailbox.history_uid != 0 ? std::min(mailbox.history_uid, effective_last) : 1;
            outcome.held_to = effective_last;
            outcome.held = LUNARO_TRY_CTX(search_uid_set(*session, {{outcome.held_from, outcome.held_to}}),
                                          "kunne ikke se, hvilke beskeder mappen stadig har");
        }
    }
    FetchPlan plan = plan_fetch(mailbox, outcome.reset, effective_last, std::move(new_uids), history_uids);
    outcome.history_uid = plan.history_uid;
    outcome.history_done = plan.history_done;

    // The fetch: one queue of chunks, newest first, and up to `parallelism` workers.
    queue.fill(plan.fetch_list);
    const size_t chunks = queue.size();
    const uint32_t workers = std::min<uint32_t>(static_cast<uint32_t>(chunks), most_workers);
    const uint32_t total = static_cast<uint32_t>(plan.fetch_list.size());
    {
        auto em = emitter.lock();
        emit_sync_progress(*em, 0, total);
    }
    highest.store(effective_last);
    // The log's checkpoints wait for the end of a chunk's store, then run without the lock; with
    // nothing to store, the connection they need is not opened.
    if (workers > 0) {
        auto db = state.db.lock();
        const char* file = *db ? sqlite3_db_filename(db->handle(), "main") : nullptr;
        checkpointer.emplace(file ? file : "");
    }
    std::optional<WalCheckpointDeferral> deferral;
    if (checkpointer && checkpointer->ready()) deferral.emplace();
    ctx.total = total;
    ctx.checkpointer = deferral ? &*checkpointer : nullptr;
    for (uint32_t u : plan.fetch_list) ctx.newest_uid = std::max(ctx.newest_uid, u);
    // Workers started early fetch while this session asks for the read and deleted marks.
    if (early) start.open(workers);

    auto unseen = LUNARO_TRY_CTX(search_unseen(*session), "kunne ikke hente læst/ulæst-tilstand");
    outcome.unseen.insert(unseen.begin(), unseen.end());
    auto deleted = LUNARO_TRY_CTX(search_flag(*session, MAILIMAP_SEARCH_KEY_DELETED),
                                  "kunne ikke se, hvilke beskeder der er markeret som slettet");
    outcome.deleted.insert(deleted.begin(), deleted.end());
    session_done = true;  // the run's next folder goes on with it
    sink.lock()->timings.prepare_us += static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t_prepare).count());

    if (!early) launch(0, workers);
    for (auto& t : crew.threads) t.join();
    crew.threads.clear();
    if (deferral) (void)checkpointer->checkpoint_if_due();
    deferral.reset();
    if (crew.start_failed) return fetch_thread_failed_error();
    for (auto& e : ends) {
        if (e.abnormal) return fetch_thread_failed_error();
        if (e.error) return std::move(*e.error);
    }

    outcome.fetch_stats = *stats.lock();
    outcome.connections = workers;
    outcome.last_uid = highest.load();
    outcome.fetched = fetched.load();
    return outcome;
}

}  // namespace

Result<ServerSyncOutcome> sync_mailbox_on_server(AppState& state, const AccountInfo& account,
                                                 const LoginCredential& credential, const MailboxRow& mailbox,
                                                 const std::vector<PendingSeen>& pending_seen,
                                                 const std::vector<QueuedOp>& queued_ops, Mutexed<FetchSink>& sink,
                                                 Mutexed<ProgressEmitter>& emitter, uint32_t parallelism,
                                                 RunSession& session) {
    bool session_done = false;
    auto r = server_side(state, account, credential, mailbox, pending_seen, queued_ops, sink, emitter, parallelism,
                         session, session_done);
    // A folder whose commands failed does not leave the next folder a session in doubt.
    if (!r.ok() && !session_done) session.retire(r.error());
    return r;
}

}  // namespace lunaro
