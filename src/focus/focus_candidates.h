// Which conversations a focus run sends, with which text, and the body of each classify request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

inline constexpr int64_t FOCUS_WINDOW_SECS = 2'592'000;  // 30 days
inline constexpr int64_t MAX_FOCUS_THREADS = 200;
inline constexpr int64_t MAX_SOURCE_MAILS = 12;
inline constexpr size_t THREAD_TEXT_BUDGET = 24'000;  // characters of body text per thread
inline constexpr size_t FOCUS_BATCH_THREADS = 8;

// True for a thread (the outer row aliased v, with account_id and thread_id) none of whose live
// inbox or sent mails is ordinary mail, an obligation or a mail in a sent folder.
inline constexpr std::string_view BULK_ONLY_THREAD_SQL =
    "NOT EXISTS (\n"
    "SELECT 1 FROM messages k JOIN mailboxes kb ON kb.id = k.mailbox_id\n"
    "WHERE k.account_id = v.account_id AND k.thread_id = v.thread_id\n"
    "AND kb.role IN ('inbox', 'sent')\n"
    "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = k.id)\n"
    "AND (k.bulk = 0 OR k.obligation = 1 OR kb.role = 'sent')\n"
    ")";

struct FocusCandidate {
    int64_t account_id = 0;
    int64_t thread_id = 0;
    int64_t message_count = 0;
    int64_t newest_id = 0;
};

// One source mail as sent. Texts are valid UTF-8 (stored text that is not gets U+FFFD).
struct FocusMessage {
    std::string id;         // the message id in decimal
    std::string direction;  // "outgoing" from a sent folder, else "incoming"
    std::optional<int64_t> sent_at;
    std::string subject;
    std::string author;  // sender name unless blank, then the address
    std::string body;    // after the budget cut

    bool operator==(const FocusMessage&) const = default;
};

struct FocusThread {
    std::string id;  // "account:thread"
    int64_t account_id = 0;
    int64_t thread_id = 0;
    std::string version;  // "message_count:newest_id"
    std::vector<FocusMessage> messages;  // oldest first, never empty

    bool operator==(const FocusThread&) const = default;
};

// Seconds since 1970 from the system clock, 0 before it.
int64_t unix_now();

// Candidates newest first (at most MAX_FOCUS_THREADS) with their source mails fitted to the
// budget. The caller holds the database lock.
Result<std::vector<FocusThread>> collect_focus_threads(Db& db, int64_t now);

Result<FocusCandidate> read_focus_candidate(const Stmt& st);
Result<FocusMessage> read_focus_source_message(const Stmt& st);

// `newest_first` mails of one thread -> the kept mails, oldest first: the newest always (cut to the
// budget), the one that crosses the budget cut to what is left, older ones while budget is left.
std::vector<FocusMessage> fit_thread_budget(std::vector<FocusMessage> newest_first);

// Number of Unicode scalar values of valid UTF-8.
size_t count_chars(std::string_view utf8);

nlohmann::ordered_json to_json(const FocusMessage& m);
nlohmann::ordered_json to_json(const FocusThread& t);

// The compact JSON body of one focus/classify call: schema_version, locale, threads.
std::string classify_request_body(const std::vector<FocusThread>& batch);

}  // namespace lunaro
