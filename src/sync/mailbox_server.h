// The server side of one folder's synchronisation: SELECT and the UIDVALIDITY check, read flags
// pushed, queued operations replayed, the searches for new and older mail, UNSEEN, and the fetch
// workers. The database is touched to empty the folder's copy when UIDVALIDITY changed, and for
// the queued operations' marks and outcomes (sync/op_life.h), each written as the server answers.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "base/result.h"
#include "core/app_state.h"
#include "core/login_credential.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"
#include "sync/fetch_workers.h"
#include "sync/replay.h"
#include "sync/session_pool.h"

namespace lunaro {

// A read-flag change made locally and not yet on the server.
struct PendingSeen {
    uint32_t uid = 0;
    bool seen = false;  // the state to set: true = read
    int64_t seen_revision = 0;

    bool operator==(const PendingSeen&) const = default;
};

struct ServerSyncOutcome {
    // Empty when nothing was replayed; after a reset, what was settled against the targets. Written
    // to the store as soon as the server answered them (record_op_outcomes), before anything else
    // of the run can fail.
    std::vector<OpOutcome> op_outcomes;
    std::set<uint32_t> unseen;           // UIDs the server reports unseen
    FetchStats fetch_stats;
    uint32_t connections = 0;  // fetch workers started
    uint32_t uidvalidity = 0;  // as the server reported it
    uint32_t last_uid = 0;     // the highest UID now stored
    uint32_t fetched = 0;      // messages the workers fetched
    uint32_t history_uid = 0;  // lowest UID fetched so far (0 = none)
    uint32_t remote_total = 0;  // EXISTS
    bool reset = false;         // the local copy was emptied: UIDVALIDITY changed
    bool history_done = false;  // no older mail remains to be backfilled
    std::set<uint32_t> deleted;  // UIDs the server reports flagged \Deleted
    // When the folder's count on the server differed from the local one: the UIDs the server
    // holds from `held_from` to the effective last UID; the local rows of that range it does not
    // list have left the folder.
    std::optional<std::vector<uint32_t>> held;
    uint32_t held_from = 0;
    uint32_t held_to = 0;
};

// Whether the local copy may lack or hold messages the server does not: the server's count of
// messages from the lowest fetched UID up to the effective last UID (EXISTS less the newer and
// the older UIDs its searches listed) against the local rows at or below the effective last UID.
bool counts_differ(uint32_t exists, size_t newer_on_server, size_t older_on_server, int64_t local_rows);

// The newest mail fetched on a first synchronisation, and per history backfill step.
inline constexpr size_t kSyncBatchLimit = 500;

// One folder's synchronisation on the server, on the run's session (left open, with the folder
// selected, for the run's next folder; retired when a command on it failed) and then up to
// `parallelism` (at least 1) fetch workers, started only when there is something to fetch. Holds
// no lock except the database lock around a reset. `sink` and `emitter` are handed to every
// worker; `queued_ops` is in UID order.
Result<ServerSyncOutcome> sync_mailbox_on_server(AppState& state, const AccountInfo& account,
                                                 const LoginCredential& credential, const MailboxRow& mailbox,
                                                 const std::vector<PendingSeen>& pending_seen,
                                                 const std::vector<QueuedOp>& queued_ops, Mutexed<FetchSink>& sink,
                                                 Mutexed<ProgressEmitter>& emitter, uint32_t parallelism,
                                                 RunSession& session);

// Drops the folder's messages (their attachments, cache rows and queued operations go with them
// through the schema's cascades) and zeroes its UID state; `uidvalidity` is left alone. No
// transaction of its own; the caller holds the database lock.
Status reset_mailbox_cache(Db& connection, int64_t mailbox_id);
// Before a reset drops them: each queued operation and each read-flag change not yet on the
// server is recorded as given up, with a text naming the folder as shown.
Status give_up_changes_dropped_by_reset(Db& connection, int64_t mailbox_id, const std::string& shown_name);
// The same for any loss of the folder's local copy: the operations get `ops_text` (one already
// given up keeps its own; one sent without an answer `lead` followed by "det kunne ikke ses, om
// handlingen blev udført"), the read-flag changes `lead` followed by "markeringen som læst blev
// ikke udført" or "markeringen som ulæst blev ikke udført".
Status give_up_changes_dropped_with_folder(Db& connection, int64_t mailbox_id, const std::string& ops_text,
                                           const std::string& lead);

// "serveren oplyste ingen UIDVALIDITY", class protocol.
Error missing_uidvalidity_error();
// "en hentetråd brød sammen", class local.
Error fetch_thread_failed_error();

// What the searches mean for this call: which UIDs to fetch, newest first, and the history state.
struct FetchPlan {
    std::vector<uint32_t> fetch_list;  // new mail, then the history backfill
    uint32_t history_uid = 0;
    bool history_done = false;
};

// `new_uids` is the new-mail search answer (UIDs at or below `effective_last` are dropped: a range
// ending in * always answers the highest UID); `history_uids` the backfill search answer, or none
// when that search did not run.
FetchPlan plan_fetch(const MailboxRow& stored, bool reset, uint32_t effective_last, std::vector<uint32_t> new_uids,
                     const std::optional<std::vector<uint32_t>>& history_uids);

// Whether the backfill search runs, and its upper bound (stored history_uid - 1).
std::optional<uint32_t> history_search_bound(const MailboxRow& stored, bool reset, uint32_t effective_last);

}  // namespace lunaro
