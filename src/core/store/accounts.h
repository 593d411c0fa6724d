// Shared readers of the accounts and mailboxes tables, and the row mappers behind them.
// None of these takes a lock or opens a transaction: the caller holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// One configured account, as the interface sees it.
struct AccountInfo {
    int64_t id = 0;  // 0 until stored
    std::string email;
    std::string host;
    uint16_t port = 0;
    std::string mailbox = "INBOX";
    std::string smtp_host;
    uint16_t smtp_port = 0;
    std::optional<std::string> sent_mailbox;
    std::optional<uint32_t> uidvalidity;  // state of the single-folder era
    uint32_t last_uid = 0;
    std::string signature;
    std::string cred_kind = "app_password";

    bool operator==(const AccountInfo&) const = default;
};

// Keys id, email, host, port, mailbox, smtp_host, smtp_port, sent_mailbox, uidvalidity,
// last_uid, signature, cred_kind in that order.
nlohmann::ordered_json to_json(const AccountInfo& a);

// A folder as synchronisation and the operation queue see it.
struct MailboxRow {
    int64_t id = 0;
    int64_t account_id = 0;
    std::string name;  // as the server sends it (modified UTF-7 stays encoded)
    std::string role;
    std::optional<std::string> delimiter;
    bool selectable = true;
    std::optional<uint32_t> uidvalidity;
    uint32_t last_uid = 0;
    uint32_t history_uid = 0;
    bool history_done = false;

    bool operator==(const MailboxRow&) const = default;
};

// Folder roles, in the display order of an account's folders.
enum class MailboxRole { Inbox, Drafts, Sent, Archive, Junk, Trash, All, Other };

// "inbox", "drafts", "sent", "archive", "junk", "trash", "all", "other".
const char* mailbox_role_name(MailboxRole r);
// The role of a stored text; anything unrecognised is Other.
MailboxRole mailbox_role_from_name(std::string_view name);
// Position in the display order (inbox first, other last).
int mailbox_role_order(MailboxRole r);
int mailbox_role_order(std::string_view name);

// Column lists in mapper order.
inline constexpr std::string_view kAccountColumns =
    "id, email, host, port, mailbox, uidvalidity, last_uid, smtp_host, smtp_port, sent_mailbox, signature, cred_kind";
inline constexpr std::string_view kMailboxColumns =
    "id, account_id, name, role, delimiter, selectable, uidvalidity, last_uid, history_uid, history_done";

// The store's "no row" error (an SQLite-kind error, so it classifies as local).
Error no_row_error();
bool is_no_row_error(const Error& e);

// Map the current row of a statement that selects the column list in its order. A value of
// the wrong storage class, or NULL where none is allowed, is an error naming the column.
// Integers keep their low bits when the field is narrower.
Result<AccountInfo> map_account_row(const Stmt& st);
Result<MailboxRow> map_mailbox_row(const Stmt& st);

// All accounts by ascending id; one bad row fails the whole read.
Result<std::vector<AccountInfo>> load_accounts(Db& db);
// None when no account has that id.
Result<std::optional<AccountInfo>> load_account(Db& db, int64_t account_id);
// None when no folder has that id.
Result<std::optional<MailboxRow>> load_mailbox(Db& db, int64_t mailbox_id);

// The first row of `sql` (which selects kMailboxColumns) mapped, or no_row_error().
// The arguments bind to ?1, ?2, ... in order.
template <typename... Args>
Result<MailboxRow> query_mailbox_row(Db& db, std::string_view sql, const Args&... args) {
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    LUNARO_TRY(st.bind_all(args...));
    bool row = LUNARO_TRY(st.step());
    if (!row) return no_row_error();
    return map_mailbox_row(st);
}

}  // namespace lunaro
