// Conversation threading from Message-ID, In-Reply-To and References, with the subject as a last
// resort for mail that carries no reference at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// At most this many of the last References ids are looked up and linked.
inline constexpr size_t kMaxReferenceIds = 64;

// Unicode White_Space trimmed at both ends, every leading "<" and trailing ">" removed, trimmed
// again. Empty means no id.
std::string normalize_message_id(std::string_view raw);

// The normalised ids of a message: its own, In-Reply-To's words, the last 64 words of
// References; empty results and repeats left out, order kept.
std::vector<std::string> thread_reference_ids(std::string_view message_id, std::string_view in_reply_to,
                                              std::string_view refs);

struct SubjectKey {
    std::string key;        // reply prefixes removed, white space folded, lower case
    bool is_reply = false;  // a reply prefix was removed
};
// The subject key of a subject (callers use it only for mail without any reference).
SubjectKey subject_key(std::string_view subject);

// Threads (other than this message's and 0) holding mail with the same key: any of them for a
// reply, only those with a reply among them otherwise.
Result<std::vector<int64_t>> subject_threads(Db& db, int64_t account_id, int64_t id, std::string_view key,
                                             bool is_reply);

// The statements of assign_thread, prepared once and reused for every message of one transaction
// (preparing them anew per message costs as much as running them). Bound to `db`, which must outlive it.
class ThreadingStatements {
public:
    explicit ThreadingStatements(Db& db) : db_(db) {}
    Db& db() { return db_; }
    // The statement for `sql`, prepared on first use and reset for the next.
    Result<Stmt*> get(int slot, std::string_view sql);

private:
    Db& db_;
    Stmt stmts_[7];
};

// As below, on statements kept across calls.
Result<int64_t> assign_thread(ThreadingStatements& statements, int64_t account_id, int64_t id, std::string_view subject,
                              std::string_view message_id, std::string_view in_reply_to, std::string_view refs);

// Gives the stored message `id` its thread number (merging the threads it connects) and answers
// it. The caller holds the database and has a transaction open.
Result<int64_t> assign_thread(Db& db, int64_t account_id, int64_t id, std::string_view subject,
                              std::string_view message_id, std::string_view in_reply_to, std::string_view refs);

// The thread of a message about to be stored, found before its row exists, so that the row is
// written once, with its subject key and thread number.
struct ThreadPlan {
    SubjectKey key;                   // empty for mail with a reference
    std::vector<std::string> ids;     // thread_reference_ids
    std::vector<int64_t> found;       // the threads it joins, in the order found
    // The thread number of the row once stored as `id`: the smallest joined, else its own.
    int64_t target(int64_t id) const;
};
// What assign_thread would find for the row `id` that is not yet stored (no link or row written).
Result<ThreadPlan> plan_new_thread(ThreadingStatements& statements, int64_t account_id, int64_t id,
                                   std::string_view subject, std::string_view message_id, std::string_view in_reply_to,
                                   std::string_view refs);
// After the planned row is stored with thread `plan.target(id)`: merges the threads it joins
// into that one and links its ids to it, as assign_thread does.
Status link_new_thread(ThreadingStatements& statements, int64_t account_id, const ThreadPlan& plan, int64_t target);

// Threads every message whose thread is 0, oldest first, in one transaction, then refreshes the
// planner's statistics; the count threaded.
Result<int64_t> backfill_threads(Db& db);

}  // namespace lunaro
