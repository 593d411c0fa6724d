/*
 * Reads one account's folders with their message counts and turns a folder into JSON.
 * load_mailbox_list() binds the account to the statement from mailbox_list_sql() and has each row
 * mapped by mailbox_row_with_display_name(). That mapper is given the statement itself, so the
 * order of the selected columns must stay in step with it.
 */
#include "reading/mailbox_list.h"

#include "core/store/shared_sql.h"
#include "sync/utf7.h"

namespace lunaro {

nlohmann::ordered_json to_json(const MailboxInfo& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["account_id"] = m.account_id;
    j["name"] = m.name;
    j["display_name"] = m.display_name;
    j["role"] = m.role;
    // A folder without a delimiter gets null, so the key is present either way.
    j["delimiter"] = m.delimiter ? nlohmann::ordered_json(*m.delimiter) : nlohmann::ordered_json(nullptr);
    j["selectable"] = m.selectable;
    j["synced"] = m.synced;
    j["total"] = m.total;
    j["unread"] = m.unread;
    j["history_done"] = m.history_done;
    j["remote_total"] = m.remote_total;
    return j;
}

const std::string& mailbox_list_sql() {
    // Each count from the folder's index alone: the rows the server keeps, less those of them that
    // have a queued operation (a few, read through the queue), instead of a queue lookup per row.
    static const std::string kKept = "m.mailbox_id = b.id AND " + std::string(KEPT_ON_SERVER_SQL);
    // CROSS JOIN makes SQLite walk the queue first and look up the messages from it. The
    // subtraction repeats the condition of the count it corrects, so a queued message that was not
    // counted is not subtracted: 40 kept rows, 3 of them with one queued operation each, give 37.
    static const std::string kQueued = "(SELECT COUNT(*) FROM message_ops o CROSS JOIN messages m ON m.id = o.message_id WHERE ";
    static const std::string kSql = "SELECT b.id, b.name, b.role, b.delimiter, b.selectable, b.uidvalidity,\n"
                                    "(SELECT COUNT(*) FROM messages m WHERE " + kKept + ") - " + kQueued + kKept + "),\n" +
                                    "(SELECT COUNT(*) FROM messages m WHERE " + kKept + " AND m.seen = 0) - " + kQueued +
                                    kKept + " AND m.seen = 0),\n" +
                                    "b.history_done, b.remote_total, b.account_id\n"
                                    "FROM mailboxes b\n"
                                    "WHERE b.account_id = ?1 AND b.present = 1\n"
                                    "ORDER BY " + std::string(MAILBOX_ROLE_ORDER_SQL);
    return kSql;
}

Result<std::vector<MailboxInfo>> load_mailbox_list(Db& db, int64_t account_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, mailbox_list_sql()));
    LUNARO_TRY(st.bind(1, account_id));
    std::vector<MailboxInfo> out;
    while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(mailbox_row_with_display_name(st)));
    return out;
}

}  // namespace lunaro
