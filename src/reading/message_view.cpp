/*
 * Loads one row of messages into a MessageDetail, turns such a record into JSON, and writes the
 * read flag back. The read goes through a read connection, while the flag change takes the
 * database lock. Both work on the same row by its id.
 */
#include "reading/message_view.h"

namespace lunaro {

nlohmann::ordered_json to_json(const MessageDetail& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["account_id"] = m.account_id;
    j["uid"] = m.uid;
    j["seen"] = m.seen;
    j["subject"] = m.subject;
    j["sender_name"] = m.sender_name;
    j["sender_addr"] = m.sender_addr;
    // A message without a date keeps the key with a JSON null, so the set of keys is the same for
    // every message.
    j["date"] = m.date ? nlohmann::ordered_json(*m.date) : nlohmann::ordered_json(nullptr);
    j["has_attachments"] = m.has_attachments;
    j["body"] = m.body;
    j["has_html"] = m.has_html;
    j["html_known"] = m.html_known;
    j["to_addrs"] = m.to_addrs;
    j["cc_addrs"] = m.cc_addrs;
    j["message_id"] = m.message_id;
    j["refs"] = m.refs;
    j["thread_id"] = m.thread_id;
    return j;
}

Result<std::optional<MessageDetail>> get_message(AppState& state, int64_t id) {
    auto db = read_connection(state);
    // The getters below address columns by position, so a column added or moved here shifts their
    // numbers. The HTML is reduced to a yes or no inside SQLite and its text is never fetched.
    auto st = LUNARO_TRY(Stmt::prepare(*db,
                                       "SELECT id, uid, seen, subject, sender_name, sender_addr, date, has_attachments, body,\n"
                                       "to_addrs, cc_addrs, message_id, refs,\n"
                                       "length(body_html) > 0, html_fetched, thread_id, account_id\n"
                                       "FROM messages WHERE id = ?1"));
    LUNARO_TRY(st.bind(1, id));
    // An unknown id is a successful empty result, distinct from a database error.
    if (!LUNARO_TRY(st.step())) return std::optional<MessageDetail>();
    MessageDetail m;
    m.id = LUNARO_TRY(st.get_i64(0));
    m.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
    m.seen = LUNARO_TRY(st.get_i64(2)) != 0;
    m.subject = LUNARO_TRY(st.get_text(3));
    m.sender_name = LUNARO_TRY(st.get_text(4));
    m.sender_addr = LUNARO_TRY(st.get_text(5));
    m.date = LUNARO_TRY(st.get_opt_i64(6));
    m.has_attachments = LUNARO_TRY(st.get_i64(7)) != 0;
    m.body = LUNARO_TRY(st.get_text(8));
    m.to_addrs = LUNARO_TRY(st.get_text(9));
    m.cc_addrs = LUNARO_TRY(st.get_text(10));
    m.message_id = LUNARO_TRY(st.get_text(11));
    m.refs = LUNARO_TRY(st.get_text(12));
    m.has_html = LUNARO_TRY(st.get_i64(13)) != 0;
    m.html_known = LUNARO_TRY(st.get_i64(14)) != 0;
    m.thread_id = LUNARO_TRY(st.get_i64(15));
    m.account_id = LUNARO_TRY(st.get_i64(16));
    return std::optional<MessageDetail>(std::move(m));
}

Status set_seen(AppState& state, int64_t id, bool seen) {
    auto db = state.db.lock();
    // With seen 0 and revision 4, setting true gives seen 1 and revision 5; the same call again
    // matches no row and leaves 5.
    auto st = LUNARO_TRY(Stmt::prepare(*db,
                                       "UPDATE messages\n"
                                       "SET seen = ?2, seen_dirty = 1, seen_revision = seen_revision + 1\n"
                                       "WHERE id = ?1 AND seen <> ?2"));
    LUNARO_TRY(st.bind_all(id, int64_t{seen ? 1 : 0}));
    return st.run();
}

}  // namespace lunaro
