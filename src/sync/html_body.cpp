/*
 * Asks the server for a message's structure first, then fetches only the text that structure calls
 * for, and turns it into one HTML string. The structure yields a plan: no text gives an empty
 * string, a list of parts leads to one fetch of the HTML ones, and anything else to the whole body
 * plus its two content headers. Both fetching paths end in the same size-capped decoder. Each
 * round trip checks anew that the UID still answers, since the message can vanish between
 * commands.
 */
#include "sync/html_body.h"

#include <libetpan/libetpan.h>

#include <optional>
#include <variant>
#include <vector>

#include "platform/imap_fetch.h"
#include "sync/parse/body_structure.h"
#include "sync/parse/message_text.h"

namespace lunaro {

namespace {

std::string decoded_html(std::string_view header, std::string_view section) {
    // A header block of a lone empty line is no header at all.
    if (header == "\r\n" || header == "\n") header = {};
    // The cap counts octets before transfer decoding: of a 3,000,000-octet base64 section the
    // first 2,097,152 are kept, which decode to at most 1,572,864 bytes.
    std::string entity = text_part_entity(header, section.substr(0, std::min(section.size(), MAX_HTML_PART_BYTES)));
    return decode_text_part(entity).html;
}

Result<std::string> fetch_html_parts(ImapConnection& session, std::uint32_t uid, const std::vector<TextPart>& parts) {
    std::vector<const TextPart*> html;
    for (const TextPart& p : parts)
        if (p.subtype == "html") html.push_back(&p);
    if (html.empty()) return std::string();

    FetchItems items;
    items.uid();
    // Runs parallel to html: sections[i] is the request for html[i], and the assembly loop pairs
    // them by index.
    std::vector<FetchSection> sections;
    for (const TextPart* p : html) {
        sections.push_back(FetchSection::of_part(p->path));
        items.body_peek(sections.back());
    }
    FetchBatch batch = LUNARO_TRY_CTX(uid_fetch_one(session, uid, items), "kunne ikke hente HTML-delen");
    // Expunged between the two commands: nothing to store.
    if (!has_answer_for(batch, uid)) return message_gone_error();
    // One matching section is enough here; sections absent from the chosen answer are skipped
    // below.
    const mailimap_msg_att* answer = answer_for(batch, uid, [&](const mailimap_msg_att* att) {
        for (const FetchSection& s : sections)
            if (section_of(att, s)) return true;
        return false;
    });
    std::string out;
    if (!answer) return out;
    for (std::size_t i = 0; i < html.size(); ++i) {
        std::optional<std::string_view> section = section_of(answer, sections[i]);
        if (!section) continue;
        std::string part = decoded_html(html[i]->mime_header, *section);
        if (part.empty()) continue;
        // The separator depends on what is already in out, not on the index: parts giving "A", ""
        // and "B" become "A\nB", with no blank line for the empty one.
        if (!out.empty()) out.push_back('\n');
        out += part;
    }
    return out;
}

Result<std::string> fetch_whole_body(ImapConnection& session, std::uint32_t uid) {
    const FetchSection text = FetchSection::text();
    FetchItems text_items;
    text_items.uid().body_peek(text);
    FetchBatch text_batch = LUNARO_TRY_CTX(uid_fetch_one(session, uid, text_items), "kunne ikke hente brødtekst");
    if (!has_answer_for(text_batch, uid)) return message_gone_error();
    const mailimap_msg_att* text_answer =
        answer_for(text_batch, uid, [&](const mailimap_msg_att* att) { return section_of(att, text).has_value(); });
    if (!text_answer) return std::string();
    // A view, not a copy, so text_batch has to outlive the decoding at the end, across the second
    // fetch.
    std::string_view body = *section_of(text_answer, text);

    const FetchSection fields = FetchSection::header_fields({"CONTENT-TYPE", "CONTENT-TRANSFER-ENCODING"});
    FetchItems header_items;
    header_items.body_peek(fields);
    FetchBatch header_batch = LUNARO_TRY_CTX(uid_fetch_one(session, uid, header_items), "kunne ikke hente headeren");
    if (!has_answer_for(header_batch, uid)) return message_gone_error();
    const mailimap_msg_att* header_answer =
        answer_for(header_batch, uid, [&](const mailimap_msg_att* att) { return section_of(att, fields).has_value(); });
    // Without a header answer the body is still decoded, with an empty header.
    std::string_view header = header_answer ? *section_of(header_answer, fields) : std::string_view();
    return decoded_html(header, body);
}

}  // namespace

namespace {
constexpr const char* kMessageGone = "beskeden findes ikke længere på serveren";
}

Error message_gone_error() { return Error::classified(ErrorClass::Protocol, kMessageGone); }

bool is_message_gone(const Error& e) {
    // Walks the cause chain because callers may wrap the error in context. Matching is by exact
    // text, so the error must keep being built from the same constant.
    for (const Error* c = &e; c; c = c->cause.get())
        if (c->text == kMessageGone) return true;
    return false;
}

Result<std::string> fetch_html_body(ImapConnection& session, std::uint32_t uid) {
    FetchItems items;
    items.uid().bodystructure();
    FetchBatch batch = LUNARO_TRY_CTX(uid_fetch_one(session, uid, items), "kunne ikke hente beskedstruktur");
    if (!has_answer_for(batch, uid)) return message_gone_error();
    const mailimap_msg_att* answer =
        answer_for(batch, uid, [](const mailimap_msg_att* att) { return bodystructure_of(att) != nullptr; });
    // An answer without a structure counts as no HTML, unlike a missing answer, which is an error.
    if (!answer) return std::string();
    BodyNode structure = body_from_etpan(*bodystructure_of(answer));
    TextPlan plan = select_text_parts(structure);
    if (std::holds_alternative<TextPlanNone>(plan)) return std::string();
    if (auto* parts = std::get_if<std::vector<TextPart>>(&plan)) return fetch_html_parts(session, uid, *parts);
    return fetch_whole_body(session, uid);
}

// An empty html also sets html_fetched, which keeps the message out of later look-ahead rounds.
Status store_message_html(Db& db, std::int64_t message_id, std::string_view html) {
    auto st = LUNARO_TRY(Stmt::prepare(db, "UPDATE messages SET body_html = ?2, html_fetched = 1 WHERE id = ?1"));
    LUNARO_TRY(st.bind_all(message_id, html));
    return st.run();
}

}  // namespace lunaro
