#include "reading/message_lists.h"

#include "core/store/shared_sql.h"

namespace lunaro {

namespace {

nlohmann::ordered_json opt_json(const std::optional<int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string_view direction(bool newest_first) { return newest_first ? "DESC" : "ASC"; }

Status bind_ids(Stmt& st, int& index, const std::vector<int64_t>& ids) {
    for (int64_t id : ids) LUNARO_TRY(st.bind(++index, id));
    return {};
}

}  // namespace

nlohmann::ordered_json to_json(const MessageSummary& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["uid"] = m.uid;
    j["mailbox_id"] = m.mailbox_id;
    j["subject"] = m.subject;
    j["sender_name"] = m.sender_name;
    j["sender_addr"] = m.sender_addr;
    j["date"] = opt_json(m.date);
    j["seen"] = m.seen;
    j["has_attachments"] = m.has_attachments;
    j["snippet"] = m.snippet ? nlohmann::ordered_json(*m.snippet) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json to_json(const MessageItem& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["mailbox_id"] = m.mailbox_id;
    j["subject"] = m.subject;
    j["sender"] = m.sender;
    j["sender_addr"] = m.sender_addr;
    j["recipient"] = m.recipient;
    j["timestamp"] = opt_json(m.timestamp);
    j["preview"] = m.preview;
    j["seen"] = m.seen;
    j["has_attachments"] = m.has_attachments;
    return j;
}

nlohmann::ordered_json to_json(const ThreadSummary& t) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["subject"] = t.subject;
    j["participants"] = t.participants;
    j["last_updated"] = opt_json(t.last_updated);
    j["unread"] = t.unread;
    j["has_attachments"] = t.has_attachments;
    auto messages = nlohmann::ordered_json::array();
    for (const auto& m : t.messages) messages.push_back(to_json(m));
    j["messages"] = std::move(messages);
    return j;
}

Page clamp_page(int64_t limit, int64_t offset) {
    Page p;
    p.limit = limit < 1 ? 1 : (limit > MAX_LIST_PAGE ? MAX_LIST_PAGE : limit);
    p.offset = offset < 0 ? 0 : offset;
    return p;
}

Result<MessageSummary> map_message_summary_row(const Stmt& st, std::optional<std::string> snippet) {
    MessageSummary m;
    m.id = LUNARO_TRY(st.get_i64(0));
    m.uid = static_cast<uint32_t>(LUNARO_TRY(st.get_i64(1)));
    m.mailbox_id = LUNARO_TRY(st.get_i64(2));
    m.subject = LUNARO_TRY(st.get_text(3));
    m.sender_name = LUNARO_TRY(st.get_text(4));
    m.sender_addr = LUNARO_TRY(st.get_text(5));
    m.date = LUNARO_TRY(st.get_opt_i64(6));
    m.seen = LUNARO_TRY(st.get_i64(7)) != 0;
    m.has_attachments = LUNARO_TRY(st.get_i64(8)) != 0;
    m.snippet = std::move(snippet);
    return m;
}

Result<MessageItem> map_message_item_row(const Stmt& st) {
    MessageItem m;
    m.id = LUNARO_TRY(st.get_i64(0));
    m.mailbox_id = LUNARO_TRY(st.get_i64(1));
    m.subject = LUNARO_TRY(st.get_text(2));
    std::string name = LUNARO_TRY(st.get_text(3));
    m.sender_addr = LUNARO_TRY(st.get_text(4));
    m.sender = name.empty() ? m.sender_addr : std::move(name);
    m.recipient = LUNARO_TRY(st.get_text(5));
    m.timestamp = LUNARO_TRY(st.get_opt_i64(6));
    m.seen = LUNARO_TRY(st.get_i64(7)) != 0;
    m.has_attachments = LUNARO_TRY(st.get_i64(8)) != 0;
    m.preview = LUNARO_TRY(st.get_opt_text(9)).value_or(std::string());
    return m;
}

Result<std::vector<MessageItem>> collect_message_items(Stmt& st) {
    std::vector<MessageItem> out;
    while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(map_message_item_row(st)));
    return out;
}

Result<std::optional<int64_t>> next_i64_row(Stmt& st) {
    if (!LUNARO_TRY(st.step())) return std::optional<int64_t>();
    return std::optional<int64_t>(LUNARO_TRY(st.get_i64(0)));
}

ThreadSummary summarize_thread(int64_t thread_id, std::vector<MessageItem> messages) {
    ThreadSummary t;
    t.id = thread_id;
    if (!messages.empty()) {
        t.subject = messages.back().subject;
        t.last_updated = messages.back().timestamp;
    }
    for (const auto& m : messages) {
        if (!m.sender.empty()) {
            bool known = false;
            for (const auto& p : t.participants) known = known || p == m.sender;
            if (!known) t.participants.push_back(m.sender);
        }
        if (!m.seen) ++t.unread;
        t.has_attachments = t.has_attachments || m.has_attachments;
    }
    t.messages = std::move(messages);
    return t;
}

std::vector<ThreadSummary> build_thread_summaries(const std::vector<int64_t>& page,
                                                  std::map<int64_t, std::vector<MessageItem>>& groups) {
    std::vector<ThreadSummary> out;
    out.reserve(page.size());
    for (int64_t thread_id : page) {
        auto it = groups.find(thread_id);
        if (it == groups.end()) continue;
        std::vector<MessageItem> group = std::move(it->second);
        groups.erase(it);
        out.push_back(summarize_thread(thread_id, std::move(group)));
    }
    return out;
}

Result<std::vector<MessageSummary>> list_messages(AppState& state, int64_t mailbox_id, int64_t limit, int64_t offset) {
    const Page page = clamp_page(limit, offset);
    auto db = state.db.lock();
    const std::string sql = "SELECT " + std::string(MESSAGE_SUMMARY_COLUMNS) + " FROM messages m\n" +
                            "WHERE mailbox_id = ?1 AND " + std::string(NOT_QUEUED_SQL) + "\n" +
                            "ORDER BY date DESC, uid DESC\n"
                            "LIMIT ?2 OFFSET ?3";
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    LUNARO_TRY(st.bind_all(mailbox_id, page.limit, page.offset));
    std::vector<MessageSummary> out;
    while (LUNARO_TRY(st.step())) out.push_back(LUNARO_TRY(map_message_summary_row(st, std::nullopt)));
    return out;
}

Result<std::vector<MessageItem>> query_mailbox_messages(AppState& state, const std::vector<int64_t>& mailbox_ids,
                                                        int64_t limit, int64_t offset, bool newest_first) {
    const Page page = clamp_page(limit, offset);
    auto db = state.db.lock();
    if (mailbox_ids.empty()) return std::vector<MessageItem>();
    const std::string dir(direction(newest_first));
    const std::string order = "ORDER BY COALESCE(m.date, 0) " + dir + ", m.id " + dir;
    // The page's ids first, from the folder indexes alone; only the page's rows are then read,
    // instead of every row of the folders being carried through the sort.
    const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) + "\n" +
                            "FROM messages m\n" + "WHERE m.id IN (SELECT m.id FROM messages m\n" +
                            "WHERE m.mailbox_id IN (" + sql_placeholders(mailbox_ids.size()) + ") AND " +
                            std::string(NOT_QUEUED_SQL) + "\n" + order + "\n" + "LIMIT ? OFFSET ?)\n" + order;
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    int index = 0;
    LUNARO_TRY(bind_ids(st, index, mailbox_ids));
    LUNARO_TRY(st.bind(++index, page.limit));
    LUNARO_TRY(st.bind(++index, page.offset));
    return collect_message_items(st);
}

Result<std::vector<ThreadSummary>> query_threads(AppState& state, const std::vector<int64_t>& mailbox_ids,
                                                 int64_t limit, int64_t offset, bool newest_first) {
    const Page page = clamp_page(limit, offset);
    auto db = state.db.lock();
    if (mailbox_ids.empty()) return std::vector<ThreadSummary>();
    const std::string dir(direction(newest_first));
    const std::string folders = "m.mailbox_id IN (" + sql_placeholders(mailbox_ids.size()) + ") AND " +
                                std::string(NOT_QUEUED_SQL);

    std::vector<int64_t> threads;
    {
        const std::string sql = "SELECT m.thread_id, MAX(COALESCE(m.date, 0)) AS newest\n"
                                "FROM messages m\n"
                                "WHERE " + folders + "\n" +
                                "GROUP BY m.thread_id\n"
                                "ORDER BY newest " + dir + ", m.thread_id " + dir + "\n" +
                                "LIMIT ? OFFSET ?";
        auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
        int index = 0;
        LUNARO_TRY(bind_ids(st, index, mailbox_ids));
        LUNARO_TRY(st.bind(++index, page.limit));
        LUNARO_TRY(st.bind(++index, page.offset));
        while (auto next = LUNARO_TRY(next_i64_row(st))) threads.push_back(*next);
    }
    if (threads.empty()) return std::vector<ThreadSummary>();

    std::map<int64_t, std::vector<MessageItem>> groups;
    {
        const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) +
                                ", m.thread_id\n" + "FROM messages m\n" + "WHERE " + folders +
                                " AND m.thread_id IN (" + sql_placeholders(threads.size()) + ")\n" +
                                "ORDER BY COALESCE(m.date, 0), m.id";
        auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
        int index = 0;
        LUNARO_TRY(bind_ids(st, index, mailbox_ids));
        LUNARO_TRY(bind_ids(st, index, threads));
        while (LUNARO_TRY(st.step())) {
            MessageItem item = LUNARO_TRY(map_message_item_row(st));
            int64_t thread_id = LUNARO_TRY(st.get_i64(10));
            groups[thread_id].push_back(std::move(item));
        }
    }
    return build_thread_summaries(threads, groups);
}

Result<std::vector<MessageItem>> thread_messages(AppState& state, int64_t thread_id) {
    auto db = state.db.lock();
    const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) + "\n" +
                            "FROM messages m\n" + "WHERE m.thread_id = ?1 AND " + std::string(NOT_QUEUED_SQL) +
                            "\n" + "ORDER BY COALESCE(m.date, 0), m.id";
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    LUNARO_TRY(st.bind(1, thread_id));
    return collect_message_items(st);
}

}  // namespace lunaro
