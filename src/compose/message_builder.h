// The outgoing message: our own RFC 5322 / MIME writer. UTF-8 text everywhere, RFC 2047 words
// for header text that is not plain ASCII, RFC 2231 file names, CRLF line ends, 7bit,
// quoted-printable or base64 bodies (never 8bit), and no header line built from raw user text
// that could end a field early.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/store/accounts.h"

namespace lunaro {

// What the compose form sends; `attachments` are paths, read by the send.
struct OutgoingMessage {
    std::string to;
    std::string cc;
    std::string bcc;
    std::string subject;
    std::string body;
    std::string in_reply_to;
    std::string refs;
    std::vector<std::string> attachments;
};

// One attached file as the receiver sees it.
struct OutgoingAttachment {
    std::string name;
    std::string data;
};

struct OutgoingHeader {
    std::string name;
    std::string value;       // ASCII, unfolded (folding happens when formatting)
    bool prefolded = false;  // value already holds its own folding (CRLF + space)
};

// Header fields in order; a name occurs once.
class HeaderList {
public:
    // Replaces the value of a field of that name (ASCII case-insensitive) in place, else appends.
    void set(std::string name, std::string value, bool prefolded = false);
    void remove(std::string_view name);
    const OutgoingHeader* find(std::string_view name) const;
    const std::vector<OutgoingHeader>& fields() const { return fields_; }
    // Every field folded, each line ending in CRLF.
    std::string format() const;

private:
    std::vector<OutgoingHeader> fields_;
};

struct MimePart {
    HeaderList headers;
    std::string content;  // transfer-encoded
};

struct BuiltMessage {
    HeaderList headers;
    // Single part: the encoded text (its Content-Type is among `headers`). Multipart: empty.
    std::string text;
    // Multipart/mixed: its boundary and parts (text part first).
    std::optional<std::string> boundary;
    std::vector<MimePart> parts;
    std::string envelope_from;               // ASCII form of the sender address
    std::vector<std::string> envelope_to;    // To, Cc, Bcc in field order, duplicates kept

    // The message as octets, every line ending in CRLF.
    std::string format() const;
};

// The sender, the recipients, the reply headers, the text and the attachments as one message.
// The Bcc field is kept only when `keep_bcc` (the Sent copy); the envelope always has Bcc.
Result<BuiltMessage> build_message(const AccountInfo& account, const OutgoingMessage& message,
                                   const std::vector<OutgoingAttachment>& attachments, bool keep_bcc);

// The content type that the receiver sees for a file name, from its extension.
std::string attachment_content_type(std::string_view file_name);

// The In-Reply-To value: trimmed, wrapped in angle brackets unless it already is; none when
// empty or when it holds a control character.
std::optional<std::string> reply_id(std::string_view in_reply_to);
// Whether "name: word" fits on one line of at most 998 octets; a word is never split.
bool header_fits(std::string_view name, std::string_view word);
// References: the words of `refs` wrapped like the reply id (words holding a control character
// or too long for a line of their own skipped), the reply id appended unless already there (or
// too long), joined by single spaces; folded between ids when written.
std::string reference_chain(std::string_view refs, const std::string& reply_id);

// "Tue, 05 Mar 2024 09:04:05 +0000": English names whatever the locale.
std::string rfc5322_date(int64_t unix_seconds);

// UTF-8 text as RFC 2047 encoded words ("=?utf-8?b?...?="), each at most 75 octets, whole
// characters per word, separated by single spaces.
std::string encode_words(std::string_view utf8);

// The Content-Disposition value for an attachment (folded when it has continuations).
std::string attachment_disposition(std::string_view file_name);

// The Content-Transfer-Encoding chosen for an outgoing part (its own name: the parser has the
// encodings it reads under TransferEncoding).
enum class OutgoingEncoding { SevenBit, QuotedPrintable, Base64 };
const char* transfer_encoding_name(OutgoingEncoding e);

// Bare line feeds become CRLF.
std::string normalize_line_ends(std::string_view text);
// The encoding for text whose line ends are already CRLF.
OutgoingEncoding choose_text_encoding(std::string_view crlf_text);
// 7bit only for short-lined ASCII with CRLF line ends and no NUL, else base64: the bytes must
// come back unchanged.
OutgoingEncoding choose_binary_encoding(std::string_view data);
std::string encode_quoted_printable(std::string_view crlf_text);
// Base64 in lines of 76 characters joined by CRLF (no final line break).
std::string encode_base64_lines(std::string_view data);

}  // namespace lunaro
