// One folder's synchronisation, database side: what the server has to learn is read before the
// server work, and what it reports is written back after it under the revision rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "core/error_model.h"
#include "core/login_credential.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"
#include "sync/account_sync.h"
#include "sync/mailbox_server.h"

namespace lunaro {

// What the server has to learn of one folder: local read-flag changes and queued operations,
// both in UID order. Operations that failed five times are left out.
struct PendingChanges {
    std::vector<PendingSeen> pending_seen;
    std::vector<QueuedOp> queued_ops;
};

inline constexpr int kMaxOpAttempts = 5;
inline constexpr int kHtmlBackfillLimit = 100;

// Both reads; the caller holds the database lock for them together.
Result<PendingChanges> read_pending_changes(Db& db, int64_t mailbox_id);

// Writes the server's report back: (unless the folder was reset) read flags in one transaction,
// then the folder's UID state. The operation outcomes were written by record_op_outcomes as soon
// as the server answered; an outcome clears or counts an operation only at the revision that was
// sent, and a flag counts as pushed only at the revision that was sent, so changes made
// meanwhile survive. The caller holds the database lock.
Status write_back_outcome(Db& db, int64_t mailbox_id, const std::vector<PendingSeen>& pushed,
                          const ServerSyncOutcome& outcome);

// Rows outside the folder's stored UID range (above its last UID, below its lowest fetched):
// stored by attempts of a run whose UID state was never written back, in insertion order.
struct StoredRow {
    int64_t id = 0;
    uint32_t uid = 0;
    std::string subject;
    bool moved_here = false;  // the row of a message moved here, expected: no new mail
};
Result<std::vector<StoredRow>> rows_of_earlier_attempts(Db& db, const MailboxRow& mailbox);

// The folder's newest expected arrival (0 for none), and the removal of those up to an id: a
// move's copy expected in a folder is not announced there as new mail.
Result<int64_t> latest_expected_arrival(Db& db, int64_t mailbox_id);
Status forget_expected_arrivals(Db& db, int64_t mailbox_id, int64_t up_to_id);

// What tells a message without a Message-ID from others in one folder: its sender, date, size
// and subject as stored.
std::string arrival_fingerprint(std::string_view sender_addr, std::optional<int64_t> date, int64_t size,
                                std::string_view subject);
// The user's own copy (a move, the Sent copy of a send) will arrive in the folder: matched by
// the UID the server named, else by its Message-ID, else by its fingerprint.
Status expect_arrival(Db& db, int64_t mailbox_id, std::optional<uint32_t> uid, std::string_view message_id,
                      std::string_view fingerprint);
// Uses up the expected arrival the stored message is (true), or finds none (false).
Result<bool> take_expected_arrival(Db& db, int64_t mailbox_id, uint32_t uid, std::string_view message_id,
                                   std::string_view fingerprint);

// Ids of new message rows: an id once given is never given again, though the newest row may be
// removed (the page, the look-ahead and on-demand fetches hold ids across round trips). The first
// free id, and the mark that every id below `next` is given.
Result<int64_t> next_message_row_id(Db& db);
Status keep_message_row_ids_below(Db& db, int64_t next);

// Up to 100 stored messages of the folder whose HTML state is unknown and that are not flagged
// \Deleted on the server, newest first: (id, uid).
Result<std::vector<std::pair<int64_t, uint32_t>>> html_backfill_candidates(Db& db, int64_t mailbox_id);

// Synchronises the folder on the run's session: reads what is pending, runs the server side
// without the lock, writes the outcome back, announces new inbox mail and fetches HTML ahead for
// older messages.
CommandResult<SyncResult> sync_one_mailbox(const AppHandle& app, const AccountInfo& account,
                                           const LoginCredential& credential, const MailboxRow& mailbox,
                                           bool emit_progress, unsigned parallelism, RunSession& session);

}  // namespace lunaro
