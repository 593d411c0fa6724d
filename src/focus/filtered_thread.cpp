/*
 * Turns one row of a filtered-conversation query into a FilteredThread and that into JSON, with
 * columns read by position, so the SELECT order must match.
 */
#include "focus/filtered_thread.h"

#include "base/unicode.h"

namespace lunaro {

nlohmann::ordered_json to_json(const FilteredThread& t) {
    nlohmann::ordered_json j;
    j["account_id"] = t.account_id;
    j["thread_id"] = t.thread_id;
    j["message_id"] = t.message_id;
    j["subject"] = t.subject;
    j["author"] = t.author;
    // A missing date stays in the object as null, so the key is present either way.
    j["date"] = t.date ? nlohmann::ordered_json(*t.date) : nlohmann::ordered_json(nullptr);
    return j;
}

Result<FilteredThread> read_filtered_thread(const Stmt& st) {
    FilteredThread t;
    t.account_id = LUNARO_TRY(st.get_i64(0));
    t.thread_id = LUNARO_TRY(st.get_i64(1));
    t.message_id = LUNARO_TRY(st.get_i64(2));
    t.subject = LUNARO_TRY(st.get_text(3));
    std::string name = LUNARO_TRY(st.get_text(4));
    std::string addr = LUNARO_TRY(st.get_text(5));
    // Trimming only tests for blankness; the stored name keeps its outer spaces.
    t.author = unicode::trim_white_space(name).empty() ? std::move(addr) : std::move(name);
    t.date = LUNARO_TRY(st.get_opt_i64(6));
    return t;
}

}  // namespace lunaro
