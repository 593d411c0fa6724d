// The fetch workers of one folder: parallel sessions taking 100-UID chunks from one queue,
// fetching each chunk in two stages (structure and chosen header fields, then the text leaves
// alone) and storing it in one transaction with its attachments, flags, marks and thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "core/login_credential.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"
#include "sync/parse/body_structure.h"

namespace lunaro {

class ImapConnection;
class SessionPool;
class WalCheckpointer;

inline constexpr size_t kFetchChunkSize = 100;

struct FetchStats {
    uint64_t bytes_header = 0;  // header-field sections received by the structure fetches
    uint64_t bytes_body = 0;    // text sections received, in full even where decoding is cut
    uint64_t ms_structural = 0;
    uint64_t ms_body = 0;
    uint32_t fetches_structural = 0;
    uint32_t fetches_body = 0;

    FetchStats& operator+=(const FetchStats& o);
    bool operator==(const FetchStats&) const = default;
};

struct NewMessage {
    std::string subject;
    int64_t id = 0;

    bool operator==(const NewMessage&) const = default;
};

// Where a folder run's time went, in microseconds summed over its workers (read by the sync
// benchmark): the calling session before the fetch, the workers' login and SELECT, their wait
// for the fetch list when they started beside the calling session, their chunk fetches, the
// waits for and holds of the database lock (on the store lanes, beside the next chunk's fetch).
struct SyncTimings {
    uint64_t prepare_us = 0;
    uint64_t open_us = 0;
    uint64_t start_wait_us = 0;
    uint64_t fetch_us = 0;
    uint64_t store_lane_wait_us = 0;  // a worker waiting for its previous chunk's store
    uint64_t lock_wait_us = 0;
    uint64_t store_us = 0;

    SyncTimings& operator+=(const SyncTimings& o);
};

// What the workers of one folder leave behind; used behind its mutex (Mutexed<FetchSink>),
// taken before the database lock, never after it.
struct FetchSink {
    AppState* state = nullptr;
    AccountInfo account;  // only `id` is read
    int64_t mailbox_id = 0;
    uint32_t stored = 0;  // message rows inserted
    std::vector<std::string> new_subjects;  // insertion order
    std::vector<NewMessage> new_messages;   // insertion order
    uint64_t longest_store_us = 0;          // longest hold of the database lock for one chunk
    SyncTimings timings;
    // Where the run's sessions come from and go back to when their work is done (none: each is
    // opened for the run and logged out at its end).
    SessionPool* sessions = nullptr;
    // New mail is what arrives above the folder's last UID at the run's start, except the
    // copies of this account's own moves: only it enters `new_subjects` and `new_messages`
    // (never the history backfill below).
    bool announce = true;
    uint32_t announce_above = 0;
};

// Where a folder's sync-progress events go; used behind its mutex (Mutexed<ProgressEmitter>)
// so the events of one folder never interleave.
struct ProgressEmitter {
    bool emit_progress = false;  // false for the background loop
    AppHandle app;
    AccountInfo account;  // only `id` is read
    int64_t mailbox_id = 0;
    std::string mailbox_name;  // as stored
    uint32_t sent = 0;  // messages reported so far: each event adds its chunk, so none goes back
};

// The "sync-progress" payload.
struct SyncProgress {
    int64_t account_id = 0;
    int64_t mailbox_id = 0;
    std::string mailbox;
    uint32_t fetched = 0;
    uint32_t total = 0;
};
// Keys account_id, mailbox_id, mailbox, fetched, total in that order.
nlohmann::ordered_json to_json(const SyncProgress& p);

// Chunks of at most kFetchChunkSize UIDs, first in, first out; workers take from the front.
class FetchQueue {
public:
    FetchQueue() = default;
    explicit FetchQueue(const std::vector<uint32_t>& fetch_list);
    // Adds the list's chunks behind those queued.
    void fill(const std::vector<uint32_t>& fetch_list);
    std::optional<std::vector<uint32_t>> pop();
    size_t size();
    // Drops what is still queued: the workers stop after the chunks they hold.
    void clear();

private:
    Mutexed<std::deque<std::vector<uint32_t>>> chunks_;
};

// The fetch list cut into chunks of at most `chunk` consecutive entries, order kept.
std::vector<std::vector<uint32_t>> chunk_uids(const std::vector<uint32_t>& fetch_list, size_t chunk = kFetchChunkSize);

// Lets a folder's workers log in and select it while the run's own session is still at its
// searches: they wait here for the fetch list, and those not needed give their session back.
class WorkerStart {
public:
    // The fetch list is queued; workers from index `needed` on have nothing to do.
    void open(uint32_t needed);
    // The run failed before its fetch: no worker fetches.
    void cancel();
    // Waits for open or cancel; whether worker `index` fetches.
    bool wait(uint32_t index);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool decided_ = false;
    uint32_t needed_ = 0;
};

struct FetchWorkerContext {
    const AccountInfo& account;
    const LoginCredential& credential;
    std::string name;  // the folder's name as stored, for SELECT
    FetchQueue& queue;
    std::atomic<uint32_t>& highest_fetched_uid;
    std::atomic<uint32_t>& fetched_count;
    Mutexed<FetchSink>& sink;
    Mutexed<ProgressEmitter>& emitter;
    uint32_t total = 0;  // UIDs put into the queue
    Mutexed<FetchStats>& stats;
    SessionPool* sessions = nullptr;  // as in FetchSink
    // Checkpoints the log after a chunk's store, with both locks released (none: commits do).
    WalCheckpointer* checkpointer = nullptr;
    // Workers started before the fetch list was known wait here; `total`, `newest_uid` and
    // `checkpointer` are set before it opens (none: the list is queued already).
    WorkerStart* start = nullptr;
    // The highest UID queued: a session selected before the searches selects the folder again
    // unless its view reaches that far.
    uint32_t newest_uid = 0;
};

// One message as a chunk fetch returns it.
struct FetchedMessage {
    std::optional<int64_t> date;  // Unix seconds
    std::string subject;
    std::string sender_name;
    std::string sender_addr;
    std::string body;
    std::string body_html;
    std::string to_addrs;
    std::string cc_addrs;
    std::string message_id;
    std::string refs;
    std::string in_reply_to;
    std::vector<AttachmentPart> attachments;
    uint32_t uid = 0;
    uint32_t size = 0;
    bool bulk = false;
    bool seen = false;
    bool has_attachments = false;
    bool server_deleted = false;  // flagged \Deleted on the server: stored, but shown nowhere
    // Bill detection, done with the decoding so that it runs outside the database lock; when
    // unset, the store decides it.
    std::optional<bool> obligation;
};

// Opens its own session, selects the folder and stores chunks until the queue is empty. A
// chunk's store runs on a lane of its own while the next chunk is fetched; a worker holds at
// most two chunks, the one being stored and the one being fetched. On a failure the session is
// dropped without LOGOUT and its counters are not added to `stats`. `index` counts the folder's
// workers from 0 (see WorkerStart).
Status fetch_worker(const FetchWorkerContext& context, uint32_t index = 0);

// The two-stage fetch of one chunk, in the order of the structure answers. Answers for UIDs
// not in `uids` are ignored. An empty list sends nothing.
Result<std::vector<FetchedMessage>> fetch_uid_chunk(ImapConnection& session, const std::vector<uint32_t>& uids,
                                                    FetchStats& stats);

// Stores one chunk in one transaction (INSERT OR IGNORE: a UID already stored is skipped, with
// no thread and no attachment rows); new mail (see FetchSink) is listed for the announcement, and
// an expected arrival of a move is used up instead. The caller holds the sink and the database lock.
Status store_fetched_chunk(Db& db, FetchSink& sink, const std::vector<FetchedMessage>& messages);

// Emits "sync-progress" when `emit_progress` is set; a failure to emit is ignored. Callers hold
// the emitter's mutex. The host queues the event for the event loop and does not wait for it.
void emit_sync_progress(const ProgressEmitter& emitter, uint32_t fetched, uint32_t total);

}  // namespace lunaro
