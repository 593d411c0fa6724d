// The account's folder list from the server's LIST answer, with a role for every folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_credential.h"
#include "base/result.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"
#include "platform/imap_adapter.h"

namespace lunaro {

class RunSession;

struct ServerFolder {
    std::string name;  // exactly as the server sent it (modified UTF-7 is not decoded)
    std::string role;  // "inbox", "drafts", "sent", "archive", "junk", "trash", "all" or "other"
    std::optional<std::string> delimiter;
    bool selectable = true;
    bool role_certain = false;  // from a special-use attribute or the name INBOX

    bool operator==(const ServerFolder&) const = default;
};

// One folder of a LIST answer as the client library gave it.
struct ListedName {
    std::string name;
    std::optional<std::string> delimiter;
    std::vector<std::string> attributes;  // as name_attribute_text writes them
};

// Role, selectability and delimiter of one listed folder.
ServerFolder classify_folder(const ListedName& listed);
// The role guessed from the last name segment ("/", "." and "\" all separate), or "other".
std::string role_from_name(std::string_view name);

// Opens its own session, sends LIST "" "*", classifies each folder, logs out.
// Errors: the session's, or "kunne ikke liste postkasser" over the LIST failure.
Result<std::vector<ServerFolder>> list_server_folders(const AccountInfo& account, const LoginCredential& credential);
// The same on a session already open (a synchronisation run's), which stays open.
Result<std::vector<ServerFolder>> list_server_folders(ImapConnection& session);
// Of `check_gone`, the names `listed` left out (when it holds the inbox) that the server, asked
// by SELECT on the run's session, says do not exist, whether this list is the first to leave them
// out or not. Only that answer counts: any other failure retires the session and leaves the rest
// to the next list.
std::vector<std::string> confirm_gone(RunSession& session, const AccountInfo& account,
                                      const std::vector<ServerFolder>& listed, const std::vector<std::string>& check_gone);
// Whether the list holds INBOX (in any case) or the account's configured inbox name.
bool lists_inbox(const AccountInfo& account, const std::vector<ServerFolder>& folders);
// The folders of the account, listed last time or already missing, whose absence would cost
// something: mail stored in them or moves queued into them.
Result<std::vector<std::string>> folders_holding_changes(Db& db, int64_t account_id);

// Stable sort of positions into `folders`: certain roles first, then shorter names (bytes).
void sort_role_candidates(std::vector<size_t>& candidates, const std::vector<ServerFolder>& folders);
// Leaves at most one folder per role among sent, drafts, trash, junk, archive and all.
void dedupe_roles(std::vector<ServerFolder>& folders);

// A list without the inbox (lists_inbox; an empty one too) changes nothing. Otherwise dedupes the
// roles, then writes the whole list in one transaction: listed folders present, others
// present = 0 (the row is never deleted), the account's inbox name always the inbox; then
// drop_vanished_folders for the folders whose absence is confirmed: those named in
// `confirmed_gone` (the server said they do not exist), however often lists left them out
// before. When a folder with mail went missing, the folders new in this list are marked
// sync_wanted (a rename). Then follow_sent_folder. The caller holds the database lock.
Status save_folder_list(Db& db, const AccountInfo& account, std::vector<ServerFolder>& folders,
                        const std::vector<std::string>& confirmed_gone = {});

// The text of an operation decided when its message's folder vanished: prefix, the folder's
// display name, suffix.
inline constexpr std::string_view kVanishedFolderPrefix = "mappen ";
inline constexpr std::string_view kVanishedFolderSuffix = " findes ikke længere på serveren";

// The local copy of every folder of `confirmed` that is no longer present: its messages leave
// the store as messages the server expunged do, their queued operations and the moves into it
// are recorded in given_up_ops and removed, but for a move into it whose command left without an
// answer, which its own folder's settlement decides (sync/op_life.h). The folder's row and
// UIDVALIDITY stay. Answers how many folders had mail.
Result<size_t> drop_vanished_folders(Db& db, int64_t account_id, const std::vector<int64_t>& confirmed);
// When the account's Sent folder was listed before and is no longer present, the present folder
// of role sent takes its place (none: it stays as it is; a name never listed is left alone).
Status follow_sent_folder(Db& db, int64_t account_id);

}  // namespace lunaro
