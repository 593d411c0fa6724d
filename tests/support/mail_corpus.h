// Generated test messages of the shapes a mailbox holds: plain, HTML only, alternative, with
// attachments, forwarded messages, reference chains and very large bodies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lunaro::testing {

enum class MessageShape { Plain, HtmlOnly, Alternative, WithAttachment, Forwarded, TwoPlainOneHtml, ImageOnly };

struct MessageSpec {
    MessageShape shape = MessageShape::Plain;
    int number = 0;  // goes into the subject, the Message-ID and the body
    std::string subject;          // default "Besked {number}"
    std::string in_reply_to;      // a Message-ID without brackets; also References
    size_t body_bytes = 0;        // pad the (first) text part to at least this size
    std::string extra_headers;    // raw lines, each ending in CRLF
};

// The Message-ID (without brackets) of message `number`.
std::string corpus_message_id(int number);
std::string make_message(const MessageSpec& spec);

// The shape of message i of the benchmark corpus: half alternative, a fifth HTML only, a fifth
// plain, a tenth with attachments (some of them forwarded messages).
MessageSpec corpus_spec(int i);

}  // namespace lunaro::testing
