/*
 * Builds the flat message lists and the conversation lists, page by page. query_mailbox_messages()
 * and query_threads() work in two stages: walk_by_time() merges the folders by time while a
 * PageCollector picks the page's ids, then a second statement reads the full rows for those ids
 * only. Both stages share one transaction, so a change in between cannot make them disagree. The
 * row mappers read columns by position, so each select list and its mapper must change together.
 * list_messages() and thread_messages() need just one statement each.
 */
#include "reading/message_lists.h"

#include "core/store/shared_sql.h"

#include <algorithm>
#include <queue>
#include <unordered_set>

namespace lunaro {

// Both texts are built once and kept. walk_by_time() reads time, id and thread as columns 0, 1 and
// 2. The order names no id, so ties are left for PageCollector::page() to settle.
const std::string& time_walk_sql(bool newest_first) {
    static const std::string kWalk[2] = {
        "SELECT COALESCE(m.date, 0), m.id, m.thread_id FROM messages m\nWHERE m.mailbox_id = ?1 AND " +
            std::string(NOT_QUEUED_SQL) + "\nORDER BY COALESCE(m.date, 0) ASC",
        "SELECT COALESCE(m.date, 0), m.id, m.thread_id FROM messages m\nWHERE m.mailbox_id = ?1 AND " +
            std::string(NOT_QUEUED_SQL) + "\nORDER BY COALESCE(m.date, 0) DESC"};
    return kWalk[newest_first ? 1 : 0];
}

// Folder ids are bound first and thread ids after them, as query_threads() does. The thread id is
// selected last, as column 10, behind the ten columns that map_message_item_row() reads. Rows come
// oldest first whatever the list's direction, because summarize_thread() takes the last one as the
// newest.
std::string conversation_messages_sql(size_t folders, size_t threads) {
    // The unary plus keeps the order the same and the planner off the folder's time index: with
    // few rows per folder in its statistics it would walk that whole folder, row by row, to
    // spare the sort of one page's messages, instead of finding them through their threads.
    return "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) + ", m.thread_id\n" +
           "FROM messages m\n" + "WHERE m.mailbox_id IN (" + sql_placeholders(folders) + ") AND " +
           std::string(NOT_QUEUED_SQL) + " AND m.thread_id IN (" + sql_placeholders(threads) + ")\n" +
           "ORDER BY +COALESCE(m.date, 0), m.id";
}

namespace {

nlohmann::ordered_json opt_json(const std::optional<int64_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

std::string_view direction(bool newest_first) { return newest_first ? "DESC" : "ASC"; }

// `index` is the last parameter bound and is carried on by reference, so a second call continues
// where the first stopped. Starting from 0, the first id goes to parameter 1.
Status bind_ids(Stmt& st, int& index, const std::vector<int64_t>& ids) {
    for (int64_t id : ids) LUNARO_TRY(st.bind(++index, id));
    return {};
}

// Walks the shown messages of some folders in order of time (a missing date as 0), from the index
// alone (its folder, deletion flag and time lead; the thread and the plain date are in it, the id
// always), one walk per folder merged. `visit` gets each message's time, id and thread and answers
// whether to go on. Equal times come in no particular order of id.
template <typename Visit>
Status walk_by_time(Db& db, const std::vector<int64_t>& mailbox_ids, bool newest_first, Visit&& visit) {
    std::vector<int64_t> folders = mailbox_ids;
    std::sort(folders.begin(), folders.end());
    // A folder named twice would otherwise be walked twice and its messages met twice. `unique`
    // drops only neighbours, hence the sort before it.
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    std::vector<Stmt> walks;
    walks.reserve(folders.size());
    // (time, walk) of each walk's current message, the next in order on top.
    using Head = std::pair<int64_t, size_t>;
    // The queue keeps its largest element on top, so newest first needs the plain "less than" and
    // oldest first the reverse. Equal times fall back on the walk's number.
    auto later = [newest_first](const Head& a, const Head& b) { return newest_first ? a < b : a > b; };
    std::priority_queue<Head, std::vector<Head>, decltype(later)> heads(later);
    for (int64_t folder : folders) {
        auto st = LUNARO_TRY(Stmt::prepare(db, time_walk_sql(newest_first)));
        LUNARO_TRY(st.bind(1, folder));
        if (LUNARO_TRY(st.step())) {
            // The size before the push is the index this walk is about to get. A folder with
            // nothing to show gets neither a walk nor a head.
            heads.emplace(LUNARO_TRY(st.get_i64(0)), walks.size());
            walks.push_back(std::move(st));
        }
    }
    // Each walk stands on the row whose time is in `heads`, so id and thread are read before it is
    // stepped. Newest first, with one folder at 50 and 20 and another at 40, the heads are 50 and
    // 40; after 50 is visited its walk brings 20, and the order becomes 50, 40, 20.
    while (!heads.empty()) {
        const auto [time, walk] = heads.top();
        Stmt& st = walks[walk];
        const int64_t id = LUNARO_TRY(st.get_i64(1));
        const int64_t thread_id = LUNARO_TRY(st.get_i64(2));
        if (!visit(time, id, thread_id)) break;
        heads.pop();
        if (LUNARO_TRY(st.step())) heads.emplace(LUNARO_TRY(st.get_i64(0)), walk);
    }
    return {};
}

// Keeps what a walk by time met, up to a page: once `wanted` keys are met the walk goes on only
// through the time of the last of them, as keys of equal time are ordered by the key itself.
struct Timed {
    int64_t time, key;
};
struct PageCollector {
    // Rows needed from the start of the list through the end of the page, that is offset plus
    // limit.
    int64_t wanted;
    // When false, last_time is never set and the walk runs to its end.
    bool stop_early;
    std::vector<Timed> met;
    std::optional<int64_t> last_time;

    // The rest of the last time is let in because its ties are not sorted yet. Newest first with
    // two wanted, (time 9, key 1), (7, 3), (7, 8), (5, 2) sets last_time to 7 at key 3, still
    // takes key 8 and stops at 5. Sorted, the page is keys 1 and 8, and key 3 falls outside.
    bool goes_on(int64_t time) const { return !last_time || time == *last_time; }
    void add(int64_t time, int64_t key) {
        met.push_back({time, key});
        if (stop_early && !last_time && static_cast<int64_t>(met.size()) >= wanted) last_time = time;
    }
    std::vector<int64_t> page(const Page& page, bool newest_first) {
        std::sort(met.begin(), met.end(), [newest_first](const Timed& a, const Timed& b) {
            if (a.time != b.time) return newest_first ? a.time > b.time : a.time < b.time;
            return newest_first ? a.key > b.key : a.key < b.key;
        });
        std::vector<int64_t> out;
        // The bound on `wanted` cuts off surplus ties. An offset beyond what was met gives an
        // empty page.
        for (int64_t i = page.offset; i < static_cast<int64_t>(met.size()) && i < wanted; ++i) out.push_back(met[i].key);
        return out;
    }
};

int64_t wanted_rows(const Page& page) {
    // Saturates instead of overflowing for a huge offset. The subtraction is itself in range
    // because clamp_page() makes the limit at least 1.
    return page.offset > INT64_MAX - page.limit ? INT64_MAX : page.offset + page.limit;
}

// The ids of one flat page, in the list's order.
Result<std::vector<int64_t>> message_page(Db& db, const std::vector<int64_t>& mailbox_ids, const Page& page,
                                          bool newest_first) {
    // The walk runs in the list's own direction, so it can stop early either way.
    PageCollector c{wanted_rows(page), true, {}, {}};
    LUNARO_TRY(walk_by_time(db, mailbox_ids, newest_first, [&](int64_t time, int64_t id, int64_t) {
        if (!c.goes_on(time)) return false;
        c.add(time, id);
        return true;
    }));
    return c.page(page, newest_first);
}

// One page of conversations by the time of their newest shown message. Walking newest first, a
// conversation is first met at its newest message, so the walk can stop once the page is full;
// oldest first needs every conversation.
Result<std::vector<int64_t>> conversation_page(Db& db, const std::vector<int64_t>& mailbox_ids, const Page& page,
                                               bool newest_first) {
    PageCollector c{wanted_rows(page), newest_first, {}, {}};
    std::unordered_set<int64_t> known;
    // Newest first even for an oldest-first list. A conversation with messages at 3 and 9 must
    // count as 9, and a walk from the oldest would meet it at 3.
    LUNARO_TRY(walk_by_time(db, mailbox_ids, true, [&](int64_t time, int64_t, int64_t thread_id) {
        if (!c.goes_on(time)) return false;
        // Only the first meeting of a conversation is recorded; its older messages are passed over
        // and do not fill the page.
        if (known.insert(thread_id).second) c.add(time, thread_id);
        return true;
    }));
    return c.page(page, newest_first);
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

// Out-of-range values are moved to the nearest allowed one rather than refused: limit 0 becomes 1,
// offset -5 becomes 0.
Page clamp_page(int64_t limit, int64_t offset) {
    Page p;
    p.limit = limit < 1 ? 1 : (limit > MAX_LIST_PAGE ? MAX_LIST_PAGE : limit);
    p.offset = offset < 0 ? 0 : offset;
    return p;
}

// Positions follow MESSAGE_SUMMARY_COLUMNS. The snippet is not a column here but handed in by the
// caller; list_messages() passes none.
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

// Reads columns 0 to 8 from MESSAGE_ITEM_COLUMNS and the preview as 9. Columns after these are
// left to the caller.
Result<MessageItem> map_message_item_row(const Stmt& st) {
    MessageItem m;
    m.id = LUNARO_TRY(st.get_i64(0));
    m.mailbox_id = LUNARO_TRY(st.get_i64(1));
    m.subject = LUNARO_TRY(st.get_text(2));
    std::string name = LUNARO_TRY(st.get_text(3));
    m.sender_addr = LUNARO_TRY(st.get_text(4));
    // Falls back to the address when there is no name, which is why the address is read first.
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

// Steps the statement once per call, so an empty optional means the rows have run out and an error
// means the step or the read failed.
Result<std::optional<int64_t>> next_i64_row(Stmt& st) {
    if (!LUNARO_TRY(st.step())) return std::optional<int64_t>();
    return std::optional<int64_t>(LUNARO_TRY(st.get_i64(0)));
}

// Expects the messages oldest first, so that the last one gives subject and time. An empty list
// leaves both at their defaults.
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
            // The search through the list keeps participants in order of first appearance. It
            // compares the displayed sender, so one address used under two names appears twice.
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
    // The page decides the order, since the map is sorted by thread id. A thread without messages
    // in `groups` is left out, and each group is moved out and erased, so the caller's map is used
    // up.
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
    auto db = read_connection(state);
    // Sorts on the plain date, so a missing one counts as NULL, which SQLite puts last in
    // descending order. The other lists count it as 0.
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
    auto db = read_connection(state);
    if (mailbox_ids.empty()) return std::vector<MessageItem>();
    auto snapshot = LUNARO_TRY(Transaction::begin(*db));  // the page and its rows from one state
    // These ids are already in list order, but they serve below only as a set for the IN
    // condition.
    const std::vector<int64_t> ids = LUNARO_TRY(message_page(*db, mailbox_ids, page, newest_first));
    if (ids.empty()) return std::vector<MessageItem>();
    // Only the page's rows are read, by id, in the list's order.
    const std::string dir(direction(newest_first));
    // IN keeps no order, so the sort is stated again. It has to match PageCollector::page(), with
    // a missing date as 0 and ties by id in the same direction, or rows would be arranged
    // differently from the way the page was cut.
    const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) + "\n" +
                            "FROM messages m\n" + "WHERE m.id IN (" + sql_placeholders(ids.size()) + ")\n" +
                            "ORDER BY COALESCE(m.date, 0) " + dir + ", m.id " + dir;
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    int index = 0;
    LUNARO_TRY(bind_ids(st, index, ids));
    return collect_message_items(st);
}

Result<std::vector<ThreadSummary>> query_threads(AppState& state, const std::vector<int64_t>& mailbox_ids,
                                                 int64_t limit, int64_t offset, bool newest_first) {
    const Page page = clamp_page(limit, offset);
    auto db = read_connection(state);
    if (mailbox_ids.empty()) return std::vector<ThreadSummary>();
    auto snapshot = LUNARO_TRY(Transaction::begin(*db));  // the page and its messages from one state

    std::vector<int64_t> threads = LUNARO_TRY(conversation_page(*db, mailbox_ids, page, newest_first));
    if (threads.empty()) return std::vector<ThreadSummary>();

    std::map<int64_t, std::vector<MessageItem>> groups;
    {
        auto st = LUNARO_TRY(Stmt::prepare(*db, conversation_messages_sql(mailbox_ids.size(), threads.size())));
        int index = 0;
        LUNARO_TRY(bind_ids(st, index, mailbox_ids));
        LUNARO_TRY(bind_ids(st, index, threads));
        while (LUNARO_TRY(st.step())) {
            MessageItem item = LUNARO_TRY(map_message_item_row(st));
            int64_t thread_id = LUNARO_TRY(st.get_i64(10));
            // Rows arrive by time across the threads, so each group stays oldest first without a
            // sort of its own.
            groups[thread_id].push_back(std::move(item));
        }
    }
    return build_thread_summaries(threads, groups);
}

// Takes the conversation's messages from whichever folders hold them, whereas query_threads()
// keeps to the folders it is given. They come oldest first and without paging.
Result<std::vector<MessageItem>> thread_messages(AppState& state, int64_t thread_id) {
    auto db = read_connection(state);
    const std::string sql = "SELECT " + std::string(MESSAGE_ITEM_COLUMNS) + ", " + std::string(PREVIEW_SQL) + "\n" +
                            "FROM messages m\n" + "WHERE m.thread_id = ?1 AND " + std::string(NOT_QUEUED_SQL) +
                            "\n" + "ORDER BY COALESCE(m.date, 0), m.id";
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    LUNARO_TRY(st.bind(1, thread_id));
    return collect_message_items(st);
}

}  // namespace lunaro
