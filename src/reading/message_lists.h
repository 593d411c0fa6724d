// Message lists and conversations answered from the local store.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "core/sqlite.h"

namespace lunaro {

inline constexpr int64_t MAX_LIST_PAGE = 500;

// The nine columns every MessageItem is read from, in mapper order.
inline constexpr std::string_view MESSAGE_ITEM_COLUMNS =
    "m.id, m.mailbox_id, m.subject, m.sender_name, m.sender_addr,\n"
    "m.to_addrs, m.date, m.seen, m.has_attachments";
// The first 200 characters of the plain body, each CR and each LF replaced by one space (cut
// first: a one-for-one replacement keeps every character's place, and only the cut is scanned).
inline constexpr std::string_view PREVIEW_SQL =
    "replace(replace(substr(m.body, 1, 200), char(10), ' '), char(13), ' ')";
inline constexpr std::string_view MESSAGE_SUMMARY_COLUMNS =
    "id, uid, mailbox_id, subject, sender_name, sender_addr, date, seen, has_attachments";

// A row of the single-folder list and of search hits.
struct MessageSummary {
    int64_t id = 0;
    uint32_t uid = 0;
    int64_t mailbox_id = 0;
    std::string subject;
    std::string sender_name;
    std::string sender_addr;
    std::optional<int64_t> date;
    bool seen = false;
    bool has_attachments = false;
    std::optional<std::string> snippet;  // filled by the search only

    bool operator==(const MessageSummary&) const = default;
};

// A row of the multi-folder lists and of conversations.
struct MessageItem {
    int64_t id = 0;
    int64_t mailbox_id = 0;
    std::string subject;
    std::string sender;  // the name, or the address when the name is empty
    std::string sender_addr;
    std::string recipient;
    std::optional<int64_t> timestamp;
    std::string preview;
    bool seen = false;
    bool has_attachments = false;

    bool operator==(const MessageItem&) const = default;
};

// A conversation with its messages of the listed folders, oldest first.
struct ThreadSummary {
    int64_t id = 0;
    std::string subject;
    std::vector<std::string> participants;
    std::optional<int64_t> last_updated;
    int64_t unread = 0;
    bool has_attachments = false;
    std::vector<MessageItem> messages;

    bool operator==(const ThreadSummary&) const = default;
};

// Keys in the order of the fields above.
nlohmann::ordered_json to_json(const MessageSummary& m);
nlohmann::ordered_json to_json(const MessageItem& m);
nlohmann::ordered_json to_json(const ThreadSummary& t);

struct Page {
    int64_t limit = 1;
    int64_t offset = 0;
};
// Clamped, never refused: limit into 1..500, a negative offset to 0.
Page clamp_page(int64_t limit, int64_t offset);

// Row mappers: columns 0-8 of MESSAGE_SUMMARY_COLUMNS; columns 0-8 of MESSAGE_ITEM_COLUMNS plus
// the preview in column 9. A column of an unexpected type is the SQLite error.
Result<MessageSummary> map_message_summary_row(const Stmt& st, std::optional<std::string> snippet);
Result<MessageItem> map_message_item_row(const Stmt& st);
// Every row of a bound statement; the first row error ends it.
Result<std::vector<MessageItem>> collect_message_items(Stmt& st);
// Column 0 of the next row, or none at the end.
Result<std::optional<int64_t>> next_i64_row(Stmt& st);

// One conversation row from its group (oldest first, not empty).
ThreadSummary summarize_thread(int64_t thread_id, std::vector<MessageItem> messages);
// The page's conversations in page order; a number without a group is skipped.
std::vector<ThreadSummary> build_thread_summaries(const std::vector<int64_t>& page,
                                                  std::map<int64_t, std::vector<MessageItem>>& groups);

// Each reads on a read connection (or under the database lock where there is none) and returns
// with it released.
Result<std::vector<MessageSummary>> list_messages(AppState& state, int64_t mailbox_id, int64_t limit, int64_t offset);
Result<std::vector<MessageItem>> query_mailbox_messages(AppState& state, const std::vector<int64_t>& mailbox_ids,
                                                        int64_t limit, int64_t offset, bool newest_first);
// The walk of one folder's shown messages by time (?1 the folder) behind both pages.
const std::string& time_walk_sql(bool newest_first);
// The messages of a page's conversations in the given folders, oldest first (folder ids, then
// thread numbers as parameters).
std::string conversation_messages_sql(size_t folders, size_t threads);
// Paged by conversation; both statements read one state of the store.
Result<std::vector<ThreadSummary>> query_threads(AppState& state, const std::vector<int64_t>& mailbox_ids,
                                                 int64_t limit, int64_t offset, bool newest_first);
// Every message of the conversation in every folder, oldest first.
Result<std::vector<MessageItem>> thread_messages(AppState& state, int64_t thread_id);

}  // namespace lunaro
