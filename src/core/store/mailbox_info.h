// A folder as the folder list shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lunaro {

struct MailboxInfo {
    int64_t id = 0;
    int64_t account_id = 0;
    std::string name;          // as the server sent it
    std::string display_name;  // decoded from modified UTF-7
    std::string role;
    std::optional<std::string> delimiter;
    bool selectable = false;
    bool synced = false;  // UIDVALIDITY known
    int64_t total = 0;    // without messages that have a queued operation
    int64_t unread = 0;
    bool history_done = false;
    int64_t remote_total = 0;

    bool operator==(const MailboxInfo&) const = default;
};

// Keys id, account_id, name, display_name, role, delimiter, selectable, synced, total, unread,
// history_done, remote_total in that order.
nlohmann::ordered_json to_json(const MailboxInfo& m);

}  // namespace lunaro
