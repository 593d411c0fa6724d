/*
 * Turns UID lists and set texts into ranges with both ends included, and runs UID searches on an
 * open IMAP session. The two converters touch no connection; their ranges can go to
 * search_uid_set, which copies them into a libetpan set. The searches build a libetpan key, lend
 * it to uid_search and free it afterwards. When building the key fails, they answer an out of
 * memory error before anything is sent.
 */
#include "sync/uid_ranges.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libetpan/libetpan.h>

namespace lunaro {

std::vector<UidRange> uid_ranges(std::vector<uint32_t> uids) {
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<UidRange> out;
    for (uint32_t u : uids) {
        if (u == 0) continue;
        // Sorted, distinct input means only the last range can still grow: 7, 5, 3, 6 becomes
        // {3,3} and {5,7}. The UINT32_MAX test keeps last + 1 from wrapping to 0.
        if (!out.empty() && out.back().last != UINT32_MAX && out.back().last + 1 == u) out.back().last = u;
        else out.push_back({u, u});
    }
    return out;
}

std::optional<std::vector<UidRange>> parse_uid_set(std::string_view text) {
    std::vector<UidRange> out;
    auto number = [](std::string_view s) -> std::optional<uint32_t> {
        uint32_t v = 0;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be one number from 1 to UINT32_MAX: "5x" stops short of the end, "*"
        // and an empty text give no digits, and 4294967296 overflows.
        if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v == 0) return std::nullopt;
        return v;
    };
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        size_t colon = item.find(':');
        auto first = number(item.substr(0, colon));
        auto last = colon == std::string_view::npos ? first : number(item.substr(colon + 1));
        if (!first || !last) return std::nullopt;
        // IMAP lets a range be written either way round, so "7:5" is stored as {5,7}.
        out.push_back({std::min(*first, *last), std::max(*first, *last)});
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
        if (text.empty()) return std::nullopt;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

Result<std::vector<uint32_t>> search_uid_set(ImapConnection& session, const std::vector<UidRange>& set) {
    if (set.empty()) return std::vector<uint32_t>{};
    mailimap_set* s = mailimap_set_new_empty();
    if (!s) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    for (const UidRange& r : set) {
        if (mailimap_set_add_interval(s, r.first, r.last) != MAILIMAP_NO_ERROR) {
            mailimap_set_free(s);
            return Error::imap_error(ImapErrorKind::Other, "out of memory");
        }
    }
    // The key takes over the set, so from here one free of the key releases both; only when no key
    // came is the set still to be freed here.
    mailimap_search_key* key = mailimap_search_key_new_uid(s);
    if (!key) {
        mailimap_set_free(s);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    auto found = session.uid_search(key);
    mailimap_search_key_free(key);
    return found;
}

Result<std::vector<uint32_t>> search_flag(ImapConnection& session, int key_type) {
    std::unique_ptr<mailimap_search_key, void (*)(mailimap_search_key*)> key(
        mailimap_search_key_new(key_type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr),
        mailimap_search_key_free);
    if (!key) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    return session.uid_search(key.get());
}

namespace {

struct SearchKeyDeleter {
    void operator()(mailimap_search_key* k) const { if (k) mailimap_search_key_free(k); }
};
using SearchKeyPtr = std::unique_ptr<mailimap_search_key, SearchKeyDeleter>;

}  // namespace

Result<std::vector<uint32_t>> search_header(ImapConnection& session, const char* name, const std::string& value) {
    char* n = strdup(name);
    char* v = strdup(value.c_str());
    // libetpan frees the header strings together with the key, using free(), hence the strdup
    // copies. If a copy or the key fails, both are still owned here, and free() accepts a null.
    SearchKeyPtr key(n && v ? mailimap_search_key_new_header(n, v) : nullptr);
    if (!key) {
        free(n);
        free(v);
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    }
    return session.uid_search(key.get());
}

Result<std::vector<uint32_t>> search_size(ImapConnection& session, uint32_t size) {
    SearchKeyPtr key(mailimap_search_key_new_multiple_empty());
    if (!key) return Error::imap_error(ImapErrorKind::Other, "out of memory");
    // A part that was added belongs to the combined key; one that was refused is freed here.
    auto add = [&key](mailimap_search_key* part) {
        if (part && mailimap_search_key_multiple_add(key.get(), part) == MAILIMAP_NO_ERROR) return true;
        if (part) mailimap_search_key_free(part);
        return false;
    };
    // The bound that would wrap is left out: size 0 sends only SMALLER 1, and UINT32_MAX sends
    // only LARGER 4294967294.
    if (size > 0 && !add(mailimap_search_key_new_larger(size - 1)))
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    if (size < UINT32_MAX && !add(mailimap_search_key_new_smaller(size + 1)))
        return Error::imap_error(ImapErrorKind::Other, "out of memory");
    return session.uid_search(key.get());
}

}  // namespace lunaro
