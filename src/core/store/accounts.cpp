/*
 * Reads accounts and folders out of the database and turns accounts into JSON. The load functions
 * build their SELECT from the column lists in the header and pass the current row to a mapper that
 * reads it by position, so a list and its mapper must change together. A failed step or getter
 * ends the read and goes up to the caller as an error, while a missing row comes back as an empty
 * optional. Folder roles go between enum and stored text through one name table.
 */
#include "core/store/accounts.h"

#include <array>
#include <string>

namespace lunaro {

nlohmann::ordered_json to_json(const AccountInfo& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["email"] = a.email;
    j["host"] = a.host;
    j["port"] = a.port;
    j["mailbox"] = a.mailbox;
    j["smtp_host"] = a.smtp_host;
    j["smtp_port"] = a.smtp_port;
    // An unset optional is written as null, so the key is present either way. Both branches are
    // wrapped in the JSON type because ?: needs a common one.
    j["sent_mailbox"] = a.sent_mailbox ? nlohmann::ordered_json(*a.sent_mailbox) : nlohmann::ordered_json(nullptr);
    j["uidvalidity"] = a.uidvalidity ? nlohmann::ordered_json(*a.uidvalidity) : nlohmann::ordered_json(nullptr);
    j["last_uid"] = a.last_uid;
    j["signature"] = a.signature;
    j["cred_kind"] = a.cred_kind;
    return j;
}

namespace {

// Indexed by the numeric value of MailboxRole, so a change to the enum's order needs the same
// change here: Sent is 2, and entry 2 is "sent".
constexpr std::array<const char*, 8> kRoleNames = {"inbox", "drafts", "sent", "archive",
                                                   "junk",  "trash",  "all",  "other"};

// Only the low bits are kept: stored values are never range-checked against the field.
uint32_t low32(int64_t v) { return static_cast<uint32_t>(static_cast<uint64_t>(v)); }
// For example 66529, which is 65536 + 993, becomes 993.
uint16_t low16(int64_t v) { return static_cast<uint16_t>(static_cast<uint64_t>(v)); }

Result<std::optional<uint32_t>> opt_low32(const Stmt& st, int col) {
    auto v = LUNARO_TRY(st.get_opt_i64(col));
    if (!v) return std::optional<uint32_t>{};
    return std::optional<uint32_t>(low32(*v));
}

}  // namespace

const char* mailbox_role_name(MailboxRole r) {
    // A negative value becomes a huge size_t here, so the one bounds test covers both ends.
    auto i = static_cast<size_t>(r);
    return i < kRoleNames.size() ? kRoleNames[i] : "other";
}

MailboxRole mailbox_role_from_name(std::string_view name) {
    for (size_t i = 0; i < kRoleNames.size(); ++i) {
        if (name == kRoleNames[i]) return static_cast<MailboxRole>(i);
    }
    return MailboxRole::Other;
}

int mailbox_role_order(MailboxRole r) { return static_cast<int>(r); }
int mailbox_role_order(std::string_view name) { return mailbox_role_order(mailbox_role_from_name(name)); }

// SQLITE_DONE is the code for "no further row" and not for a failure, so is_no_row_error can tell
// this error from a real SQLite failure.
Error no_row_error() { return Error::sqlite(SQLITE_DONE, "forespørgslen gav ingen rækker"); }

bool is_no_row_error(const Error& e) { return e.kind == ErrorKind::Sqlite && e.code == SQLITE_DONE; }

Result<AccountInfo> map_account_row(const Stmt& st) {
    AccountInfo a;
    a.id = LUNARO_TRY(st.get_i64(0));
    a.email = LUNARO_TRY(st.get_text(1));
    a.host = LUNARO_TRY(st.get_text(2));
    a.port = low16(LUNARO_TRY(st.get_i64(3)));
    a.mailbox = LUNARO_TRY(st.get_text(4));
    a.uidvalidity = LUNARO_TRY(opt_low32(st, 5));
    a.last_uid = low32(LUNARO_TRY(st.get_i64(6)));
    a.smtp_host = LUNARO_TRY(st.get_text(7));
    a.smtp_port = low16(LUNARO_TRY(st.get_i64(8)));
    a.sent_mailbox = LUNARO_TRY(st.get_opt_text(9));
    a.signature = LUNARO_TRY(st.get_text(10));
    a.cred_kind = LUNARO_TRY(st.get_text(11));
    return a;
}

Result<MailboxRow> map_mailbox_row(const Stmt& st) {
    MailboxRow m;
    m.id = LUNARO_TRY(st.get_i64(0));
    m.account_id = LUNARO_TRY(st.get_i64(1));
    m.name = LUNARO_TRY(st.get_text(2));
    m.role = LUNARO_TRY(st.get_text(3));
    m.delimiter = LUNARO_TRY(st.get_opt_text(4));
    m.selectable = LUNARO_TRY(st.get_i64(5)) != 0;
    m.uidvalidity = LUNARO_TRY(opt_low32(st, 6));
    m.last_uid = low32(LUNARO_TRY(st.get_i64(7)));
    m.history_uid = low32(LUNARO_TRY(st.get_i64(8)));
    m.history_done = LUNARO_TRY(st.get_i64(9)) != 0;
    return m;
}

Result<std::vector<AccountInfo>> load_accounts(Db& db) {
    const std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts ORDER BY id";
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    std::vector<AccountInfo> out;
    while (LUNARO_TRY(st.step())) {
        out.push_back(LUNARO_TRY(map_account_row(st)));
    }
    return out;
}

Result<std::optional<AccountInfo>> load_account(Db& db, int64_t account_id) {
    const std::string sql = "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?1";
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    LUNARO_TRY(st.bind(1, account_id));
    if (!LUNARO_TRY(st.step())) return std::optional<AccountInfo>{};
    return std::optional<AccountInfo>(LUNARO_TRY(map_account_row(st)));
}

Result<std::optional<MailboxRow>> load_mailbox(Db& db, int64_t mailbox_id) {
    const std::string sql = "SELECT " + std::string(kMailboxColumns) + " FROM mailboxes WHERE id = ?1";
    auto r = query_mailbox_row(db, sql, mailbox_id);
    if (!r) {
        // Only the missing row becomes an empty result; other failures are passed on, so the
        // caller can tell an unknown id from a broken read.
        if (is_no_row_error(r.error())) return std::optional<MailboxRow>{};
        return std::move(r).error();
    }
    return std::optional<MailboxRow>(std::move(r).value());
}

}  // namespace lunaro
