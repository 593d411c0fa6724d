// Sending one mail: the attached files read, the message and its Sent copy built, SMTP
// submission, then the copy appended to the Sent folder over IMAP. Nothing is queued or stored.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "compose/message_builder.h"
#include "compose/smtp_send.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"

namespace lunaro {

class ImapConnection;

// The most one mail may carry in attachments: 18 MiB.
inline constexpr int64_t kMaxAttachmentTotal = 18874368;

struct SendResult {
    bool saved_to_sent = false;
};

// How every failure after the mail went out begins: only its copy in Sent is missing.
inline constexpr std::string_view kCopyMissingDetail = "kunne ikke gemme kopien i ";

// The last component of a path, "/" separated, with empty and "." components skipped; empty
// when there is none.
std::string_view last_path_component(std::string_view path);

// The name the receiver sees: the path's last component (trailing "/" and "." ignored), invalid
// UTF-8 replaced; "vedhaeftning" for a root or a path ending in "..".
std::string attachment_file_name(const std::string& path);

// Each path read whole, in order. Only regular files are read (a folder, FIFO or device fails
// with "kunne ikke læse {path}"), and reading stops as soon as the running total passes `limit`.
// With `picked`, each path must still be the file the open dialog answered.
Result<std::vector<OutgoingAttachment>> read_attachments(const std::vector<std::string>& paths,
                                                         int64_t limit = kMaxAttachmentTotal,
                                                         const PickedPaths* picked = nullptr);

struct DeliverOptions {
    SmtpTimeouts smtp_timeouts;
    std::string ehlo_name;  // empty: the computer's own host label
    const PickedPaths* picked_files = nullptr;  // set: attachments only as the user picked them
    // The Sent folder is missing on the server ([TRYCREATE]): the folder list is refreshed over
    // the session and the folder whose role is sent answered (none: the server has none).
    std::function<Result<std::optional<std::string>>(ImapConnection& session)> find_sent_folder;
    // The copy was saved in `folder`, under the UID the server named where it named one.
    std::function<void(const std::string& folder, std::optional<uint32_t> uid, std::string_view copy)> copy_saved;
};

// Reads, builds (both copies before any network work), submits, appends the Sent copy.
Result<SendResult> deliver_message(const AccountInfo& account, const LoginCredential& credential,
                                   const OutgoingMessage& message, const DeliverOptions& options = {});

// The account and its credential loaded (the database locked for the lookup only), then
// deliver_message.
CommandResult<SendResult> send_message_blocking(AppState& state, int64_t account_id, const OutgoingMessage& message);

}  // namespace lunaro
