// What a message's BODYSTRUCTURE says to fetch and store: the text plan, the attachment
// list and the synthetic MIME headers used later to decode single parts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct mailimap_body;

namespace lunaro {

// IMAP section numbers; the top node has the empty path.
using PartPath = std::vector<std::uint32_t>;
std::string path_text(const PartPath& path);  // "1.2"

// Walks stop this deep; deeper subtrees give no text parts and no attachments.
inline constexpr int kMaxBodyDepth = 64;

struct MimeParam {
    std::string name;
    std::string value;
};

struct BodyDisposition {
    std::string type;  // "attachment", "inline", ...
    std::vector<MimeParam> params;
};

enum class TransferEncoding { SevenBit, EightBit, Binary, Base64, QuotedPrintable, Other };

struct BodyNode {
    enum class Kind { Basic, Text, Message, Multipart };
    Kind kind = Kind::Basic;
    std::string type;     // leaves: as the server sent it
    std::string subtype;
    std::vector<MimeParam> params;  // Content-Type parameters, in server order
    std::optional<BodyDisposition> disposition;
    TransferEncoding encoding = TransferEncoding::SevenBit;
    std::string encoding_text;  // the server's text when `encoding` is Other
    std::uint32_t size = 0;     // octets as encoded for transfer
    std::optional<std::string> envelope_subject;  // Message: raw octets of the envelope subject
    std::unique_ptr<BodyNode> body;               // Message: the encapsulated body (may be absent)
    std::vector<BodyNode> children;               // Multipart
};

// Maps libetpan's parsed BODYSTRUCTURE onto our tree. Texts are repaired to valid UTF-8;
// subtrees deeper than kMaxBodyDepth are left out.
BodyNode body_from_etpan(const mailimap_body& body);

struct TextPart {
    PartPath path;
    std::string subtype;  // "plain" or "html"
    std::string mime_header;
};

struct AttachmentPart {
    PartPath path;
    std::string filename;
    std::string mime;  // "type/subtype", lower-cased
    std::string mime_header;
    std::uint32_t size = 0;
};

// Fetch BODY.PEEK[TEXT] and decode it with the message's own header fields.
struct TextPlanWhole {};
// Fetch nothing.
struct TextPlanNone {};
using TextPlan = std::variant<TextPlanWhole, std::vector<TextPart>, TextPlanNone>;

inline constexpr std::size_t kMaxTextPartsPerKind = 10;

bool is_attachment_disposition(const BodyNode& node);
bool is_text_subtype(std::string_view subtype);
void collect_text_parts(const BodyNode& node, const PartPath& path, std::vector<TextPart>& list);
TextPlan select_text_parts(const BodyNode& structure);

std::vector<AttachmentPart> walk_body_structure(const BodyNode& structure);
bool structure_has_attachments(const BodyNode& structure);

// The value of the parameter `name`, UTF-8: its RFC 2231 form first ("name*" with a charset and
// language, or the continuations "name*0", "name*0*", "name*1", ... with percent-encoding), then
// the plain "name" (encoded words decoded). A form whose encoding or charset does not decode is
// passed over for the next; none when no form gives a value.
std::optional<std::string> parameter_value(const std::vector<MimeParam>& params, std::string_view name);

AttachmentPart describe_attachment_part(const PartPath& path, std::string_view type, std::string_view subtype,
                                        const std::vector<MimeParam>& params,
                                        const std::optional<BodyDisposition>& disposition,
                                        TransferEncoding encoding, std::string_view encoding_text,
                                        std::uint32_t size);

std::string build_mime_header(std::string_view type, std::string_view subtype, const std::vector<MimeParam>& params,
                              TransferEncoding encoding, std::string_view encoding_text);

// The IMAP UID set of a list of UIDs: "1,3:5,10".
std::string uid_set_string(std::vector<std::uint32_t> uids);

}  // namespace lunaro
