// The sender's HTML of one message fetched on an open session, and its store in the message row.
// Shared by the synchronisation's HTML look-ahead and the on-demand fetch of the reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/sqlite.h"
#include "platform/imap_adapter.h"

namespace lunaro {

// Of every fetched section only this many octets are decoded.
inline constexpr std::size_t MAX_HTML_PART_BYTES = 2097152;

// "beskeden findes ikke længere på serveren", class protocol.
Error message_gone_error();
// Whether the error (or one of its causes) is message_gone_error.
bool is_message_gone(const Error& e);

// The decoded HTML of the message `uid` in the session's selected folder ("" when it has none):
// its HTML parts joined by "\n", or the whole body of a single-part text message (plain text
// rendered as HTML). Sends only UID FETCH commands, every section with PEEK; leaves the session
// selected and open. A UID the server no longer answers for fails with message_gone_error.
Result<std::string> fetch_html_body(ImapConnection& session, std::uint32_t uid);

// Writes the HTML and marks the HTML state as known, in one statement; the caller holds the
// lock and any transaction. A message that no longer exists is no error.
Status store_message_html(Db& db, std::int64_t message_id, std::string_view html);

}  // namespace lunaro
