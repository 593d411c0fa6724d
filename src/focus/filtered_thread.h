// A conversation that the focus filter set aside as bulk mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

struct FilteredThread {
    int64_t account_id = 0;
    int64_t thread_id = 0;
    int64_t message_id = 0;  // the conversation's newest qualifying message
    std::string subject;
    std::string author;  // sender name, or the address when the name is blank
    std::optional<int64_t> date;

    bool operator==(const FilteredThread&) const = default;
};

// Keys account_id, thread_id, message_id, subject, author, date in that order.
nlohmann::ordered_json to_json(const FilteredThread& t);

// One row (account_id, thread_id, newest_id, subject, sender_name, sender_addr, date).
Result<FilteredThread> read_filtered_thread(const Stmt& st);

}  // namespace lunaro
