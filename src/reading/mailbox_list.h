// The folder list of one account, with counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/sqlite.h"
#include "core/store/mailbox_info.h"

namespace lunaro {

// The folder-list statement (?1 the account).
const std::string& mailbox_list_sql();
// The account's folders still present on the server, by role order then name. Messages with a
// queued operation count in neither total nor unread. The caller holds the database lock.
Result<std::vector<MailboxInfo>> load_mailbox_list(Db& db, int64_t account_id);

}  // namespace lunaro
