/*
 * Turns the service's classify reply into stored focus cards. validate_focus_results matches each
 * result to a thread of the batch, checks its fixed words, its source mails and its deadline
 * quote, and builds clean rows; store_focus_results then writes them in one transaction. A failed
 * check refuses the whole reply, so a batch is stored complete or not at all. The text and date
 * helpers also serve the card list, which cleans stored values again when it reads them.
 */
#include "focus/focus_results.h"

#include <algorithm>
#include <set>

#include "base/unicode.h"

namespace lunaro {

namespace {

// ON CONFLICT needs a unique key over account_id and thread_id. A new analysis replaces the card's
// content and drops the user's override, so a correction lasts only until the thread is analyzed
// again. The numbering follows the order of bind_all in store_focus_results.
constexpr std::string_view kUpsertSql =
    "INSERT INTO focus_items\n"
    "(account_id, thread_id, version, state, priority, confidence, reason,\n"
    "evidence_json, next_action, deadline_at, deadline_quote, model, analyzed_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, strftime('%s','now'))\n"
    "ON CONFLICT(account_id, thread_id) DO UPDATE SET\n"
    "version = excluded.version, state = excluded.state,\n"
    "priority = excluded.priority, confidence = excluded.confidence,\n"
    "reason = excluded.reason, evidence_json = excluded.evidence_json,\n"
    "next_action = excluded.next_action, deadline_at = excluded.deadline_at,\n"
    "deadline_quote = excluded.deadline_quote, model = excluded.model,\n"
    "analyzed_at = excluded.analyzed_at, override_state = NULL";

// Writes the form parse_evidence reads back: ids 12 and 40 become [12,40], none becomes [].
std::string evidence_json(const std::vector<int64_t>& ids) {
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(ids[i]);
    }
    return out + "]";
}

// Reads exactly n ASCII digits, and fails rather than read past the end. On failure value may hold
// a partial number, so callers use it only after true.
bool digits(std::string_view s, size_t at, size_t n, int& value) {
    if (at + n > s.size()) return false;
    value = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

// month must be 1 to 12, as it indexes the table; the caller checks that first. February has 29
// days in 2000 but 28 in 1900.
int days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// "HH:MM" at `at`, within a day.
bool hours_minutes(std::string_view s, size_t at) {
    int h = 0, m = 0;
    return digits(s, at, 2, h) && at + 2 < s.size() && s[at + 2] == ':' && digits(s, at + 3, 2, m) && h <= 23 && m <= 59;
}

}  // namespace

std::string bounded_model_name(std::string_view raw) { return unicode::quoted_outside_text(raw, FOCUS_MODEL_MAX_BYTES); }

std::string focus_card_text(std::string_view raw, size_t max_chars) {
    // Zero must leave here, because max_chars - 1 below would wrap around.
    if (max_chars == 0) return {};
    const std::string valid = unicode::repair_utf8_without_nul(raw);
    std::string out;
    size_t chars = 0;
    size_t cut = 0;  // the length of `out` at max_chars - 1 characters, where a cut text ends
    // Counts characters, not bytes, and refuses the first one over the limit. With a limit of 4,
    // "ab cde" fails at 'd'; the text goes back to the 3 characters at cut, loses its trailing
    // blank and becomes "ab…". "abcd" fits and stays whole.
    auto add = [&](std::string_view bytes) {
        if (++chars > max_chars) return false;
        out.append(bytes);
        if (chars == max_chars - 1) cut = out.size();
        return true;
    };
    bool pending_blank = false;
    for (size_t pos = 0; pos < valid.size();) {
        const size_t start = pos;
        const char32_t c = unicode::next_char(valid, pos);
        if (unicode::is_white_space(c)) {
            // A blank is only noted here and written before the next visible character, so none
            // appears at either end.
            pending_blank = !out.empty();
            continue;
        }
        // Comes after the white space test, so a line break becomes a blank while other control
        // characters vanish without one.
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_invisible_format_char(c)) continue;
        if ((pending_blank && !add(" ")) || !add(std::string_view(valid).substr(start, pos - start))) {
            out.resize(cut);
            if (!out.empty() && out.back() == ' ') out.pop_back();
            return out + "…";
        }
        pending_blank = false;
    }
    return out;
}

bool is_iso_date_time(std::string_view s) {
    int year = 0, month = 0, day = 0;
    // The order matters: the length is known before s[4] and s[7] are read, and the month is in
    // range before days_in_month uses it.
    if (!digits(s, 0, 4, year) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
        return false;
    if (s.size() == 10) return true;
    if (s[10] != 'T' || !hours_minutes(s, 11)) return false;
    // Ten characters of date, the T and five of time end at 16. In "2024-02-29T23:59:59.5+01:00"
    // the seconds move pos to 19, the fraction to 21, and the six characters of the zone must then
    // end the text at 27.
    size_t pos = 16;
    if (pos < s.size() && s[pos] == ':') {
        int second = 0;
        if (!digits(s, pos + 1, 2, second) || second > 59) return false;
        pos += 3;
        if (pos < s.size() && s[pos] == '.') {
            size_t end = ++pos;
            while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
            // A point needs one to nine digits after it.
            if (end == pos || end - pos > 9) return false;
            pos = end;
        }
    }
    if (pos == s.size()) return true;
    if (s[pos] == 'Z') return pos + 1 == s.size();
    return (s[pos] == '+' || s[pos] == '-') && hours_minutes(s, pos + 1) && pos + 6 == s.size();
}

// Also guards the user's corrections. A new state needs a rank in kFocusItemsSql too, or it sorts
// along with fyi.
bool is_focus_state(std::string_view s) { return s == "fyi" || s == "answer" || s == "waiting" || s == "deadline"; }
bool is_focus_confidence(std::string_view s) { return s == "low" || s == "medium" || s == "high"; }
bool is_next_action(std::string_view s) { return s == "none" || s == "reply" || s == "review" || s == "follow_up"; }

std::string collapse_whitespace(std::string_view text) {
    std::string safe;
    if (!unicode::is_valid_utf8(text)) {
        // safe is declared outside this block because text points into it until the end.
        safe = unicode::repair_utf8(text);
        text = safe;
    }
    std::string out;
    bool pending_blank = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        char32_t c = unicode::next_char(text, pos);
        if (unicode::is_white_space(c)) {
            pending_blank = !out.empty();
            continue;
        }
        if (pending_blank) out += ' ';
        pending_blank = false;
        out.append(text.substr(start, pos - start));
    }
    return out;
}

Result<std::vector<int64_t>> resolve_evidence_ids(const std::vector<std::string>& ids, const FocusSourceIndex& index) {
    std::vector<int64_t> out;
    out.reserve(ids.size());
    for (const auto& id : ids) {
        // Only ids of mails sent with this thread pass. Order and repeats are kept, and the first
        // id becomes the card's source.
        if (index.find(id) == index.end()) return Error::message("Fokus pegede på en ukendt kildemail");
        // The keys are the decimal ids we sent, so they parse.
        out.push_back(std::stoll(id));
    }
    return out;
}

Result<std::vector<ValidatedFocusResult>> validate_focus_results(const std::vector<FocusThread>& batch,
                                                                  const ClassifyResponse& reply) {
    // Keys and pointers refer into batch, which must stay unchanged while the map is used.
    std::map<std::string_view, const FocusThread*> threads;
    for (const auto& t : batch) threads.emplace(t.id, &t);
    // Equal counts, with the unknown and repeated ids refused below, mean that every thread has
    // exactly one result.
    if (reply.results.size() != batch.size()) return Error::message("modellen returnerede ikke ét resultat pr. samtale");

    const std::string model = bounded_model_name(reply.model);
    std::set<std::string_view> seen;
    std::vector<ValidatedFocusResult> out;
    out.reserve(reply.results.size());
    for (const auto& r : reply.results) {
        auto t = threads.find(r.id);
        if (t == threads.end()) return Error::message("modellen returnerede en ukendt samtale");
        if (!seen.insert(r.id).second) return Error::message("modellen returnerede en samtale to gange");
        if (!is_focus_state(r.state)) return Error::message("modellen returnerede en ukendt status");
        if (!is_focus_confidence(r.confidence)) return Error::message("modellen returnerede ukendt sikkerhed");
        if (!is_next_action(r.next_action)) return Error::message("modellen returnerede en ukendt handling");
        // Measured before cleaning, so 321 characters are refused even if collapsing blanks would
        // shorten them.
        if (count_chars(r.reason) > MAX_REASON_CHARS) return Error::message("modellens begrundelse er for lang");

        const FocusThread& thread = *t->second;
        FocusSourceIndex index;
        for (const auto& m : thread.messages) index.emplace(m.id, m.body);
        if (r.evidence_message_ids.empty()) return Error::message("Fokus mangler en kildemail");
        std::vector<int64_t> evidence = LUNARO_TRY(resolve_evidence_ids(r.evidence_message_ids, index));

        ValidatedFocusResult v;
        if (r.deadline) {
            const ModelDeadline& d = *r.deadline;
            auto source = index.find(d.evidence_message_id);
            if (source == index.end()) return Error::message("deadline pegede på en ukendt kildemail");
            // The deadline's mail must be among the result's own evidence, not merely in the
            // thread.
            if (std::find(r.evidence_message_ids.begin(), r.evidence_message_ids.end(), d.evidence_message_id) ==
                r.evidence_message_ids.end())
                return Error::message("deadline-kilden stod ikke blandt kildemails");
            // What was matched is what is kept: the collapsed quote, not the service's padding around it.
            const std::string quote = collapse_whitespace(d.quote);
            // An empty quote would be found in any mail, hence the test on shown. The search uses
            // the uncut quote, since a cut one ends in "…". Both sides are collapsed, so a line
            // break in the mail matches a blank in the quote.
            std::string shown = focus_card_text(quote, FOCUS_QUOTE_MAX_CHARS);
            if (shown.empty() || collapse_whitespace(source->second).find(quote) == std::string::npos)
                return Error::message("deadline-citatet fandtes ikke i kildemailen");
            // A date the service wrote in no known form is dropped; the quote still shows the deadline.
            if (is_iso_date_time(d.at)) v.deadline_at = d.at;
            v.deadline_quote = std::move(shown);
        }
        // Identity and version come from the batch as sent, not from the reply.
        v.account_id = thread.account_id;
        v.thread_id = thread.thread_id;
        v.version = thread.version;
        v.state = r.state;
        v.priority = r.priority;
        v.confidence = r.confidence;
        v.reason = focus_card_text(r.reason, MAX_REASON_CHARS);
        v.evidence_ids = std::move(evidence);
        v.next_action = r.next_action;
        v.model = model;
        out.push_back(std::move(v));
    }
    return out;
}

Status store_focus_results(Db& db, const std::vector<ValidatedFocusResult>& results) {
    auto tx = LUNARO_TRY(Transaction::begin(db));
    auto st = LUNARO_TRY(Stmt::prepare(db, kUpsertSql));
    for (const auto& r : results) {
        // SQLite accepts new bindings only on a statement that has been reset.
        LUNARO_TRY(st.reset());
        // Out-of-range priorities are pulled in, not refused: 250 is stored as 100, -5 as 0.
        const int64_t priority = std::clamp<int64_t>(r.priority, 0, 100);
        LUNARO_TRY(st.bind_all(r.account_id, r.thread_id, r.version, r.state, priority, r.confidence, r.reason,
                               evidence_json(r.evidence_ids), r.next_action, r.deadline_at, r.deadline_quote, r.model));
        LUNARO_TRY(st.run());
    }
    // Releases the statement before the commit, which SQLite refuses while a write is still in
    // progress.
    st = Stmt();
    return tx.commit();
}

}  // namespace lunaro
