// The plain-text diagnostics report: installation, accounts, given-up operations and focus
// statistics, without addresses, subjects, senders, passwords or the user's login name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/commands/core_commands.h"
#include "core/sqlite.h"

namespace lunaro {

// The whole report; every failure inside becomes a line or leaves a part out. The caller holds
// the database lock.
std::string build_diagnostics_report(Db& db, const std::filesystem::path& db_path, std::string_view version);

// "{count}× {text}"
std::string read_given_up_row(std::string_view last_error, int64_t count);

// Masks the user-name component after "\Users\", and the home directory (`home`, or any
// "/home/<name>") as "/home/<bruger>".
std::string mask_user_name(std::string_view path, std::string_view home);
// Also every path component that is exactly `login` (a data folder outside the home directory).
std::string mask_user_name(std::string_view path, std::string_view home, std::string_view login);
// Same, with the process's $HOME and the login name from the password database.
std::string mask_user_name(std::string_view path);

// A given-up operation's stored text with address-shaped words as "<adresse>" and the folder
// named by our own move/copy texts (one of `folder_names` where it matches) as "<mappe>".
std::string mask_given_up_text(std::string_view text, const std::vector<std::string>& folder_names);

// Builds the report under the database lock, then writes it to `path` without the lock, only
// where the save dialog answered and only into a regular file or a new name. Runs on the pool:
// the disk may be slow, and the main loop must keep answering meanwhile.
JsonResult save_diagnostics_command(AppState& state, const std::string& path);

}  // namespace lunaro
