// UID lists and set texts as the IMAP adapter's ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/imap_adapter.h"

namespace lunaro {

// Sorted, without duplicates, consecutive UIDs joined into one range.
std::vector<UidRange> uid_ranges(std::vector<uint32_t> uids);

// "3,5:7" as ranges; none for an empty or malformed text, a 0 or a "*".
std::optional<std::vector<UidRange>> parse_uid_set(std::string_view text);

// UID SEARCH UID {set}: which of these UIDs the selected folder still holds, as the server
// answers them. An empty set sends nothing and answers nothing.
Result<std::vector<uint32_t>> search_uid_set(ImapConnection& session, const std::vector<UidRange>& set);
// UID SEARCH by a flag key without argument (MAILIMAP_SEARCH_KEY_UNSEEN, _DELETED, ...).
Result<std::vector<uint32_t>> search_flag(ImapConnection& session, int key_type);
// UID SEARCH HEADER {name} {value}. The server matches the header as written, which may not be
// the form this program's parser reads from it.
Result<std::vector<uint32_t>> search_header(ImapConnection& session, const char* name, const std::string& value);
// UID SEARCH LARGER {size - 1} SMALLER {size + 1}: the messages of exactly `size` octets, as
// RFC822.SIZE counts them.
Result<std::vector<uint32_t>> search_size(ImapConnection& session, uint32_t size);

}  // namespace lunaro
