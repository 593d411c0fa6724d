// The item list of one UID FETCH, and the pieces of its answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/imap_adapter.h"

struct mailimap_body;
struct mailimap_fetch_type;
struct mailimap_msg_att;

namespace lunaro {

// A body section: a part ("1.2"), the message's TEXT, or some of its header fields.
struct FetchSection {
    enum class Kind { Part, Text, HeaderFields };
    Kind kind = Kind::Part;
    std::vector<std::uint32_t> part;  // Part: the section numbers, never empty
    std::vector<std::string> fields;  // HeaderFields: the field names, upper case as sent

    static FetchSection of_part(std::vector<std::uint32_t> p) { return {Kind::Part, std::move(p), {}}; }
    static FetchSection text() { return {Kind::Text, {}, {}}; }
    static FetchSection header_fields(std::vector<std::string> f) { return {Kind::HeaderFields, {}, std::move(f)}; }
};

// "(UID ...)" items, written in the order added; every body section with PEEK, so no flag changes.
class FetchItems {
public:
    FetchItems();
    ~FetchItems();
    FetchItems(const FetchItems&) = delete;
    FetchItems& operator=(const FetchItems&) = delete;

    FetchItems& uid();
    FetchItems& rfc822_size();
    FetchItems& internal_date();
    FetchItems& bodystructure();
    FetchItems& body_peek(const FetchSection& section);
    mailimap_fetch_type* get() { return type_; }

private:
    mailimap_fetch_type* type_ = nullptr;
};

// One UID FETCH for a single UID.
Result<FetchBatch> uid_fetch_one(ImapConnection& session, std::uint32_t uid, FetchItems& items);

const mailimap_body* bodystructure_of(const mailimap_msg_att* answer);
std::optional<std::uint32_t> rfc822_size_of(const mailimap_msg_att* answer);
// INTERNALDATE as seconds since the epoch (UTC), its zone applied; none when absent or no date.
std::optional<std::int64_t> internal_date_of(const mailimap_msg_att* answer);
// The octets of a section of one answer (empty view for an empty or NIL section), none when absent.
std::optional<std::string_view> section_of(const mailimap_msg_att* answer, const FetchSection& section);

// The answer for `uid` that carries what `carries` looks for; servers may send unsolicited
// answers for the same message (a flag change) before or after the one asked for.
template <typename Pred>
const mailimap_msg_att* answer_for(const FetchBatch& batch, std::uint32_t uid, Pred carries) {
    for (const mailimap_msg_att* att : batch.items())
        if (FetchBatch::uid_of(att) == uid && carries(att)) return att;
    return nullptr;
}
// Whether any answer of the batch is for `uid` at all.
bool has_answer_for(const FetchBatch& batch, std::uint32_t uid);

}  // namespace lunaro
