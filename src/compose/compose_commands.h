// Bodies of the compose commands answered inside the dispatcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "compose/draft_input.h"
#include "compose/send_message.h"
#include "core/commands/core_commands.h"

namespace lunaro {

// The last component of a path, "/" being the separator and trailing separators and "."
// components ignored; the whole path when there is none (the root, or a path ending in "..").
std::string attachment_display_name(const std::string& path);

// {files: [{path, name, bytes, missing}], total, limit}; never fails.
nlohmann::ordered_json attachment_report(const PickedPaths& picked, const std::vector<std::string>& paths);
JsonResult get_draft_command(AppState& state, int64_t id);
// A new draft without an id (answered with the id it is given, never one given before); a
// draft with its id, refused while its mail is being sent and once it is gone (sent, deleted).
JsonResult save_draft_command(AppState& state, const DraftInput& draft);
// The account's drafts, newest save first (the higher id first within one second).
JsonResult list_drafts_command(AppState& state, int64_t account_id);
JsonResult delete_draft_command(AppState& state, int64_t id);
JsonResult set_signature_command(AppState& state, int64_t account_id, const std::string& signature);
// {saved_to_sent}; a crash of the send is answered "afsendelsen brød sammen: ..." (class local).
// With the draft the mail was written in: refused while a send of that draft is under way and
// for a draft that is gone; the draft is marked as sending before the mail leaves, and removed
// once it went out; the outcome is told to every page as
// "draft-send-ended" {draftId, ok, value | error}.
JsonResult send_message_command(const AppHandle& app, int64_t account_id, const OutgoingMessage& message,
                                std::optional<int64_t> draft_id = std::nullopt);
// The pieces of the field that are not valid mailboxes.
nlohmann::ordered_json check_recipients(const std::string& field);

}  // namespace lunaro
