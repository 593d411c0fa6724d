#include "reading/search.h"

#include "core/store/shared_sql.h"

#include <algorithm>
#include <climits>
#include <thread>
#include <unordered_map>

#include "core/commit_watch.h"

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

namespace {

// A match and its relevance; ties go to the lower rowid, as the index's own ordering by rank gives
// them.
struct Hit {
    double rank;
    int64_t id;
};

bool worse(const Hit& a, const Hit& b) { return a.rank > b.rank || (a.rank == b.rank && a.id > b.id); }

int64_t clamp_hits(int64_t limit) { return limit < 1 ? 1 : (limit > MAX_SEARCH_HITS ? MAX_SEARCH_HITS : limit); }

// The best `limit` hits of the rowids from `lowest` through `highest` that the accounts show, best
// first. bm25 takes its collection statistics (rows, average length, rows per phrase) from the
// whole index whatever the rowid range, so a hit ranks the same in every range it is scored in.
Result<std::vector<Hit>> best_visible_hits(Db& db, const std::string& match, const std::vector<int64_t>& account_ids,
                                           int64_t lowest, int64_t highest, int64_t limit) {
    // The relevance of every match, computed once.
    std::vector<Hit> hits;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT rowid, bm25(messages_fts) FROM messages_fts WHERE messages_fts MATCH ?"
                                               " AND rowid BETWEEN ? AND ?"));
        LUNARO_TRY(st.bind_all(match, lowest, highest));
        while (LUNARO_TRY(st.step())) hits.push_back({LUNARO_TRY(st.get_f64(1)), LUNARO_TRY(st.get_i64(0))});
    }
    std::vector<Hit> chosen;
    if (hits.empty()) return chosen;

    // Best first off a heap, each checked against the accounts and the hidden messages, until the
    // limit is reached: only the hits answered (and those passed over) are ordered.
    std::make_heap(hits.begin(), hits.end(), worse);
    auto visible = LUNARO_TRY(Stmt::prepare(db, "SELECT 1 FROM messages m WHERE m.id = ? AND m.account_id IN (" +
                                                    sql_placeholders(account_ids.size()) + ") AND " +
                                                    std::string(NOT_QUEUED_SQL)));
    for (auto end = hits.end(); end != hits.begin() && static_cast<int64_t>(chosen.size()) < limit; --end) {
        std::pop_heap(hits.begin(), end, worse);
        const Hit hit = *(end - 1);
        int index = 0;
        LUNARO_TRY(visible.bind(++index, hit.id));
        for (int64_t account : account_ids) LUNARO_TRY(visible.bind(++index, account));
        if (LUNARO_TRY(visible.step())) chosen.push_back(hit);
        LUNARO_TRY(visible.reset());
    }
    return chosen;
}

// The rows and excerpts of the chosen hits alone, in their order.
Result<std::vector<MessageSummary>> hit_rows(Db& db, const std::string& match, const std::vector<int64_t>& chosen) {
    if (chosen.empty()) return std::vector<MessageSummary>();
    // One pass over the matches within the chosen rowid range (the unary plus keeps the id list
    // out of the index lookup, which would run the match again for every id).
    const auto [lowest, highest] = std::minmax_element(chosen.begin(), chosen.end());
    const std::string sql = "SELECT m.id, m.uid, m.mailbox_id, m.subject, m.sender_name, m.sender_addr,\n"
                            "m.date, m.seen, m.has_attachments,\n"
                            "snippet(messages_fts, 3, '<mark>', '</mark>', '\xE2\x80\xA6', 14)\n"
                            "FROM messages_fts\n"
                            "CROSS JOIN messages m ON m.id = messages_fts.rowid\n"
                            "WHERE messages_fts MATCH ? AND messages_fts.rowid BETWEEN ? AND ?\n"
                            "AND +messages_fts.rowid IN (" +
                            sql_placeholders(chosen.size()) + ")";
    auto st = LUNARO_TRY(Stmt::prepare(db, sql));
    int index = 0;
    LUNARO_TRY(st.bind(++index, match));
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

std::vector<int64_t> ids_of(const std::vector<Hit>& hits) {
    std::vector<int64_t> ids;
    ids.reserve(hits.size());
    for (const Hit& h : hits) ids.push_back(h.id);
    return ids;
}

// The whole search on one connection.
Result<std::vector<MessageSummary>> search_on(Db& db, const std::string& match, const std::vector<int64_t>& account_ids,
                                              int64_t limit) {
    const auto hits = LUNARO_TRY(best_visible_hits(db, match, account_ids, INT64_MIN, INT64_MAX, limit));
    return hit_rows(db, match, ids_of(hits));
}

// Read transactions on every connection that see one state of the store, or none when commits
// kept falling between their starts.
Result<std::optional<std::vector<Transaction>>> begin_aligned(std::vector<ReadPool::Lease>& leases) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        const auto mark = commit_mark();
        if (!mark) {
            std::this_thread::yield();
            continue;
        }
        std::vector<Transaction> txns;
        for (auto& lease : leases) {
            txns.push_back(LUNARO_TRY(Transaction::begin(*lease)));
            // A deferred transaction takes its snapshot at its first read.
            auto st = LUNARO_TRY(Stmt::prepare(*lease, "SELECT 1 FROM messages LIMIT 1"));
            LUNARO_TRY(st.step());
        }
        if (no_commit_since(*mark)) return std::optional<std::vector<Transaction>>(std::move(txns));
    }
    return std::optional<std::vector<Transaction>>();
}

}  // namespace

int default_search_parts() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp<unsigned>(cores == 0 ? 1 : cores, 1, MAX_SEARCH_PARTS));
}

Result<SplitSearch> search_messages_split(AppState& state, const std::vector<int64_t>& account_ids, std::string_view query,
                                          int64_t limit, int parts) {
    const int64_t clamped = clamp_hits(limit);
    if (account_ids.empty()) return SplitSearch{};
    const auto match = build_fts_query(query);
    if (!match) return SplitSearch{};

    std::vector<ReadPool::Lease> leases;
    if (state.read_pool && parts > 1) {
        // One connection waited for, the others only if free: a search never holds some while
        // waiting for more, which two searches at once could do for ever.
        if (auto first = state.read_pool->acquire()) {
            leases.push_back(std::move(*first));
            while (static_cast<int>(leases.size()) < parts) {
                auto more = state.read_pool->try_acquire();
                if (!more || !*more) break;
                leases.push_back(std::move(**more));
            }
        }
    }
    std::optional<std::vector<Transaction>> txns;
    if (leases.size() > 1) txns = LUNARO_TRY(begin_aligned(leases));
    if (!txns) {
        leases.clear();
        auto db = read_connection(state);
        // The hits and their rows from one state of the store, though a writer commits between.
        auto snapshot = LUNARO_TRY(Transaction::begin(*db));
        return SplitSearch{LUNARO_TRY(search_on(*db, *match, account_ids, clamped)), 1};
    }

    int64_t lowest = 0, highest = 0;
    {
        // Each end by itself, as SQLite reads a lone MIN or MAX off the end of the table but scans
        // every row for both in one.
        auto st = LUNARO_TRY(Stmt::prepare(*leases[0], "SELECT COALESCE((SELECT MIN(rowid) FROM messages), 0),"
                                                       " COALESCE((SELECT MAX(rowid) FROM messages), 0)"));
        if (LUNARO_TRY(st.step())) {
            lowest = LUNARO_TRY(st.get_i64(0));
            highest = LUNARO_TRY(st.get_i64(1));
        }
    }
    // Equal spans of rowids; the outer ends open, so that no row lies outside every part.
    const size_t n = leases.size();
    std::vector<std::pair<int64_t, int64_t>> ranges(n);
    const __int128 span = static_cast<__int128>(highest) - lowest + 1;
    for (size_t i = 0; i < n; ++i) {
        ranges[i].first = i == 0 ? INT64_MIN : static_cast<int64_t>(lowest + span * static_cast<__int128>(i) / n);
        ranges[i].second = i + 1 == n ? INT64_MAX : static_cast<int64_t>(lowest + span * static_cast<__int128>(i + 1) / n - 1);
    }

    std::vector<std::optional<Result<std::vector<Hit>>>> found(n);
    auto score = [&](size_t i) {
        try {
            found[i].emplace(best_visible_hits(*leases[i], *match, account_ids, ranges[i].first, ranges[i].second, clamped));
        } catch (...) {
            found[i].emplace(Error::message("søgningen fejlede"));
        }
    };
    std::vector<std::thread> threads;
    std::vector<size_t> inline_parts = {0};
    for (size_t i = 1; i < n; ++i) {
        try {
            threads.emplace_back(score, i);
        } catch (...) {
            inline_parts.push_back(i);  // no thread to be had: scored here after the first
        }
    }
    for (size_t i : inline_parts) score(i);
    for (auto& t : threads) t.join();

    // Every hit of the answer is among the best `clamped` of its own part.
    std::vector<Hit> merged;
    for (auto& part : found) {
        if (!part->ok()) return std::move(*part).error();
        merged.insert(merged.end(), (*part)->begin(), (*part)->end());
    }
    std::sort(merged.begin(), merged.end(), [](const Hit& a, const Hit& b) { return worse(b, a); });
    if (static_cast<int64_t>(merged.size()) > clamped) merged.resize(static_cast<size_t>(clamped));
    return SplitSearch{LUNARO_TRY(hit_rows(*leases[0], *match, ids_of(merged))), static_cast<int>(n)};
}

Result<std::vector<MessageSummary>> search_messages(AppState& state, const std::vector<int64_t>& account_ids,
                                                    std::string_view query, int64_t limit) {
    auto found = LUNARO_TRY(search_messages_split(state, account_ids, query, limit, default_search_parts()));
    return std::move(found.hits);
}

}  // namespace lunaro
