// Bulk-mail and bill detection, computed once when a message is stored.
#pragma once

#include <string_view>
#include <vector>

#include "platform/mime.h"

namespace lunaro {

// List, bulk or automatic mail, judged from the sender's header fields alone.
bool looks_like_bulk(const std::vector<mime::HeaderField>& fields);

// The text looks like it asks for money or sets a deadline.
bool looks_like_obligation(std::string_view subject, std::string_view body);

// `word` occurs in `text` (lower-cased) with no alphanumeric character on either side.
bool contains_whole_word(std::string_view text, std::string_view word);

}  // namespace lunaro
