/*
 * Turns a fetched header block into the subject, sender, recipients, date and ids stored with a
 * message. parse_message_header lets the MIME parser split the block, then looks fields up by name
 * and decodes them; a missing field leaves its member empty or unset. Recipient fields run through
 * addresses_to_text, which builds its list from what format_address returns.
 */
#include "sync/parse/message_header.h"

#include "base/unicode.h"

namespace lunaro {
namespace {

std::string join_ids(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
        if (!out.empty()) out.push_back(' ');
        out += id;
    }
    return out;
}

}  // namespace

std::optional<std::string> format_address(const mime::Mailbox& address) {
    if (!address.address) return std::nullopt;
    // Bidirectional controls would reorder what the page shows after the name or the address, as
    // in a subject.
    const std::string addr = unicode::remove_invisible_format_chars(*address.address);
    const std::string name = unicode::remove_invisible_format_chars(address.name.value_or(""));
    // A name of nothing but blanks or removed controls counts as no name.
    if (unicode::trim_white_space(name).empty()) return addr;
    // A bare comma in a name would read as the separator addresses_to_text writes: the name Sales,
    // North becomes "Sales, North" <addr>. Blanks at either end also force quotes, which keep them
    // part of the name.
    bool quote = name.find_first_of("\"@\\,:;<>") != std::string::npos ||
                 unicode::trim_white_space(name).size() != name.size();
    if (!quote) return name + " <" + addr + ">";
    std::string escaped;
    for (char c : name) {
        if (c == '\\') escaped += "\\\\";
        else if (c == '"') escaped += "\\\"";
        else escaped.push_back(c);
    }
    return "\"" + escaped + "\" <" + addr + ">";
}

std::string addresses_to_text(const std::optional<mime::AddressList>& field) {
    std::string out;
    if (!field) return out;
    for (const mime::AddressGroup& g : field->groups)
        for (const mime::Mailbox& m : g.members)
            if (auto text = format_address(m)) {
                if (!out.empty()) out += ", ";
                out += *text;
            }
    return out;
}

std::optional<MessageHeader> parse_message_header(std::string_view header_bytes) {
    std::string block(header_bytes);
    // The extra line end closes the block when the fetched bytes stop right after the last field.
    block += "\r\n";
    auto fields = mime::parse_header_fields(block);
    if (!fields) return std::nullopt;
    MessageHeader h;
    auto field = [&](std::string_view name) { return mime::last_field(*fields, name); };
    // A subject "h09 \u202Egnp.exe" would show as "h09 exe.png": bidirectional controls are
    // dropped at storage time, as in attachment names.
    if (const auto* f = field("Subject")) h.subject = unicode::remove_invisible_format_chars(mime::decode_text(f->raw_value));
    if (const auto* f = field("From")) {
        mime::AddressList from = mime::parse_addresses(f->raw_value);
        // A group can be empty, so the sender is the first member of the first group that has one.
        // If that member lacks an address, sender_addr stays empty though a name may be set.
        for (const mime::AddressGroup& g : from.groups) {
            if (g.members.empty()) continue;
            const mime::Mailbox& first = g.members.front();
            h.sender_name = unicode::remove_invisible_format_chars(first.name.value_or(""));
            h.sender_addr = unicode::remove_invisible_format_chars(first.address.value_or(""));
            break;
        }
    }
    if (const auto* f = field("Date")) h.date = mime::parse_date(f->raw_value);
    if (const auto* f = field("To")) h.to_addrs = addresses_to_text(mime::parse_addresses(f->raw_value));
    if (const auto* f = field("Cc")) h.cc_addrs = addresses_to_text(mime::parse_addresses(f->raw_value));
    if (const auto* f = field("Message-ID")) h.message_id = mime::parse_message_id(f->raw_value);
    if (const auto* f = field("References")) h.refs = join_ids(mime::parse_references(f->raw_value));
    if (const auto* f = field("In-Reply-To")) h.in_reply_to = join_ids(mime::parse_references(f->raw_value));
    // Moved last, since the lookups above still read from this list.
    h.fields = std::move(*fields);
    return h;
}

}  // namespace lunaro
