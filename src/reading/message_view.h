// One stored message for the reading pane, and the local read flag with its outbox mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"

namespace lunaro {

struct MessageDetail {
    int64_t id = 0;
    int64_t account_id = 0;
    uint32_t uid = 0;
    bool seen = false;
    std::string subject;
    std::string sender_name;
    std::string sender_addr;
    std::optional<int64_t> date;
    bool has_attachments = false;
    std::string body;
    bool has_html = false;    // the sender's HTML is stored
    bool html_known = false;  // the store knows whether the sender sent HTML
    std::string to_addrs;
    std::string cc_addrs;
    std::string message_id;
    std::string refs;
    int64_t thread_id = 0;

    bool operator==(const MessageDetail&) const = default;
};

// Keys in the order of the fields above; the sender HTML itself is never part of it.
nlohmann::ordered_json to_json(const MessageDetail& m);

// By id, also while an operation is queued for it; none when no message has that id.
Result<std::optional<MessageDetail>> get_message(AppState& state, int64_t id);
// Changes the flag and marks it for the next push only when it really changes, raising its revision.
Status set_seen(AppState& state, int64_t id, bool seen);

}  // namespace lunaro
