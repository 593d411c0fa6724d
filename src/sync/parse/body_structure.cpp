/*
 * Turns a body structure parsed by libetpan's IMAP code into a BodyNode tree, and works out from
 * that tree which sections hold readable text and which are attachments. body_from_etpan builds
 * the tree; select_text_parts, walk_body_structure and structure_has_attachments then only read
 * it. The text walk and the attachment walk number sections alike, so their paths can be used side
 * by side. Attachment names are read from the part's parameters, strictly first and then
 * leniently, before one is made up from the path. Recursion is bounded by kMaxBodyDepth both when
 * the tree is built and when it is walked. uid_set_string stands apart and formats message numbers
 * for an IMAP command.
 */
#include "sync/parse/body_structure.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <charconv>

#include "core/error_model.h"
#include "base/unicode.h"
#include "platform/mime.h"
#include "sync/parse/attachment_names.h"

namespace lunaro {
namespace {

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

// A null pointer becomes an empty string, so later code cannot tell an absent text from an empty
// one.
std::string text_of(const char* s) { return s ? unicode::repair_utf8(s) : std::string(); }

// Order and duplicates are kept, because the lookups further down let the first matching parameter
// win.
std::vector<MimeParam> params_of(const mailimap_body_fld_param* p) {
    std::vector<MimeParam> out;
    if (!p || !p->pa_list) return out;
    for (clistiter* it = clist_begin(p->pa_list); it; it = clist_next(it)) {
        auto* sp = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
        if (!sp) continue;
        out.push_back({text_of(sp->pa_name), text_of(sp->pa_value)});
    }
    return out;
}

// Without fields the node keeps its default values. A missing encoding alone likewise leaves
// node.encoding as it was.
void read_fields(const mailimap_body_fields* f, BodyNode& node) {
    if (!f) return;
    node.params = params_of(f->bd_parameter);
    node.size = f->bd_size;
    if (const mailimap_body_fld_enc* e = f->bd_encoding) {
        switch (e->enc_type) {
            case MAILIMAP_BODY_FLD_ENC_7BIT: node.encoding = TransferEncoding::SevenBit; break;
            case MAILIMAP_BODY_FLD_ENC_8BIT: node.encoding = TransferEncoding::EightBit; break;
            case MAILIMAP_BODY_FLD_ENC_BINARY: node.encoding = TransferEncoding::Binary; break;
            case MAILIMAP_BODY_FLD_ENC_BASE64: node.encoding = TransferEncoding::Base64; break;
            case MAILIMAP_BODY_FLD_ENC_QUOTED_PRINTABLE: node.encoding = TransferEncoding::QuotedPrintable; break;
            default:
                node.encoding = TransferEncoding::Other;
                // The server's own wording is kept only here, since build_mime_header needs it
                // when encoding_name has no name to offer.
                node.encoding_text = text_of(e->enc_value);
                break;
        }
    }
}

// An empty result is meaningful: map_1part takes it as an unreadable type and turns the node into
// text/plain.
std::string basic_type(const mailimap_media_basic* m) {
    if (!m) return {};
    switch (m->med_type) {
        case MAILIMAP_MEDIA_BASIC_APPLICATION: return "application";
        case MAILIMAP_MEDIA_BASIC_AUDIO: return "audio";
        case MAILIMAP_MEDIA_BASIC_IMAGE: return "image";
        case MAILIMAP_MEDIA_BASIC_MESSAGE: return "message";
        case MAILIMAP_MEDIA_BASIC_VIDEO: return "video";
        default: return text_of(m->med_basic_type);
    }
}

// Declared ahead because map_1part and map_body call each other: an enclosed message holds a whole
// body of its own.
BodyNode map_body(const mailimap_body& body, int depth);

void map_1part(const mailimap_body_type_1part& p, BodyNode& node, int depth) {
    switch (p.bd_type) {
        case MAILIMAP_BODY_TYPE_1PART_BASIC:
            node.kind = BodyNode::Kind::Basic;
            if (const auto* b = p.bd_data.bd_type_basic) {
                node.type = basic_type(b->bd_media_basic);
                if (b->bd_media_basic) node.subtype = text_of(b->bd_media_basic->med_subtype);
                read_fields(b->bd_fields, node);
            }
            break;
        case MAILIMAP_BODY_TYPE_1PART_TEXT:
            node.kind = BodyNode::Kind::Text;
            node.type = "text";
            if (const auto* t = p.bd_data.bd_type_text) {
                node.subtype = text_of(t->bd_media_text);
                read_fields(t->bd_fields, node);
            }
            break;
        case MAILIMAP_BODY_TYPE_1PART_MSG:
            node.kind = BodyNode::Kind::Message;
            node.type = "message";
            node.subtype = "rfc822";
            if (const auto* m = p.bd_data.bd_type_msg) {
                read_fields(m->bd_fields, node);
                // The subject is stored as raw bytes, unlike the other texts, and walk_at repairs
                // it before decoding. A null subject leaves the optional unset, which keeps the
                // made-up file name in place.
                if (m->bd_envelope && m->bd_envelope->env_subject)
                    node.envelope_subject = std::string(m->bd_envelope->env_subject);
                // At the depth limit the message node stays but has no body. The text walk then
                // finds nothing in it, while walk_at still lists the message as an attachment.
                if (m->bd_body && depth < kMaxBodyDepth)
                    node.body = std::make_unique<BodyNode>(map_body(*m->bd_body, depth + 1));
            }
            break;
        default:
            node.kind = BodyNode::Kind::Basic;
            break;
    }
    // A type the server could not read (it reports it empty) is text/plain (RFC 2045 5.2).
    if (node.kind == BodyNode::Kind::Basic && node.type.empty()) {
        // This has to come after the switch, which may leave the type empty, and it changes the
        // kind too: the part then counts as body text unless its disposition says attachment.
        // Size, parameters and encoding read above are kept.
        node.kind = BodyNode::Kind::Text;
        node.type = "text";
        node.subtype = "plain";
    }
    // Extension data is optional in IMAP. Without it the disposition stays unset, and
    // is_attachment_disposition answers false.
    if (p.bd_ext_1part && p.bd_ext_1part->bd_disposition) {
        const mailimap_body_fld_dsp* d = p.bd_ext_1part->bd_disposition;
        node.disposition = BodyDisposition{text_of(d->dsp_type), params_of(d->dsp_attributes)};
    }
}

// depth counts multiparts and enclosed messages alike, starting from 0 at the root. A null body
// pointer gives a node with default values rather than a failure.
BodyNode map_body(const mailimap_body& body, int depth) {
    BodyNode node;
    if (body.bd_type == MAILIMAP_BODY_MPART) {
        node.kind = BodyNode::Kind::Multipart;
        node.type = "multipart";
        const mailimap_body_type_mpart* mp = body.bd_data.bd_body_mpart;
        if (!mp) return node;
        node.subtype = text_of(mp->bd_media_subtype);
        // A multipart at the limit keeps its subtype but gets no children, so the deepest node in
        // the tree sits at depth kMaxBodyDepth.
        if (depth >= kMaxBodyDepth || !mp->bd_list) return node;
        for (clistiter* it = clist_begin(mp->bd_list); it; it = clist_next(it))
            if (auto* child = static_cast<const mailimap_body*>(clist_content(it)))
                node.children.push_back(map_body(*child, depth + 1));
        return node;
    }
    if (body.bd_data.bd_body_1part) map_1part(*body.bd_data.bd_body_1part, node, depth);
    return node;
}

// Works on a copy, so siblings can each extend the same parent path.
PartPath extended(const PartPath& path, std::uint32_t n) {
    PartPath p = path;
    p.push_back(n);
    return p;
}

void collect_text_parts_at(const BodyNode& node, const PartPath& path, std::vector<TextPart>& list, int depth) {
    if (depth > kMaxBodyDepth) return;
    switch (node.kind) {
        case BodyNode::Kind::Multipart: {
            std::uint32_t n = 0;
            // The number goes up for each child, including those that yield no text, because the
            // server counts them too. Skipping one would shift the paths of the parts after it.
            for (const BodyNode& child : node.children) collect_text_parts_at(child, extended(path, ++n), list, depth + 1);
            break;
        }
        case BodyNode::Kind::Message: {
            if (!node.body) break;
            const PartPath own = path.empty() ? PartPath{1} : path;  // a single-part message's body is section 1
            // A multipart directly inside a message has no number of its own, so its children
            // extend the message's path. A single body does have one: a plain text inside message
            // 2 is section 2.1.
            if (node.body->kind == BodyNode::Kind::Multipart) collect_text_parts_at(*node.body, own, list, depth + 1);
            else collect_text_parts_at(*node.body, extended(own, 1), list, depth + 1);
            break;
        }
        case BodyNode::Kind::Text:
            // A root text has an empty path and is left out here; select_text_parts answers for it
            // beforehand. The disposition test is the opposite of the one in walk_at, so a text
            // part never lands in both lists.
            if (!path.empty() && !is_attachment_disposition(node) && is_text_subtype(node.subtype))
                list.push_back({path, ascii_lower(node.subtype),
                                build_mime_header(node.type, node.subtype, node.params, node.encoding, node.encoding_text)});
            break;
        case BodyNode::Kind::Basic:
            break;
    }
}

AttachmentPart describe_node(const BodyNode& node, const PartPath& path) {
    return describe_attachment_part(path, node.type, node.subtype, node.params, node.disposition, node.encoding,
                                    node.encoding_text, node.size);
}

// Unlike the text walk, this one does not enter an enclosed message: the message is listed as one
// attachment, and files inside it are not listed separately.
void walk_at(const BodyNode& node, const PartPath& path, std::vector<AttachmentPart>& list, int depth) {
    if (depth > kMaxBodyDepth) return;
    // A message whose whole body is one file or one enclosed message: that body, section 1, is
    // its attachment, or the file could not be opened or saved at all.
    const PartPath leaf_path = path.empty() ? PartPath{1} : path;
    switch (node.kind) {
        case BodyNode::Kind::Multipart: {
            // Must count exactly as collect_text_parts_at does, or the paths in the two lists
            // would disagree.
            std::uint32_t n = 0;
            for (const BodyNode& child : node.children) walk_at(child, extended(path, ++n), list, depth + 1);
            break;
        }
        case BodyNode::Kind::Basic:
            list.push_back(describe_node(node, leaf_path));
            break;
        case BodyNode::Kind::Text:
            if (!path.empty() && is_attachment_disposition(node)) list.push_back(describe_node(node, path));
            break;
        case BodyNode::Kind::Message: {
            AttachmentPart part = describe_node(node, leaf_path);
            // The prefix "del-" marks a name made up by describe_attachment_part. The subject says
            // more, so an unnamed message at path 3 with the subject "Hello" becomes "Hello.eml"
            // instead of "del-3.eml".
            if (part.filename.rfind("del-", 0) == 0 && node.envelope_subject) {
                std::string decoded = decode_encoded_words(unicode::repair_utf8(*node.envelope_subject));
                // A blank subject keeps the name made from the path. Passed on, it would come back
                // from sanitize_file_name as the fixed fallback word, with no path to tell several
                // such messages apart.
                if (!unicode::trim_white_space(decoded).empty()) {
                    std::string base = sanitize_file_name(decoded);
                    // Four bytes are held back for ".eml", so the stem gets at most 251 and the
                    // whole name at most 255. Cutting after the append could lose the extension.
                    part.filename = std::string(unicode::truncate_bytes(base, kMaxFileNameBytes - 4)) + ".eml";
                }
            }
            list.push_back(std::move(part));
            break;
        }
    }
}

// Applies the rules of walk_at to a node below the root, but stops at the first hit and builds no
// names. A change to what walk_at lists has to be made here as well. A multipart without children
// gives false.
bool child_qualifies(const BodyNode& node, int depth) {
    if (depth > kMaxBodyDepth) return false;
    switch (node.kind) {
        case BodyNode::Kind::Basic:
        case BodyNode::Kind::Message:
            return true;
        case BodyNode::Kind::Text:
            return is_attachment_disposition(node);
        case BodyNode::Kind::Multipart:
            return std::any_of(node.children.begin(), node.children.end(),
                               [depth](const BodyNode& c) { return child_qualifies(c, depth + 1); });
    }
    return false;
}

// Null for Other tells build_mime_header to write the server's text instead.
const char* encoding_name(TransferEncoding e) {
    switch (e) {
        case TransferEncoding::SevenBit: return "7bit";
        case TransferEncoding::EightBit: return "8bit";
        case TransferEncoding::Binary: return "binary";
        case TransferEncoding::Base64: return "base64";
        case TransferEncoding::QuotedPrintable: return "quoted-printable";
        case TransferEncoding::Other: break;
    }
    return nullptr;
}

// Server texts go into a header of our own making: a line break or NUL would start a new field.
void append_header_safe(std::string& out, std::string_view s) {
    for (char c : s) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

}  // namespace

// Joins the numbers with dots, so {2, 1, 3} gives "2.1.3". The empty path of the root gives an
// empty string.
std::string path_text(const PartPath& path) {
    std::string out;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (i) out.push_back('.');
        char buf[12];
        auto r = std::to_chars(buf, buf + sizeof buf, path[i]);
        out.append(buf, r.ptr);
    }
    return out;
}

// The root starts at depth 0, the same origin walk_body_structure uses, so the limit falls at the
// same level in both.
BodyNode body_from_etpan(const mailimap_body& body) { return map_body(body, 0); }

// The type is compared without regard to case. A missing disposition, or another one such as
// "inline", gives false.
bool is_attachment_disposition(const BodyNode& node) {
    return node.disposition && ascii_iequal(node.disposition->type, "attachment");
}

bool is_text_subtype(std::string_view subtype) {
    std::string s = ascii_lower(subtype);
    return s == "plain" || s == "html";
}

void collect_text_parts(const BodyNode& node, const PartPath& path, std::vector<TextPart>& list) {
    // A walk that starts below the root counts the length of its path as depth already used.
    collect_text_parts_at(node, path, list, static_cast<int>(path.size()));
}

// There are three outcomes: nothing to show, the whole body when the message is a single text, or
// a list of sections. The single text is settled first because the walk gives no path for it.
TextPlan select_text_parts(const BodyNode& structure) {
    switch (structure.kind) {
        case BodyNode::Kind::Basic:
            return TextPlanNone{};
        case BodyNode::Kind::Text:
            if (is_text_subtype(structure.subtype)) return TextPlanWhole{};
            return TextPlanNone{};
        case BodyNode::Kind::Message:
        case BodyNode::Kind::Multipart:
            break;
    }
    std::vector<TextPart> all;
    collect_text_parts(structure, {}, all);
    std::vector<TextPart> parts;
    std::size_t plain = 0;
    // Plain parts are taken before HTML ones whatever their order in the message: HTML at 1 and
    // plain at 2 give the list 2, 1. Each kind has its own limit, so a great many of one cannot
    // crowd out the other.
    for (const TextPart& p : all)
        if (p.subtype == "plain" && plain < kMaxTextPartsPerKind) { parts.push_back(p); ++plain; }
    std::size_t html = 0;
    for (const TextPart& p : all)
        if (p.subtype == "html" && html < kMaxTextPartsPerKind) { parts.push_back(p); ++html; }
    // An empty list is reported as TextPlanNone, so a returned list holds at least one part.
    if (parts.empty()) return TextPlanNone{};
    return parts;
}

std::vector<AttachmentPart> walk_body_structure(const BodyNode& structure) {
    std::vector<AttachmentPart> list;
    walk_at(structure, {}, list, 0);
    return list;
}

// Agrees with whether walk_body_structure would return anything. A root text is false even with an
// attachment disposition, since walk_at skips it for its empty path.
bool structure_has_attachments(const BodyNode& structure) {
    switch (structure.kind) {
        case BodyNode::Kind::Text: return false;
        case BodyNode::Kind::Basic: return true;
        case BodyNode::Kind::Message: return true;
        case BodyNode::Kind::Multipart:
            // The children start at depth 1, as they do in walk_at.
            return std::any_of(structure.children.begin(), structure.children.end(),
                               [](const BodyNode& c) { return child_qualifies(c, 1); });
    }
    return false;
}

namespace {

// A character that is no digit gives -1, the same mark percent_decoded uses for a position past
// the end.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Strict: a name exactly as the sender wrote it, or none. Lossy: the best reading of a name
// written wrongly (an unknown charset, a byte invalid in it, a missing charset prefix), so that
// the file keeps a name that resembles its own rather than a made-up one.
enum class Reading { Strict, Lossy };

// RFC 2231 percent-encoding undone; a stray or truncated "%" gives none, or stays as it is.
std::optional<std::string> percent_decoded(std::string_view v, Reading reading) {
    std::string out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '%') {
            out.push_back(v[i]);
            continue;
        }
        // The bounds are tested before reading, so a value ending in "%4" gets -1 for the second
        // digit and is handled as a stray "%".
        const int hi = i + 1 < v.size() ? hex_digit(v[i + 1]) : -1;
        const int lo = i + 2 < v.size() ? hex_digit(v[i + 2]) : -1;
        if (hi < 0 || lo < 0) {
            if (reading == Reading::Strict) return std::nullopt;
            // Only the "%" is written and the characters after it go through the loop as usual:
            // "a%20b%zz" reads leniently as "a b%zz", while the strict reading gives none.
            out.push_back('%');
            continue;
        }
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this moves past all three characters of the escape.
        i += 2;
    }
    return out;
}

// "charset'language'octets": the charset and the rest; none without both quotes.
std::optional<std::pair<std::string, std::string_view>> split_extended(std::string_view v) {
    const std::size_t q1 = v.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    const std::size_t q2 = v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    // The language between the quotes is dropped: "utf-8'da'a%20b.txt" gives "utf-8" and
    // "a%20b.txt". The second half is a view into v, so the caller's string must outlive it.
    return std::make_pair(std::string(v.substr(0, q1)), v.substr(q2 + 1));
}

std::optional<std::string> in_charset(std::string_view bytes, const std::string& charset, Reading reading) {
    // The lossy reading leaves before the checks below, so the converter may receive an empty
    // charset there.
    if (reading == Reading::Lossy) return mime::convert_charset_lossy(bytes, charset);
    // No charset named: only UTF-8 (ASCII included) can be taken as it is.
    if (charset.empty()) {
        if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
        return std::string(bytes);
    }
    return mime::convert_charset_strict(bytes, charset);
}

// "charset'language'octets", or in a lossy reading octets without the prefix.
std::optional<std::pair<std::string, std::string_view>> split_for(std::string_view v, Reading reading) {
    if (auto parts = split_extended(v)) return parts;
    if (reading == Reading::Lossy) return std::make_pair(std::string(), v);
    return std::nullopt;
}

// Handles both RFC 2231 forms: one value under "filename*", or numbered sections such as
// "filename*0*" and "filename*1". The plain "filename" is not looked at here; parameter_value
// reads it.
std::optional<std::string> extended_value(const std::vector<MimeParam>& params, std::string_view name, Reading reading) {
    const MimeParam* single = nullptr;
    struct Segment {
        bool encoded = false;
        const std::string* value = nullptr;
    };
    std::vector<Segment> segments;
    for (const MimeParam& p : params) {
        // The length test comes first because p.name[name.size()] is read afterwards. The star
        // must follow the name directly, so neither "filename" nor "filenames*" matches.
        if (p.name.size() <= name.size() || !ascii_iequal(std::string_view(p.name).substr(0, name.size()), name) ||
            p.name[name.size()] != '*')
            continue;
        std::string_view rest = std::string_view(p.name).substr(name.size() + 1);
        if (rest.empty()) {
            if (!single) single = &p;
            continue;
        }
        // A star at the end marks a percent-encoded section: "filename*1*" is section 1, encoded,
        // and "filename*1" is section 1, taken literally.
        const bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        // A section number: decimal, no leading zero, and not absurdly many.
        unsigned n = 0;
        // The end check rejects "1x", where parsing stops early, and an empty number fails with an
        // error. The upper bound also caps the resize below, which a sender's number would
        // otherwise control.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        if (ec != std::errc() || end != rest.data() + rest.size() || (rest.size() > 1 && rest[0] == '0') || n >= 1000)
            continue;
        // Sections may arrive in any order. A skipped number leaves an entry with a null value,
        // which the joining loop treats as a gap.
        if (segments.size() <= n) segments.resize(n + 1);
        // The first of two sections with the same number wins.
        if (!segments[n].value) segments[n] = Segment{encoded, &p.value};
    }
    // The single form has precedence. If it cannot be read, the numbered sections still get their
    // chance.
    if (single) {
        if (auto parts = split_for(single->value, reading)) {
            if (auto bytes = percent_decoded(parts->second, reading))
                if (auto text = in_charset(*bytes, parts->first, reading)) return text;
        }
    }
    // Section 0 is required, as the name begins there and the charset can stand nowhere else.
    if (segments.empty() || !segments[0].value) return std::nullopt;
    std::string charset;
    std::string bytes;
    // Joining stops at the first gap: of sections 0, 1 and 3, only 0 and 1 are used.
    for (std::size_t i = 0; i < segments.size() && segments[i].value; ++i) {
        std::string_view v = *segments[i].value;
        if (!segments[i].encoded) {
            bytes.append(v);  // a plain section is taken as it stands
            continue;
        }
        // Only an encoded first section carries the charset prefix. If section 0 is plain the
        // charset stays empty, and a strict reading then accepts only valid UTF-8.
        if (i == 0) {
            auto parts = split_for(v, reading);
            if (!parts) return std::nullopt;
            charset = parts->first;
            v = parts->second;
        }
        auto decoded = percent_decoded(v, reading);
        if (!decoded) return std::nullopt;
        bytes += *decoded;
    }
    // The charset is applied after joining, because a character may be split between sections:
    // "utf-8''r%C3" followed by "%B8d" is valid only as a whole, and gives "rød".
    return in_charset(bytes, charset, reading);
}

}  // namespace

// A readable extended value wins over the plain parameter, where encoded words are decoded
// instead. The lossy reading is left to describe_attachment_part, so that it cannot displace a
// well-formed name in another parameter.
std::optional<std::string> parameter_value(const std::vector<MimeParam>& params, std::string_view name) {
    if (auto v = extended_value(params, name, Reading::Strict)) return v;
    for (const MimeParam& p : params)
        if (ascii_iequal(p.name, name)) return decode_encoded_words(p.value);
    return std::nullopt;
}

AttachmentPart describe_attachment_part(const PartPath& path, std::string_view type, std::string_view subtype,
                                        const std::vector<MimeParam>& params,
                                        const std::optional<BodyDisposition>& disposition,
                                        TransferEncoding encoding, std::string_view encoding_text,
                                        std::uint32_t size) {
    AttachmentPart part;
    std::optional<std::string> name;
    // The order is strict "filename", strict "name", lossy "filename", lossy "name". A correct
    // "name" therefore beats a damaged "filename". A parameter present but empty counts as found
    // and ends the search.
    if (disposition) name = parameter_value(disposition->params, "filename");
    if (!name) name = parameter_value(params, "name");
    // A name written wrongly is read as well as it can be before the file is given a made-up one.
    if (!name && disposition) name = extended_value(disposition->params, "filename", Reading::Lossy);
    if (!name) name = extended_value(params, "name", Reading::Lossy);
    if (name) {
        part.filename = sanitize_file_name(*name);
    } else {
        std::string sub = ascii_lower(subtype);
        // A few subtypes get their usual extension and the others serve as their own: image/jpeg
        // at path 2.1 becomes "del-2.1.jpg", application/pdf at 3 becomes "del-3.pdf".
        std::string ext = sub == "rfc822" ? "eml" : sub == "jpeg" ? "jpg" : sub == "plain" ? "txt" : sub;
        // The subtype comes from the server: no character a file name cannot hold.
        std::string fallback = "del-" + path_text(path) + "." + replace_reserved_file_name_characters(ext);
        // The subtype can be of any length, so the result is cut. The cut is at the end, which
        // keeps the "del-" prefix that walk_at looks for.
        part.filename = std::string(unicode::truncate_bytes(fallback, kMaxFileNameBytes));
    }
    part.mime = ascii_lower(type) + "/" + ascii_lower(subtype);
    // The header gets type and subtype in the server's own case, while part.mime is in lower case
    // for comparing.
    part.mime_header = build_mime_header(type, subtype, params, encoding, encoding_text);
    part.path = path;
    part.size = size;
    return part;
}

// Rebuilds the two header fields that describe how a part is decoded, for example Content-Type:
// text/plain; charset="utf-8" and then Content-Transfer-Encoding: base64. Each ends in CRLF, and
// no blank line follows to close the header.
std::string build_mime_header(std::string_view type, std::string_view subtype, const std::vector<MimeParam>& params,
                              TransferEncoding encoding, std::string_view encoding_text) {
    std::string out = "Content-Type: ";
    append_header_safe(out, type);
    out.push_back('/');
    append_header_safe(out, subtype);
    for (const MimeParam& p : params) {
        out += "; ";
        append_header_safe(out, p.name);
        out += "=\"";
        // Quotes and backslashes are escaped because the value is written between quotes: a bare
        // quote would end it early, and the rest would be read as further parameters.
        std::string value;
        for (char c : p.value) {
            if (c == '\\') value += "\\\\";
            else if (c == '"') value += "\\\"";
            else value.push_back(c);
        }
        append_header_safe(out, value);
        out.push_back('"');
    }
    out += "\r\nContent-Transfer-Encoding: ";
    if (const char* name = encoding_name(encoding)) out += name;
    else append_header_safe(out, encoding_text);
    out += "\r\n";
    return out;
}

// Writes an IMAP sequence set, with runs shortened to ranges: 7, 3, 4, 5, 3 becomes "3:5,7". The
// list is taken by value, so sorting leaves the caller's order alone. An empty list gives an empty
// string.
std::string uid_set_string(std::vector<std::uint32_t> uids) {
    // Sorting has to come first, as unique drops only neighbouring duplicates and the range search
    // expects rising numbers.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::string out;
    auto append_num = [&out](std::uint32_t v) {
        // The largest 32-bit value has ten digits, so the conversion fits. to_chars writes no
        // terminator, hence the append up to r.ptr.
        char buf[12];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    };
    for (std::size_t i = 0; i < uids.size();) {
        // j moves to the last number of the run starting at i. Adding 1 to the largest possible
        // value would wrap to 0, but that value is last in the sorted list, so the length test
        // ends the loop first.
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
        if (!out.empty()) out.push_back(',');
        append_num(uids[i]);
        // A run of one is written as a single number, and a run of two already becomes a range
        // such as "3:4".
        if (j > i) {
            out.push_back(':');
            append_num(uids[j]);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace lunaro
