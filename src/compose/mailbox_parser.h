// A strict RFC 5322 mailbox parser (RFC 6532 UTF-8 in display names and domains): one
// addr-spec, or a display name followed by an addr-spec in angle brackets. Decides which
// recipients are valid for the compose form's check and for sending alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lunaro {

struct MailboxAddress {
    std::optional<std::string> name;  // display name, unquoted and unescaped; none when not given
    std::string local;                // local part as written (a quoted one keeps its quotes)
    std::string domain;               // as written (may hold UTF-8 or be an address literal)
    std::string ascii_domain;         // the domain in its ASCII (IDNA) form, for the wire

    std::string address() const { return local + "@" + domain; }
    std::string ascii_address() const { return local + "@" + ascii_domain; }
};

// Parses exactly one mailbox, allowing white space (space, tab) before and after it. Errors, as
// plain messages: "Invalid input" when the text has no mailbox form, "Invalid email user" when
// the local part fails its check, "Invalid email domain" when the domain does. Control
// characters (CR, LF, NUL, ...) are never accepted.
Result<MailboxAddress> parse_mailbox(std::string_view text);

}  // namespace lunaro
