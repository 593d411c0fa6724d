#include "reading/search.h"

#include "core/store/shared_sql.h"

#include <algorithm>
#include <unordered_map>

namespace lunaro {

namespace {

// The characters with the Unicode White_Space property; NUL separates too, so that it can never
// reach the index's query parser.
bool separates_terms(char32_t c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// The scalar value at `pos` and its length; an invalid byte stands for itself (length 1), so
// that malformed input is kept, never mistaken for a separator.
char32_t decode_at(std::string_view s, size_t pos, size_t& len) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    len = 1;
    if (b0 < 0x80) return b0;
    size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || pos + n > s.size()) return 0xFFFFFFFF;
    char32_t c = b0 & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0xFFFFFFFF;
        c = (c << 6) | (b & 0x3F);
    }
    len = n;
    return c;
}

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string current;
    auto finish = [&] {
        if (!current.empty()) terms.push_back(std::move(current));
        current.clear();
    };
    for (size_t pos = 0; pos < query.size();) {
        size_t len = 1;
        const char32_t c = decode_at(query, pos, len);
        if (separates_terms(c)) {
            finish();
        } else if (c != U'"') {
            current.append(query.substr(pos, len));
        }
        pos += len;
    }
    finish();
    return terms;
}

std::optional<std::string> build_fts_query(std::string_view query) {
    const auto terms = search_terms(query);
    if (terms.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ' ';
        out += '"';
        out += terms[i];
        out += '"';
    }
    out += '*';
    return out;
}

Result<std::vector<MessageSummary>> search_messages(AppState& state, const std::vector<int64_t>& account_ids,
                                                    std::string_view query, int64_t limit) {
    const int64_t clamped = limit < 1 ? 1 : (limit > MAX_SEARCH_HITS ? MAX_SEARCH_HITS : limit);
    auto db = state.db.lock();
    if (account_ids.empty()) return std::vector<MessageSummary>();
    const auto match = build_fts_query(query);
    if (!match) return std::vector<MessageSummary>();

    // The relevance of every match, computed once; ties go to the lower rowid, as the index's own
    // ordering by rank gives them.
    struct Hit {
        double rank;
        int64_t id;
    };
    std::vector<Hit> hits;
    {
        auto st = LUNARO_TRY(Stmt::prepare(*db, "SELECT rowid, bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?"));
        LUNARO_TRY(st.bind(1, *match));
        while (LUNARO_TRY(st.step())) hits.push_back({LUNARO_TRY(st.get_f64(1)), LUNARO_TRY(st.get_i64(0))});
    }
    if (hits.empty()) return std::vector<MessageSummary>();

    // Best first off a heap, each checked against the accounts and the hidden messages, until the
    // limit is reached: only the hits answered (and those passed over) are ordered.
    const auto worse = [](const Hit& a, const Hit& b) { return a.rank > b.rank || (a.rank == b.rank && a.id > b.id); };
    std::make_heap(hits.begin(), hits.end(), worse);
    auto visible = LUNARO_TRY(Stmt::prepare(*db, "SELECT 1 FROM messages m WHERE m.id = ? AND m.account_id IN (" +
                                                     sql_placeholders(account_ids.size()) + ") AND " +
                                                     std::string(NOT_QUEUED_SQL)));
    std::vector<int64_t> chosen;
    for (auto end = hits.end(); end != hits.begin() && static_cast<int64_t>(chosen.size()) < clamped; --end) {
        std::pop_heap(hits.begin(), end, worse);
        const int64_t id = (end - 1)->id;
        int index = 0;
        LUNARO_TRY(visible.bind(++index, id));
        for (int64_t account : account_ids) LUNARO_TRY(visible.bind(++index, account));
        if (LUNARO_TRY(visible.step())) chosen.push_back(id);
        LUNARO_TRY(visible.reset());
    }
    if (chosen.empty()) return std::vector<MessageSummary>();

    // The rows and excerpts of the chosen hits alone, in one pass over the matches within their
    // rowid range (the unary plus keeps the id list out of the index lookup, which would run the
    // match again for every id).
    const auto [lowest, highest] = std::minmax_element(chosen.begin(), chosen.end());
    const std::string sql = "SELECT m.id, m.uid, m.mailbox_id, m.subject, m.sender_name, m.sender_addr,\n"
                            "m.date, m.seen, m.has_attachments,\n"
                            "snippet(messages_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 14)\n"
                            "FROM messages_fts\n"
                            "CROSS JOIN messages m ON m.id = messages_fts.rowid\n"
                            "WHERE messages_fts MATCH ? AND messages_fts.rowid BETWEEN ? AND ?\n"
                            "AND +messages_fts.rowid IN (" +
                            sql_placeholders(chosen.size()) + ")";
    auto st = LUNARO_TRY(Stmt::prepare(*db, sql));
    int index = 0;
    LUNARO_TRY(st.bind(++index, *match));
    LUNARO_TRY(st.bind(++index, *lowest));
    LUNARO_TRY(st.bind(++index, *highest));
    for (int64_t id : chosen) LUNARO_TRY(st.bind(++index, id));
    std::unordered_map<int64_t, size_t> place;
    for (size_t i = 0; i < chosen.size(); ++i) place.emplace(chosen[i], i);
    std::vector<std::optional<MessageSummary>> rows(chosen.size());
    while (LUNARO_TRY(st.step())) {
        auto snippet = LUNARO_TRY(st.get_opt_text(9));
        auto row = LUNARO_TRY(map_message_summary_row(st, std::move(snippet)));
        const auto at = place.find(row.id);
        if (at != place.end()) rows[at->second] = std::move(row);
    }
    std::vector<MessageSummary> out;
    out.reserve(rows.size());
    for (auto& row : rows)
        if (row) out.push_back(std::move(*row));
    return out;
}

}  // namespace lunaro
