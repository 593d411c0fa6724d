#include "reading/mailbox_list.h"

#include "sync/utf7.h"

namespace lunaro {

nlohmann::ordered_json to_json(const MailboxInfo& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["account_id"] = m.account_id;
    j["name"] = m.name;
    j["display_name"] = m.display_name;
    j["role"] = m.role;
    j["delimiter"] = m.delimiter ? nlohmann::ordered_json(*m.delimiter) : nlohmann::ordered_json(nullptr);
    j["selectable"] = m.selectable;
    j["synced"] = m.synced;
    j["total"] = m.total;
    j["unread"] = m.unread;
    j["history_done"] = m.history_done;
    j["remote_total"] = m.remote_total;
    return j;
}

Result<std::vector<MailboxInfo>> load_mailbox_list(Db& db, int64_t account_id) {
    static constexpr std::string_view kSql =
        "SELECT b.id, b.name, b.role, b.delimiter, b.selectable, b.uidvalidity, COUNT(m.id), "
        "COALESCE(SUM(m.seen = 0), 0), b.history_done, b.remote_total, b.account_id "
        "FROM mailboxes b LEFT JOIN messages m ON m.mailbox_id = b.id "
        "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id) "
        "WHERE b.account_id = ?1 AND b.present = 1 GROUP BY b.id "
        "ORDER BY CASE role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'archive' THEN 3 "
        "WHEN 'junk' THEN 4 WHEN 'trash' THEN 5 WHEN 'all' THEN 6 ELSE 7 END, name";
    auto st = LUNARO_TRY(Stmt::prepare(db, kSql));
    LUNARO_TRY(st.bind(1, account_id));
    std::vector<MailboxInfo> out;
    while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(mailbox_row_with_display_name(st)));
    return out;
}

}  // namespace lunaro
