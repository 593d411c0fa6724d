// GMime adapter: header fields, encoded words, address lists, dates, message ids and the
// decoded text bodies of a MIME entity. Every text it returns is valid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lunaro::mime {

// Nesting deeper than this is not walked: the subtree yields nothing.
inline constexpr int kMaxDepth = 64;

// Sets GMime up, once; every function here calls it first. The process calls it at start-up,
// before any thread may use the library, so that no thread meets it half set up.
void init();

struct HeaderField {
    std::string name;       // as written
    std::string raw_value;  // the octets after the colon, folding kept, final line break removed
};

// Parses a header block (optionally followed by a body). nullopt when GMime yields no entity.
// Fields come in the order written.
std::optional<std::vector<HeaderField>> parse_header_fields(std::string_view bytes);

// The raw value of the last field named `name` (ASCII case-insensitive), if any.
const HeaderField* last_field(const std::vector<HeaderField>& fields, std::string_view name);

// An unstructured header value with RFC 2047 words decoded, unfolded and trimmed.
std::string decode_text(std::string_view raw_value);

struct Mailbox {
    std::optional<std::string> name;     // display name, decoded
    std::optional<std::string> address;  // addr-spec; absent when empty
};
struct AddressGroup {
    std::optional<std::string> name;  // absent for addresses outside any group
    std::vector<Mailbox> members;
};
// An address field. Without groups it is one nameless group holding every mailbox;
// with groups, mailboxes outside a group form nameless groups in place.
struct AddressList {
    bool has_groups = false;
    std::vector<AddressGroup> groups;
};
AddressList parse_addresses(std::string_view raw_value);

// The date as Unix seconds; nullopt when it cannot be read as a date.
std::optional<std::int64_t> parse_date(std::string_view raw_value);

// A Message-ID without its angle brackets; empty when there is none.
std::string parse_message_id(std::string_view raw_value);
// The ids of a References or In-Reply-To field, without angle brackets, in order.
std::vector<std::string> parse_references(std::string_view raw_value);

// The decoded bodies of an entity (header fields, empty line, body).
struct TextBodies {
    std::optional<std::string> plain;  // first non-attachment text/plain leaf
    std::optional<std::string> html;   // first non-attachment text/html leaf
};
// nullopt when GMime yields no entity. Transfer encoding and charset are decoded;
// an undeclared or unknown charset is read as UTF-8 when valid, else as Windows-1252.
std::optional<TextBodies> decode_text_bodies(std::string_view entity);

// `bytes` in `charset` as UTF-8; nullopt for an unknown charset or bytes that are not valid in it.
std::optional<std::string> convert_charset_strict(std::string_view bytes, std::string_view charset);
// `bytes` in `charset` as UTF-8, what does not convert replaced by U+FFFD; for an unknown or
// empty charset, valid UTF-8 (ASCII included) is kept and the rest replaced.
std::string convert_charset_lossy(std::string_view bytes, std::string_view charset);

// The content octets of a single-part entity with its transfer encoding undone.
std::optional<std::string> decode_content(std::string_view entity);

// The top-level part of an entity as a file: a leaf part's octets with only its transfer encoding
// undone (a text part keeps its charset). Container: a nested message or a multipart, whose data
// is left empty. nullopt when GMime yields no entity.
struct DecodedPart {
    enum class Kind { Text, Binary, Container };
    Kind kind = Kind::Container;
    std::string data;
};
std::optional<DecodedPart> decode_top_part(std::string_view entity);

}  // namespace lunaro::mime
