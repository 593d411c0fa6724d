// Folder names in IMAP's modified UTF-7, decoded for display only.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/sqlite.h"
#include "core/store/mailbox_info.h"

namespace lunaro {

// The display text of a folder name. Never fails: a shifted run that cannot be decoded, or a
// "&" without its closing "-", is kept exactly as it stood. Bidirectional controls are left out
// (unicode::remove_invisible_format_chars), so the text is for display alone.
std::string decode_modified_utf7(std::string_view name);

// One row of the folder-list query (columns id, name, role, delimiter, selectable, uidvalidity,
// count, unread, history_done, remote_total, account_id) as a MailboxInfo, or the column's error.
Result<MailboxInfo> mailbox_row_with_display_name(const Stmt& st);

}  // namespace lunaro
