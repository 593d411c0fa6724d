// Recipient fields as typed: split into pieces, each piece one mailbox.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/mailbox_parser.h"
#include "base/result.h"

namespace lunaro {

// Cuts at commas outside double quotes (inside quotes a backslash escapes the next character),
// trims each piece of Unicode white space and drops empty ones. Semicolons do not cut.
// The pieces are views into `field`.
std::vector<std::string_view> split_recipients(std::string_view field);

// Iteration over the pieces of one field.
struct RecipientPieces {
    explicit RecipientPieces(std::string_view field) : pieces(split_recipients(field)) {}
    std::vector<std::string_view> pieces;
    size_t next = 0;
};

// The next piece that is not one valid mailbox, or none when the pieces are used up.
std::optional<std::string> next_invalid_recipient(RecipientPieces& it);

// One piece as a mailbox, or "»{piece}« er ikke en gyldig mailadresse" over the parser's error.
Result<MailboxAddress> parse_recipient(std::string_view piece);

// Every piece of the field as a mailbox, in order, or the error of the first bad piece.
Result<std::vector<MailboxAddress>> parse_address_list(std::string_view field);

// Every piece of the field that is not a valid mailbox, in field order.
std::vector<std::string> invalid_recipients(std::string_view field);

}  // namespace lunaro
