// libFuzzer target over header parsing, text-part decoding, the HTML conversions and the HTML
// sanitiser. Every text these produce must be valid UTF-8, whatever the input; sanitised HTML
// must keep the sanitiser's rules when read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "fuzz/sanitized_invariants.h"
#include "reading/sanitize.h"
#include "sync/bulk_bills.h"
#include "sync/parse/attachment_names.h"
#include "sync/parse/message_header.h"
#include "sync/parse/message_text.h"

namespace {

void check(std::string_view s) {
    if (!lunaro::unicode::is_valid_utf8(s) && !s.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (auto h = lunaro::parse_message_header(in)) {
        check(h->subject);
        check(h->sender_name);
        check(h->sender_addr);
        check(h->to_addrs);
        check(h->cc_addrs);
        check(h->message_id);
        check(h->refs);
        check(h->in_reply_to);
        (void)lunaro::looks_like_bulk(h->fields);
    }
    lunaro::DecodedText d = lunaro::decode_text_part(in);
    check(d.text);
    check(d.html);
    (void)lunaro::looks_like_obligation(d.text, d.text);
    check(lunaro::html_to_text(in));
    check(lunaro::render_html_as_text(in));
    check(lunaro::sanitize_file_name(lunaro::decode_encoded_words(in)));
    lunaro::SanitizedHtml clean = lunaro::sanitize_message_html(in, lunaro::testing::kTestImageRoute);
    check(clean.html);
    std::string problem = lunaro::testing::sanitized_violation(clean.html);
    if (!problem.empty()) {
        std::fprintf(stderr, "sanitised HTML breaks a rule: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
