// The sender's HTML of a message for the reader: the stored copy sanitised, or fetched from the
// server once, stored and sanitised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/app_state.h"
#include "core/error_model.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"
#include "reading/sanitize.h"

namespace lunaro {

// The stored HTML, sanitised anew (after the database lock is released), its remote images
// written through `image_route` (see sanitize_message_html).
CommandResult<SanitizedHtml> message_html(AppState& state, std::int64_t id, std::string_view image_route);

// One short session: fetches the message's HTML, stores it with its state known (only while the
// row still names the same message), answers it sanitised. Network work without the lock.
CommandResult<SanitizedHtml> fetch_message_html_blocking(AppState& state, std::int64_t id,
                                                         std::string_view image_route);

// Opens a session, selects `mailbox` (as stored), fetches the HTML and logs out; after a failure
// the connection is dropped without LOGOUT. With `folder_replaced` and a known `uidvalidity`, a
// folder of another UIDVALIDITY is not fetched from: it is set true and '' answered.
Result<std::string> fetch_html_from_server(const AccountInfo& account, const LoginCredential& credential,
                                           const std::string& mailbox, std::uint32_t uid,
                                           std::optional<std::uint32_t> uidvalidity = std::nullopt,
                                           bool* folder_replaced = nullptr);

using JsonResult = CommandResult<nlohmann::ordered_json>;
JsonResult message_html_command(AppState& state, std::int64_t id, std::string_view image_route);
// Runs on the blocking pool; a crash of the work answers "hentningen brød sammen: ...".
JsonResult fetch_message_html_command(AppState& state, std::int64_t id, std::string_view image_route);

}  // namespace lunaro
