/*
 * Gives each message a thread number by looking up its reference ids and, for mail without
 * references, its normalised subject. plan_new_thread only reads and collects the threads the
 * message touches; link_new_thread then merges them and records the ids. assign_thread runs both
 * around the updates of a row already stored, and backfill_threads repeats that for rows whose
 * thread is still 0. The number is the smallest thread found, or the message's own row id when
 * there is none. Prepared statements are shared through the slots of ThreadingStatements.
 */
#include "sync/threading.h"

#include "base/unicode.h"

#include <glib.h>

#include <algorithm>
#include <array>

namespace lunaro {
namespace {

// Decodes the code point at s[i] and advances i; a byte that starts no valid sequence counts as
// one character of its own (it is never white space).
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. For C3 A6,
    // C3 >> 5 is 6, so the length is 2; 3 shifted left by 6, joined with 26 hex, gives E6 hex, the
    // letter æ.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off by the end of the text is refused here too, which keeps the loop below
    // from reading past it.
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        // Advances past the lead byte only, so the byte that broke the sequence is decoded on its
        // own: in C3 20 the space still separates words.
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

using unicode::is_white_space;

std::string_view trim(std::string_view s) { return unicode::trim_white_space(s); }

// `start` is npos between words and otherwise the offset where the current word began. The results
// are views into `s`, so its text must outlive them.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0, start = std::string_view::npos;
    while (i < s.size()) {
        size_t at = i;
        char32_t c = next_code_point(s, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(s.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(s.substr(start));
    return words;
}

// Compares exactly, so the caller must pass the prefix trimmed and in lower case.
bool is_reply_prefix(std::string_view p) {
    static constexpr std::array<std::string_view, 8> kPrefixes = {"re", "sv", "vs", "fw", "ang", "fwd", "svar", "vedr"};
    return std::find(kPrefixes.begin(), kPrefixes.end(), p) != kPrefixes.end();
}

void add_id(std::vector<std::string>& ids, std::string_view raw) {
    std::string id = normalize_message_id(raw);
    if (id.empty()) return;
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
    ids.push_back(std::move(id));
}

void add_thread(std::vector<int64_t>& found, int64_t t) {
    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
}

}  // namespace

std::string normalize_message_id(std::string_view raw) {
    std::string_view s = trim(raw);
    while (!s.empty() && s.front() == '<') s.remove_prefix(1);
    while (!s.empty() && s.back() == '>') s.remove_suffix(1);
    return std::string(trim(s));
}

std::vector<std::string> thread_reference_ids(std::string_view message_id, std::string_view in_reply_to,
                                              std::string_view refs) {
    std::vector<std::string> ids;
    add_id(ids, message_id);
    for (auto w : split_white_space(in_reply_to)) add_id(ids, w);
    auto ref_words = split_white_space(refs);
    // The newest references stand last, so the front is dropped: of 70 words, 6 to 69 are kept.
    // The comparison prevents the unsigned subtraction from wrapping on shorter lists. The limit
    // counts words before repeats are removed.
    size_t first = ref_words.size() > kMaxReferenceIds ? ref_words.size() - kMaxReferenceIds : 0;
    for (size_t i = first; i < ref_words.size(); ++i) add_id(ids, ref_words[i]);
    return ids;
}

// Peels one prefix per round until the text before the first colon is no reply prefix. "Re: SV[2]:
// Plan  B" loses "Re", then "SV[2]", and gives the key "plan b" with is_reply set; "Budget: 2024"
// keeps its colon and is no reply.
SubjectKey subject_key(std::string_view subject) {
    SubjectKey out;
    std::string_view s = trim(subject);
    for (;;) {
        size_t colon = s.find(':');
        if (colon == std::string_view::npos) break;
        std::string_view prefix = trim(s.substr(0, colon));
        // Removes reply counters from the end, so "sv[2]" and "re (3)" match their bare forms. A
        // prefix of digits alone becomes empty, matches nothing and stays in the subject.
        while (!prefix.empty()) {
            char c = prefix.back();
            if ((c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '[' || c == ']')
                prefix.remove_suffix(1);
            else
                break;
        }
        if (!is_reply_prefix(unicode::to_lower(prefix))) break;
        s = trim(s.substr(colon + 1));
        out.is_reply = true;
    }
    std::string joined;
    for (auto w : split_white_space(s)) {
        if (!joined.empty()) joined += ' ';
        joined.append(w);
    }
    out.key = unicode::to_lower(joined);
    return out;
}

namespace {

// Each value indexes stmts_ in ThreadingStatements, which has room for exactly these seven;
// another slot needs a larger array.
enum Slot { kSubjectKey, kLinkLookup, kSubjectThreads, kMergeLinks, kMergeMessages, kLinkUpsert, kSetThread };

// No DISTINCT (repeats are dropped by the caller): with it, and before ANALYZE has run, SQLite walks
// the thread index over every message of the account to save a sort, once per stored message.
constexpr std::string_view kSubjectThreadsSql =
    "SELECT thread_id FROM messages WHERE account_id = ?1 AND subject_key = ?2 AND id != ?3 "
    "AND thread_id != 0 AND (?4 = 1 OR subject_is_reply = 1)";

Result<std::vector<int64_t>> run_subject_threads(Stmt& st, int64_t account_id, int64_t id, std::string_view key,
                                                 bool is_reply) {
    LUNARO_TRY(st.bind_all(account_id, key, id, static_cast<int64_t>(is_reply ? 1 : 0)));
    std::vector<int64_t> threads;
    while (LUNARO_TRY(st.step())) add_thread(threads, LUNARO_TRY(st.get_i64(0)));
    // Ends the read now, as the kept statement outlives this call and the caller goes on to update
    // the same table.
    LUNARO_TRY(st.reset());
    return threads;
}

}  // namespace

// After the first call for a slot `sql` is ignored, so a slot must stand for one SQL text only.
// The reset matters because SQLite refuses new bindings on a statement still being stepped.
Result<Stmt*> ThreadingStatements::get(int slot, std::string_view sql) {
    Stmt& st = stmts_[slot];
    if (!st.handle()) st = LUNARO_TRY(Stmt::prepare(db_, sql));
    else LUNARO_TRY(st.reset());
    return &st;
}

Result<std::vector<int64_t>> subject_threads(Db& db, int64_t account_id, int64_t id, std::string_view key,
                                             bool is_reply) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kSubjectThreadsSql));
    return run_subject_threads(st, account_id, id, key, is_reply);
}

Result<int64_t> assign_thread(Db& db, int64_t account_id, int64_t id, std::string_view subject,
                              std::string_view message_id, std::string_view in_reply_to, std::string_view refs) {
    ThreadingStatements statements(db);
    return assign_thread(statements, account_id, id, subject, message_id, in_reply_to, refs);
}

Result<int64_t> assign_thread(ThreadingStatements& s, int64_t account_id, int64_t id, std::string_view subject,
                              std::string_view message_id, std::string_view in_reply_to, std::string_view refs) {
    // The row's own subject key plays no part in the lookups (they leave the row out).
    const ThreadPlan plan = LUNARO_TRY(plan_new_thread(s, account_id, id, subject, message_id, in_reply_to, refs));
    {
        // Mail with a reference stores an empty key here, which keeps later mail without
        // references from joining it by subject.
        Stmt* st = LUNARO_TRY(s.get(kSubjectKey, "UPDATE messages SET subject_key = ?2, subject_is_reply = ?3 WHERE id = ?1"));
        LUNARO_TRY(st->bind_all(id, plan.key.key, static_cast<int64_t>(plan.key.is_reply ? 1 : 0)));
        LUNARO_TRY(st->run());
    }
    const int64_t target = plan.target(id);
    LUNARO_TRY(link_new_thread(s, account_id, plan, target));
    // The merge moves only rows already in one of the found threads, so this row, which may still
    // have thread 0, is set separately.
    Stmt* st = LUNARO_TRY(s.get(kSetThread, "UPDATE messages SET thread_id = ?2 WHERE id = ?1"));
    LUNARO_TRY(st->bind_all(id, target));
    LUNARO_TRY(st->run());
    return target;
}

int64_t ThreadPlan::target(int64_t id) const {
    // With 12 and 7 found, row 40 joins 7; with none found it starts thread 40. Taking the
    // smallest makes the result independent of the order of the lookups.
    return found.empty() ? id : *std::min_element(found.begin(), found.end());
}

Result<ThreadPlan> plan_new_thread(ThreadingStatements& s, int64_t account_id, int64_t id, std::string_view subject,
                                   std::string_view message_id, std::string_view in_reply_to, std::string_view refs) {
    ThreadPlan plan;
    plan.ids = thread_reference_ids(message_id, in_reply_to, refs);
    // The message's own id does not count as a reference, so a message can be looked up by that id
    // and by subject as well.
    if (trim(in_reply_to).empty() && trim(refs).empty()) plan.key = subject_key(subject);
    if (!plan.ids.empty()) {
        Stmt* st = LUNARO_TRY(s.get(kLinkLookup, "SELECT thread_id FROM thread_links WHERE account_id = ?1 AND msgid = ?2"));
        for (const auto& msgid : plan.ids) {
            LUNARO_TRY(st->reset());
            LUNARO_TRY(st->bind_all(account_id, msgid));
            // The message's own id can already be linked. If reply 7 came first and named a@b,
            // that id points to thread 7, and a@b itself, stored later as row 9, joins it. One
            // step is enough, since the upsert in link_new_thread keeps one row per account and
            // id.
            if (LUNARO_TRY(st->step())) add_thread(plan.found, LUNARO_TRY(st->get_i64(0)));
        }
        LUNARO_TRY(st->reset());
    }
    // A blank subject, or a bare "Re:", has an empty key and is not looked up; otherwise such mail
    // would gather in one thread.
    if (!plan.key.key.empty()) {
        Stmt* st = LUNARO_TRY(s.get(kSubjectThreads, kSubjectThreadsSql));
        for (int64_t t : LUNARO_TRY(run_subject_threads(*st, account_id, id, plan.key.key, plan.key.is_reply)))
            add_thread(plan.found, t);
    }
    return plan;
}

Status link_new_thread(ThreadingStatements& s, int64_t account_id, const ThreadPlan& plan, int64_t target) {
    // A single found thread is already the target, so only two or more need moving. With 12 and 7
    // found, everything in 12 moves to 7. Links move along with messages, or a later lookup would
    // return a number that no message has any more.
    if (plan.found.size() > 1) {
        Stmt* links = LUNARO_TRY(s.get(kMergeLinks, "UPDATE thread_links SET thread_id = ?3 WHERE account_id = ?1 AND thread_id = ?2"));
        Stmt* msgs = LUNARO_TRY(s.get(kMergeMessages, "UPDATE messages SET thread_id = ?3 WHERE account_id = ?1 AND thread_id = ?2"));
        for (int64_t t : plan.found) {
            if (t == target) continue;
            LUNARO_TRY(links->reset());
            LUNARO_TRY(links->bind_all(account_id, t, target));
            LUNARO_TRY(links->run());
            LUNARO_TRY(msgs->reset());
            LUNARO_TRY(msgs->bind_all(account_id, t, target));
            LUNARO_TRY(msgs->run());
        }
    }
    if (!plan.ids.empty()) {
        // Ids seen for the first time are recorded as well, including those of messages not stored
        // yet, which is how a late parent finds its replies.
        Stmt* st = LUNARO_TRY(s.get(kLinkUpsert,
            "INSERT INTO thread_links (account_id, msgid, thread_id) VALUES (?1, ?2, ?3) "
            "ON CONFLICT(account_id, msgid) DO UPDATE SET thread_id = excluded.thread_id"));
        for (const auto& msgid : plan.ids) {
            LUNARO_TRY(st->reset());
            LUNARO_TRY(st->bind_all(account_id, msgid, target));
            LUNARO_TRY(st->run());
        }
    }
    return {};
}

Result<int64_t> backfill_threads(Db& db) {
    struct Row {
        int64_t id, account_id;
        std::string subject, message_id, in_reply_to, refs;
    };
    // The rows are read in full before the first update, so the query is not walking messages
    // while their thread_id, its own filter, changes. Mail without a date sorts as 0, ahead of
    // mail with a later one.
    std::vector<Row> rows;
    {
        auto st = LUNARO_TRY(Stmt::prepare(db,
            "SELECT id, account_id, subject, message_id, in_reply_to, refs "
            "FROM messages WHERE thread_id = 0 ORDER BY COALESCE(date, 0), id"));
        while (LUNARO_TRY(st.step())) {
            Row r;
            r.id = LUNARO_TRY(st.get_i64(0));
            r.account_id = LUNARO_TRY(st.get_i64(1));
            r.subject = LUNARO_TRY(st.get_text(2));
            r.message_id = LUNARO_TRY(st.get_text(3));
            r.in_reply_to = LUNARO_TRY(st.get_text(4));
            r.refs = LUNARO_TRY(st.get_text(5));
            rows.push_back(std::move(r));
        }
    }
    if (rows.empty()) return int64_t{0};
    auto tx = LUNARO_TRY(Transaction::begin(db));
    {
        ThreadingStatements statements(db);
        for (const auto& r : rows)
            LUNARO_TRY(assign_thread(statements, r.account_id, r.id, r.subject, r.message_id, r.in_reply_to, r.refs));
    }
    // An error in the loop returns before this point, so no part of the backfill is committed.
    LUNARO_TRY(tx.commit());
    // Without statistics the planner passes over the thread index, and conversation queries on a
    // large mailbox become many times slower; a bulk backfill is when they go stale. A failure
    // here costs only speed, so it does not stop start-up.
    (void)db.exec("PRAGMA optimize;");
    return static_cast<int64_t>(rows.size());
}

}  // namespace lunaro
