// The stored fields of a message from its fetched header block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mime.h"

namespace lunaro {

struct MessageHeader {
    std::string subject;
    std::string sender_name;
    std::string sender_addr;
    std::optional<std::int64_t> date;  // Unix seconds
    std::string to_addrs;
    std::string cc_addrs;
    std::string message_id;   // without angle brackets
    std::string refs;         // ids joined by single spaces
    std::string in_reply_to;  // likewise
    std::vector<mime::HeaderField> fields;  // raw, in order (for the bulk rules)
};

// nullopt when the MIME parser yields no message.
std::optional<MessageHeader> parse_message_header(std::string_view header_bytes);

// "{name} <{address}>" (the name quoted where it needs to be), the bare address, or nothing
// when there is no address.
std::optional<std::string> format_address(const mime::Mailbox& address);
// Every address of the field, group names dropped, joined by ", "; empty without a field.
std::string addresses_to_text(const std::optional<mime::AddressList>& field);

}  // namespace lunaro
