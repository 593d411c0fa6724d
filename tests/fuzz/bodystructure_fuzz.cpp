// libFuzzer target over what a server's BODYSTRUCTURE becomes: the bytes are wrapped as one
// FETCH answer, parsed by libetpan from memory, mapped onto our tree, and walked for the text
// plan and the attachment list. Names must be valid UTF-8 of at most 255 octets; the synthetic
// MIME headers must hold no CR, LF or NUL but their own line ends.
#include <libetpan/libetpan.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/unicode.h"
#include "platform/imap_input_guard.h"
#include "platform/mime.h"
#include "sync/parse/attachment_names.h"
#include "sync/parse/body_structure.h"
#include "sync/parse/message_text.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view value) {
    std::fprintf(stderr, "%s: %zu bytes\n", what, value.size());
    std::abort();
}

void check_utf8(const char* what, std::string_view s) {
    if (!lunaro::unicode::is_valid_utf8(s)) fail(what, s);
}

// "Content-Type: ...\r\nContent-Transfer-Encoding: ...\r\n" and nothing that could end a line
// early or cut the header.
void check_header(std::string_view h) {
    check_utf8("header not UTF-8", h);
    std::size_t lines = 0;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const char c = h[i];
        if (c == '\0') fail("NUL in a synthetic header", h);
        if (c == '\r') {
            if (i + 1 >= h.size() || h[i + 1] != '\n') fail("stray CR in a synthetic header", h);
            ++lines;
            ++i;
        } else if (c == '\n') {
            fail("stray LF in a synthetic header", h);
        }
    }
    if (lines != 2 || h.rfind("Content-Type: ", 0) != 0 || h.size() < 2 || h.substr(h.size() - 2) != "\r\n")
        fail("synthetic header not of two lines", h);
}

// A read-only stream over memory that fails at its end, as our TLS stream does: libetpan takes
// a 0-byte read for "more to come" and would spin inside a literal. Its bytes pass the same
// input guard as a server's do.
struct Memory {
    std::string data;
    std::size_t off = 0;
    lunaro::ImapInputGuard guard;
};
ssize_t mem_read(mailstream_low* s, void* buf, size_t n) {
    auto* m = static_cast<Memory*>(s->data);
    if (m->off >= m->data.size()) return -1;
    std::size_t k = std::min(n, m->data.size() - m->off);
    std::memcpy(buf, m->data.data() + m->off, k);
    m->off += k;
    if (!m->guard.accept(static_cast<const char*>(buf), k)) return -1;
    return static_cast<ssize_t>(k);
}
ssize_t mem_write(mailstream_low*, const void*, size_t n) { return static_cast<ssize_t>(n); }
int mem_close(mailstream_low*) { return 0; }
int mem_get_fd(mailstream_low*) { return -1; }
void mem_free(mailstream_low* s) { free(s); }
void mem_cancel(mailstream_low*) {}
struct mailstream_cancel* mem_get_cancel(mailstream_low*) { return nullptr; }
carray* mem_get_certificate_chain(mailstream_low*) { return nullptr; }
int mem_no_idle(mailstream_low*) { return -1; }
mailstream_low_driver g_memory_driver = {
    mem_read, mem_write, mem_close, mem_get_fd, mem_free, mem_cancel, mem_get_cancel,
    mem_get_certificate_chain, mem_no_idle, mem_no_idle, mem_no_idle,
};

void check_structure(const lunaro::BodyNode& top, std::string_view section) {
    const lunaro::TextPlan plan = lunaro::select_text_parts(top);
    if (const auto* parts = std::get_if<std::vector<lunaro::TextPart>>(&plan)) {
        if (parts->empty() || parts->size() > 2 * lunaro::kMaxTextPartsPerKind) fail("text plan size", {});
        for (const auto& p : *parts) {
            if (p.subtype != "plain" && p.subtype != "html") fail("text part subtype", p.subtype);
            check_header(p.mime_header);
            const std::string entity = lunaro::text_part_entity(p.mime_header, section);
            const lunaro::DecodedText d = lunaro::decode_text_part(entity);
            check_utf8("decoded text", d.text);
            check_utf8("decoded html", d.html);
            (void)lunaro::mime::decode_content(entity);
        }
    }
    for (const auto& a : lunaro::walk_body_structure(top)) {
        check_utf8("attachment name not UTF-8", a.filename);
        if (a.filename.empty() || a.filename.size() > lunaro::kMaxFileNameBytes) fail("attachment name length", a.filename);
        if (a.filename.find_first_of(std::string_view("/\0", 2)) != std::string::npos) fail("slash or NUL in a name", a.filename);
        check_utf8("attachment type", a.mime);
        check_header(a.mime_header);
        (void)lunaro::mime::decode_content(lunaro::text_part_entity(a.mime_header, section));
    }
    (void)lunaro::structure_has_attachments(top);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    mailimap* session = mailimap_new(0, nullptr);
    if (!session) return 0;
    Memory memory;
    memory.data = "* 1 FETCH (UID 7 BODYSTRUCTURE ";
    memory.data.append(in);
    // The parser takes only the completion under the session's current tag.
    memory.data += ")\r\n" + std::to_string(session->imap_tag) + " OK done\r\n";
    mailstream_low* low = mailstream_low_new(&memory, &g_memory_driver);
    session->imap_stream = low ? mailstream_new(low, 8192) : nullptr;
    if (!session->imap_stream) {
        if (low) mailstream_low_free(low);
        mailimap_free(session);
        return 0;
    }
    mailimap_response* response = nullptr;
    if (mailimap_read_line(session) && mailimap_parse_response(session, &response) == MAILIMAP_NO_ERROR &&
        session->imap_response_info && session->imap_response_info->rsp_fetch_list) {
        clist* fetches = session->imap_response_info->rsp_fetch_list;
        for (clistiter* it = clist_begin(fetches); it; it = clist_next(it)) {
            auto* msg_att = static_cast<mailimap_msg_att*>(clist_content(it));
            for (clistiter* a = clist_begin(msg_att->att_list); a; a = clist_next(a)) {
                auto* att = static_cast<mailimap_msg_att_item*>(clist_content(a));
                if (att->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
                mailimap_msg_att_static* st = att->att_data.att_static;
                if (st->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE && st->att_data.att_bodystructure)
                    check_structure(lunaro::body_from_etpan(*st->att_data.att_bodystructure), in);
            }
        }
    }
    if (response) mailimap_response_free(response);
    mailstream_close(session->imap_stream);  // frees `low` through the driver
    session->imap_stream = nullptr;
    mailimap_free(session);
    return 0;
}
