// A draft as the compose form saves it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lunaro {

struct DraftInput {
    std::optional<int64_t> id;  // none: a new draft
    int64_t account_id = 0;
    std::string to_addrs;
    std::string cc_addrs;
    std::string bcc_addrs;
    std::string subject;
    std::string body;
    std::string in_reply_to;
    std::string refs;
    std::vector<std::string> attachments;
};

}  // namespace lunaro
