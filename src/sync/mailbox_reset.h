// Dropping a folder's local copy: its messages and the UID state that says what was fetched.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// Deletes the folder's messages (their attachments, cache rows, queued operations and index
// entries go with them) and sets last_uid, history_uid and history_done to 0. Opens no
// transaction; uidvalidity, sync_wanted and remote_total are the caller's.
Status reset_mailbox_cache(Db& db, int64_t mailbox_id);

}  // namespace lunaro
