// Bodies of the compose commands answered inside the dispatcher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "compose/draft_input.h"
#include "core/commands/core_commands.h"

namespace lunaro {

// The most one mail may carry in attachments: 18 MiB.
inline constexpr int64_t kMaxAttachmentTotal = 18874368;

// The last component of a path, "/" being the separator and trailing separators and "."
// components ignored; the whole path when there is none (the root, or a path ending in "..").
std::string attachment_display_name(const std::string& path);

// {files: [{path, name, bytes, missing}], total, limit}; never fails.
nlohmann::ordered_json attachment_report(const std::vector<std::string>& paths);
JsonResult get_draft_command(AppState& state, int64_t id);
JsonResult save_draft_command(AppState& state, const DraftInput& draft);
JsonResult set_signature_command(AppState& state, int64_t account_id, const std::string& signature);
// The pieces of the field that are not valid mailboxes.
nlohmann::ordered_json check_recipients(const std::string& field);

}  // namespace lunaro
