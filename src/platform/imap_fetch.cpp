/*
 * Builds the attribute list of a UID FETCH and reads typed values back out of the parsed answers.
 * A caller chains calls on FetchItems, passes it to uid_fetch_one, then hands an answer from the
 * returned batch to the reader functions. The same FetchSection serves both ends: body_peek turns
 * it into the request and section_of uses it to find the matching reply. The readers copy numbers
 * and dates, but the body structure and section text point into the answer and last only as long
 * as the batch. A failed allocation while building is thrown as std::bad_alloc; a value not found
 * comes back as null or an empty optional.
 */
#include "platform/imap_fetch.h"

#include <libetpan/libetpan.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

namespace lunaro {

namespace {

// Frees contents and list alike, since clist_free releases only the cells. The contents must come
// from malloc or strdup.
void free_all(clist* list) {
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) std::free(clist_content(it));
    clist_free(list);
}

// Each number gets its own malloc block because libetpan later releases the list's contents with
// free. On failure the number not yet in the list is freed apart from those already in it.
clist* number_list(const std::vector<std::uint32_t>& part) {
    clist* ids = clist_new();
    if (!ids) throw std::bad_alloc();
    for (std::uint32_t n : part) {
        auto* v = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t)));
        if (!v || clist_append(ids, v) != 0) {
            std::free(v);
            free_all(ids);
            throw std::bad_alloc();
        }
        *v = n;
    }
    return ids;
}

// The caller owns the result. Null means a failed allocation or an unknown kind, and body_peek
// throws for both.
mailimap_section* make_section(const FetchSection& s) {
    switch (s.kind) {
        case FetchSection::Kind::Text:
            return mailimap_section_new_text();
        case FetchSection::Kind::HeaderFields: {
            clist* names = clist_new();
            if (!names) throw std::bad_alloc();
            for (const std::string& f : s.fields) {
                char* copy = ::strdup(f.c_str());
                if (!copy || clist_append(names, copy) != 0) {
                    std::free(copy);
                    free_all(names);
                    throw std::bad_alloc();
                }
            }
            mailimap_header_list* list = mailimap_header_list_new(names);
            if (!list) throw std::bad_alloc();
            return mailimap_section_new_header_fields(list);
        }
        case FetchSection::Kind::Part: {
            mailimap_section_part* part = mailimap_section_part_new(number_list(s.part));
            if (!part) throw std::bad_alloc();
            return mailimap_section_new_part(part);
        }
    }
    return nullptr;
}

// Takes ownership of att, also on failure. A null att is accepted so that callers can pass a
// libetpan constructor's result unchecked.
void add(mailimap_fetch_type* type, mailimap_fetch_att* att) {
    if (!att || mailimap_fetch_type_new_fetch_att_list_add(type, att) != MAILIMAP_NO_ERROR) {
        if (att) mailimap_fetch_att_free(att);
        throw std::bad_alloc();
    }
}

// Equal only in both order and length: for part {1, 2}, a reply of 1 ends the loop with i at 1 and
// fails the last test, while 1.2.3 fails inside the loop at i = 2.
bool same_numbers(const clist* ids, const std::vector<std::uint32_t>& part) {
    std::size_t i = 0;
    for (clistiter* it = clist_begin(const_cast<clist*>(ids)); it; it = clist_next(it), ++i) {
        auto* v = static_cast<const std::uint32_t*>(clist_content(it));
        if (i >= part.size() || !v || *v != part[i]) return false;
    }
    return i == part.size();
}

bool section_matches(const mailimap_section* got, const FetchSection& want) {
    // A section without a spec is the whole message, BODY[], which no kind stands for.
    if (!got || !got->sec_spec) return false;
    const mailimap_section_spec* spec = got->sec_spec;
    switch (want.kind) {
        case FetchSection::Kind::Text:
            return spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT && spec->sec_data.sec_msgtext &&
                   spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_TEXT;
        case FetchSection::Kind::HeaderFields:
            return spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_MSGTEXT && spec->sec_data.sec_msgtext &&
                   spec->sec_data.sec_msgtext->sec_type == MAILIMAP_SECTION_MSGTEXT_HEADER_FIELDS;
        case FetchSection::Kind::Part:
            // A part followed by a text specifier is another item: {1, 2} matches BODY[1.2] but
            // not BODY[1.2.MIME].
            return spec->sec_type == MAILIMAP_SECTION_SPEC_SECTION_PART && !spec->sec_text &&
                   spec->sec_data.sec_part && spec->sec_data.sec_part->sec_id &&
                   same_numbers(spec->sec_data.sec_part->sec_id, want.part);
    }
    return false;
}

// Calls f on the static items in order until it returns true. Dynamic items, which carry the
// flags, are skipped.
template <typename F>
void each_static(const mailimap_msg_att* answer, F f) {
    if (!answer || !answer->att_list) return;
    for (clistiter* it = clist_begin(answer->att_list); it; it = clist_next(it)) {
        auto* item = static_cast<const mailimap_msg_att_item*>(clist_content(it));
        if (item && item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static)
            if (f(*item->att_data.att_static)) return;
    }
}

}  // namespace

FetchItems::FetchItems() {
    type_ = mailimap_fetch_type_new_fetch_att_list_empty();
    if (!type_) throw std::bad_alloc();
}

FetchItems::~FetchItems() {
    if (type_) mailimap_fetch_type_free(type_);
}

FetchItems& FetchItems::uid() {
    add(type_, mailimap_fetch_att_new_uid());
    return *this;
}

FetchItems& FetchItems::rfc822_size() {
    add(type_, mailimap_fetch_att_new_rfc822_size());
    return *this;
}

FetchItems& FetchItems::internal_date() {
    add(type_, mailimap_fetch_att_new_internaldate());
    return *this;
}

FetchItems& FetchItems::bodystructure() {
    add(type_, mailimap_fetch_att_new_bodystructure());
    return *this;
}

FetchItems& FetchItems::body_peek(const FetchSection& section) {
    mailimap_section* s = make_section(section);
    if (!s) throw std::bad_alloc();
    mailimap_fetch_att* att = mailimap_fetch_att_new_body_peek_section(s);
    if (!att) {
        // Until the attribute exists it does not own the section, so the section is freed here;
        // afterwards add takes care of both.
        mailimap_section_free(s);
        throw std::bad_alloc();
    }
    add(type_, att);
    return *this;
}

// The items stay the caller's and can be used for further fetches. Success does not mean the
// message exists: a server leaves out an unknown UID without an error, so check with
// has_answer_for.
Result<FetchBatch> uid_fetch_one(ImapConnection& session, std::uint32_t uid, FetchItems& items) {
    return session.uid_fetch({UidRange{uid, uid}}, items.get());
}

const mailimap_body* bodystructure_of(const mailimap_msg_att* answer) {
    const mailimap_body* found = nullptr;
    each_static(answer, [&](const mailimap_msg_att_static& st) {
        if (st.att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE && st.att_data.att_bodystructure) {
            found = st.att_data.att_bodystructure;
            return true;
        }
        return false;
    });
    return found;
}

std::optional<std::uint32_t> rfc822_size_of(const mailimap_msg_att* answer) {
    std::optional<std::uint32_t> found;
    each_static(answer, [&](const mailimap_msg_att_static& st) {
        if (st.att_type != MAILIMAP_MSG_ATT_RFC822_SIZE) return false;
        found = st.att_data.att_rfc822_size;
        return true;
    });
    return found;
}

// Seconds since 1970-01-01 00:00 UTC.
std::optional<std::int64_t> internal_date_of(const mailimap_msg_att* answer) {
    std::optional<std::int64_t> found;
    each_static(answer, [&](const mailimap_msg_att_static& st) {
        if (st.att_type != MAILIMAP_MSG_ATT_INTERNALDATE || !st.att_data.att_internal_date) return false;
        const mailimap_date_time& d = *st.att_data.att_internal_date;
        using namespace std::chrono;
        const year_month_day ymd{year{d.dt_year}, month{static_cast<unsigned>(d.dt_month)},
                                 day{static_cast<unsigned>(d.dt_day)}};
        // An impossible date such as 30 February ends the search with no value.
        if (!ymd.ok()) return true;
        // The zone is hhmm east of Greenwich, signed: "+0130" is 130.
        const int zone = d.dt_zone < 0 ? -d.dt_zone : d.dt_zone;
        const std::int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
        // Local time minus the offset gives UTC: 1 January 1970 01:30:00 +0130 is 5400 - 5400 = 0,
        // and a western zone's offset is added.
        found = std::int64_t{sys_days{ymd}.time_since_epoch().count()} * 86400 + d.dt_hour * 3600 + d.dt_min * 60 +
                d.dt_sec - (d.dt_zone < 0 ? -offset : offset);
        return true;
    });
    return found;
}

std::optional<std::string_view> section_of(const mailimap_msg_att* answer, const FetchSection& section) {
    std::optional<std::string_view> found;
    each_static(answer, [&](const mailimap_msg_att_static& st) {
        if (st.att_type != MAILIMAP_MSG_ATT_BODY_SECTION || !st.att_data.att_body_section) return false;
        const mailimap_msg_att_body_section* b = st.att_data.att_body_section;
        if (!section_matches(b->sec_section, section)) return false;
        // A NIL body gives an empty view, distinct from no value, which means the section was not
        // in the answer. The length is passed explicitly, so NUL bytes do not cut the text.
        found = b->sec_body_part ? std::string_view(b->sec_body_part, b->sec_length) : std::string_view();
        return true;
    });
    return found;
}

bool has_answer_for(const FetchBatch& batch, std::uint32_t uid) {
    for (const mailimap_msg_att* att : batch.items())
        if (FetchBatch::uid_of(att) == uid) return true;
    return false;
}

}  // namespace lunaro
