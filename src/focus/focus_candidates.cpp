/*
 * Selects conversations whose live inbox and sent mails differ from the version last stored, loads
 * their text and builds the request JSON. collect_focus_threads reads the candidate query to its
 * end, then runs the source query once per candidate, and fit_thread_budget cuts the mails and
 * puts them oldest first. Texts are repaired to valid UTF-8 as they are read, which the character
 * counting and cutting depend on.
 */
#include "focus/focus_candidates.h"

#include <algorithm>
#include <chrono>

#include "base/unicode.h"

namespace lunaro {

namespace {

// One live mail inside the window makes a thread active, but the versions step then counts all its
// live inbox and sent mails, older ones included. A mail with a row in message_ops is left out of
// both. The version compared is count and newest id, so 3 mails with newest id 57 give "3:57", and
// a new mail 60 gives "4:60" and selects the thread again. A thread without a focus_items row has
// a NULL version and also qualifies.
std::string candidate_sql() {
    std::string sql =
        "WITH active AS (\n"
        "SELECT DISTINCT m.account_id, m.thread_id\n"
        "FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id\n"
        "WHERE b.role IN ('inbox', 'sent') AND COALESCE(m.date, 0) >= ?1\n"
        "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)\n"
        "), versions AS (\n"
        "SELECT m.account_id, m.thread_id, COUNT(*) AS message_count,\n"
        "MAX(m.id) AS newest_id, MAX(COALESCE(m.date, 0)) AS newest\n"
        "FROM messages m\n"
        "JOIN mailboxes b ON b.id = m.mailbox_id\n"
        "JOIN active a ON a.account_id = m.account_id AND a.thread_id = m.thread_id\n"
        "WHERE b.role IN ('inbox', 'sent')\n"
        "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)\n"
        "GROUP BY m.account_id, m.thread_id\n"
        ")\n"
        "SELECT v.account_id, v.thread_id, v.message_count, v.newest_id\n"
        "FROM versions v\n"
        "LEFT JOIN focus_items f\n"
        "ON f.account_id = v.account_id AND f.thread_id = v.thread_id\n"
        "WHERE (f.version IS NULL\n"
        "OR f.version <> (CAST(v.message_count AS TEXT) || ':' || CAST(v.newest_id AS TEXT)))\n"
        "AND NOT ";
    // The fragment itself starts with NOT EXISTS, so the NOT before it keeps threads that have at
    // least one ordinary, obligation or sent mail. It refers to the outer alias v, which must keep
    // that name.
    sql += BULK_ONLY_THREAD_SQL;
    sql +=
        "\n"
        "ORDER BY v.newest DESC, v.thread_id DESC\n"
        "LIMIT ?2";
    return sql;
}

// Uses the same role and message_ops conditions as the candidate query, so the mails sent are
// among those the version counts. The newest come first so that the limit drops the oldest.
constexpr std::string_view kSourceSql =
    "SELECT m.id, b.role, m.date, m.subject, m.sender_name, m.sender_addr, m.body\n"
    "FROM messages m\n"
    "JOIN mailboxes b ON b.id = m.mailbox_id\n"
    "WHERE m.account_id = ?1 AND m.thread_id = ?2\n"
    "AND b.role IN ('inbox', 'sent')\n"
    "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id)\n"
    "ORDER BY COALESCE(m.date, 0) DESC, m.id DESC\n"
    "LIMIT ?3";

// The byte length of the first `n` characters of valid UTF-8.
size_t prefix_bytes(std::string_view utf8, size_t n) {
    size_t i = 0;
    while (i < utf8.size() && n > 0) {
        // Steps over a lead byte and then its continuation bytes, so a cut never splits a
        // character. With "aéb" and n = 2 the result is 3 bytes.
        ++i;
        while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

}  // namespace

int64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

size_t count_chars(std::string_view utf8) {
    size_t n = 0;
    // Continuation bytes have the form 10xxxxxx; counting the others counts one per character.
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

Result<FocusCandidate> read_focus_candidate(const Stmt& st) {
    FocusCandidate c;
    c.account_id = LUNARO_TRY(st.get_i64(0));
    c.thread_id = LUNARO_TRY(st.get_i64(1));
    c.message_count = LUNARO_TRY(st.get_i64(2));
    c.newest_id = LUNARO_TRY(st.get_i64(3));
    return c;
}

Result<FocusMessage> read_focus_source_message(const Stmt& st) {
    // Both texts are read up front because the author is whichever of them survives the blank test
    // below.
    std::string name = unicode::repair_utf8(LUNARO_TRY(st.get_text(4)));
    std::string addr = unicode::repair_utf8(LUNARO_TRY(st.get_text(5)));
    FocusMessage m;
    m.id = std::to_string(LUNARO_TRY(st.get_i64(0)));
    m.direction = LUNARO_TRY(st.get_text(1)) == "sent" ? "outgoing" : "incoming";
    m.sent_at = LUNARO_TRY(st.get_opt_i64(2));
    m.subject = unicode::repair_utf8(LUNARO_TRY(st.get_text(3)));
    m.author = unicode::trim_white_space(name).empty() ? std::move(addr) : std::move(name);
    m.body = unicode::repair_utf8(LUNARO_TRY(st.get_text(6)));
    return m;
}

std::vector<FocusMessage> fit_thread_budget(std::vector<FocusMessage> newest_first) {
    std::vector<FocusMessage> kept;
    size_t remaining = THREAD_TEXT_BUDGET;
    for (auto& m : newest_first) {
        // With bodies of 20,000, 3,000 and 5,000 characters, 4,000 and then 1,000 remain, so the
        // third is cut to 1,000 and older mails are dropped. An empty body uses no budget, and
        // subjects are not counted.
        if (remaining == 0) break;
        size_t chars = count_chars(m.body);
        if (chars > remaining) {
            m.body.resize(prefix_bytes(m.body, remaining));
            chars = remaining;
        }
        remaining -= chars;
        kept.push_back(std::move(m));
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

Result<std::vector<FocusThread>> collect_focus_threads(Db& db, int64_t now) {
    // For now = 1,700,000,000 the cutoff is 1,697,408,000. An undated mail counts as 0 in the
    // query, so it does not make a thread active by itself at such a time.
    const int64_t cutoff = (now < 0 ? 0 : now) - FOCUS_WINDOW_SECS;
    std::vector<FocusCandidate> candidates;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, candidate_sql()));
        LUNARO_TRY(st.bind_all(cutoff, MAX_FOCUS_THREADS));
        while (LUNARO_TRY(st.step())) candidates.push_back(LUNARO_TRY(read_focus_candidate(st)));
    }
    std::vector<FocusThread> threads;
    threads.reserve(candidates.size());
    auto st = LUNARO_TRY(Stmt::prepare(db, kSourceSql));
    for (const auto& c : candidates) {
        FocusThread t;
        t.id = std::to_string(c.account_id) + ":" + std::to_string(c.thread_id);
        t.account_id = c.account_id;
        t.thread_id = c.thread_id;
        // Must be the same text as the SQL comparison builds, or unchanged threads would be
        // selected again.
        t.version = std::to_string(c.message_count) + ":" + std::to_string(c.newest_id);
        // The statement is prepared once and reused; SQLite requires a reset after stepping before
        // new values are bound.
        LUNARO_TRY(st.reset());
        LUNARO_TRY(st.bind_all(c.account_id, c.thread_id, MAX_SOURCE_MAILS));
        std::vector<FocusMessage> mails;
        while (LUNARO_TRY(st.step())) mails.push_back(LUNARO_TRY(read_focus_source_message(st)));
        t.messages = fit_thread_budget(std::move(mails));
        threads.push_back(std::move(t));
    }
    return threads;
}

nlohmann::ordered_json to_json(const FocusMessage& m) {
    nlohmann::ordered_json j;
    j["id"] = m.id;
    j["direction"] = m.direction;
    j["sent_at"] = m.sent_at ? nlohmann::ordered_json(*m.sent_at) : nlohmann::ordered_json(nullptr);
    j["subject"] = m.subject;
    j["author"] = m.author;
    j["body"] = m.body;
    return j;
}

nlohmann::ordered_json to_json(const FocusThread& t) {
    nlohmann::ordered_json j;
    j["id"] = t.id;
    j["account_id"] = t.account_id;
    j["thread_id"] = t.thread_id;
    j["version"] = t.version;
    auto msgs = nlohmann::ordered_json::array();
    for (const auto& m : t.messages) msgs.push_back(to_json(m));
    j["messages"] = std::move(msgs);
    return j;
}

std::string classify_request_body(const std::vector<FocusThread>& batch) {
    nlohmann::ordered_json j;
    j["schema_version"] = 1;
    j["locale"] = "da-DK";
    auto threads = nlohmann::ordered_json::array();
    for (const auto& t : batch) threads.push_back(to_json(t));
    j["threads"] = std::move(threads);
    // The replace handler writes U+FFFD for invalid UTF-8, where the default handler would throw.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace lunaro
