/*
 * Turns raw message bytes and raw header values into plain C++ values by way of GMime, with iconv
 * for the charsets. Parsing an entity, undoing its transfer encoding and converting its charset
 * are separate steps, so callers can stop at octets or go on to UTF-8 text. The parser options are
 * one shared object, built on first use together with GMime itself, and have to exist before other
 * GMime calls. Where GMime drops or refuses input that mail really contains (unpadded base64, a
 * name with an empty address, old years), a helper here steps in before or after it.
 */
#include "platform/mime.h"

#include <gmime/gmime.h>

#include <iconv.h>

#include <cerrno>
#include <memory>

#include "base/unicode.h"

namespace lunaro::mime {
namespace {

// One message that takes the parser through every kind of part and transfer encoding the
// decoders meet, so that each class they use is registered and set up by then.
constexpr std::string_view kWarmUpMessage =
    "From: A <a@example.test>, Gruppe: b@example.test;\r\n"
    "Subject: =?utf-8?q?pr=C3=B8ve?=\r\nMessage-ID: <w@example.test>\r\nReferences: <v@example.test>\r\n"
    "Date: Mon, 7 Dec 2026 10:00:00 +0100\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n"
    "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
    "--a\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
    "pr=F8ve\r\n--a\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "PHA+aGVqPC9wPg==\r\n--a--\r\n"
    "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: indre\r\n\r\nhej\r\n"
    "--m\r\nContent-Type: application/octet-stream; name=\"x.bin\"\r\nContent-Disposition: attachment; "
    "filename=\"x.bin\"\r\nContent-Transfer-Encoding: x-uuencode\r\n\r\nbegin 644 x.bin\r\n!80``\r\n`\r\nend\r\n"
    "--m\r\nContent-Type: multipart/signed; boundary=\"s\"; protocol=\"application/pgp-signature\"\r\n\r\n"
    "--s\r\nContent-Type: text/plain\r\n\r\nx\r\n--s\r\nContent-Type: application/pgp-signature\r\n\r\ny\r\n--s--\r\n"
    "--m\r\nContent-Type: multipart/encrypted; boundary=\"e\"; protocol=\"application/pgp-encrypted\"\r\n\r\n"
    "--e\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n--e\r\n"
    "Content-Type: application/octet-stream\r\n\r\nz\r\n--e--\r\n"
    "--m\r\nContent-Type: application/pkcs7-mime; smime-type=enveloped-data\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nAA==\r\n--m--\r\n";

// Called for each part of the warm-up message. Fetching the type and disposition and decoding the
// content into a stream that is thrown away makes GMime use the classes a real decode would use;
// the result itself is of no interest.
void warm_up_part(GMimeObject*, GMimeObject* part, gpointer) {
    g_mime_object_get_content_type(part);
    g_mime_object_get_content_disposition(part);
    if (GMIME_IS_PART(part)) {
        if (GMimeDataWrapper* wrapper = g_mime_part_get_content(GMIME_PART(part))) {
            GMimeStream* sink = g_mime_stream_mem_new();
            g_mime_data_wrapper_write_to_stream(wrapper, sink);
            g_object_unref(sink);
        }
    }
}

// Sets up the class of every GMime and address type registered so far.
void set_up_classes(GType parent) {
    guint n = 0;
    GType* children = g_type_children(parent, &n);
    for (guint i = 0; i < n; ++i) {
        std::string_view name = g_type_name(children[i]);
        // The name decides only which classes are set up here. The recursion goes on below other
        // types too, because a GMime type may descend from one that is not named so.
        if (name.rfind("GMime", 0) == 0 || name.rfind("Internet", 0) == 0)
            g_type_class_unref(g_type_class_ref(children[i]));
        set_up_classes(children[i]);
    }
    // g_type_children hands over the array, so it is freed at each level of the recursion.
    g_free(children);
}

// Gives the one options object, which is never freed and lives as long as the process. C++ runs
// the initialiser of a local static once and makes other threads wait for it, so they all see a
// finished set-up.
GMimeParserOptions* parser_options() {
    // GLib sets up a class at its first use, guarded by locks ThreadSanitizer cannot see. Doing it
    // here, inside a static initialisation every parse goes through, makes the order visible: no
    // worker thread ever meets a class while another is still setting it up.
    static GMimeParserOptions* options = [] {
        // GMime has to be initialised before the options or any stream is created.
        g_mime_init();
        GMimeParserOptions* o = g_mime_parser_options_new();
        // 8-bit header text: UTF-8 when it is valid, else the usual Western charset.
        const char* fallback[] = {"utf-8", "windows-1252", nullptr};
        // GMime reads the list up to the null pointer, and the order matters: windows-1252 accepts
        // nearly any byte, so placed first it would hide valid UTF-8.
        g_mime_parser_options_set_fallback_charsets(o, fallback);

        GMimeStream* stream = g_mime_stream_mem_new_with_buffer(kWarmUpMessage.data(), kWarmUpMessage.size());
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        if (GMimeMessage* message = g_mime_parser_construct_message(parser, o)) {
            g_mime_message_foreach(message, warm_up_part, nullptr);
            if (InternetAddressList* from = g_mime_message_get_from(message))
                for (int i = 0; i < internet_address_list_length(from); ++i)
                    internet_address_get_name(internet_address_list_get_address(from, i));
            g_object_unref(message);
        }
        g_object_unref(parser);
        g_object_unref(stream);
        // This has to follow the warm-up parse: the walk finds only types already registered, and
        // GLib types are registered when first used.
        set_up_classes(G_TYPE_OBJECT);
        return o;
    }();
    return options;
}

// Releases one GObject reference, so GPtr suits only pointers whose reference the caller owns.
// Borrowed pointers, such as the parts of a multipart, must stay raw or they would be released
// twice.
struct Unref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, Unref>;

// Takes ownership of a string allocated by GLib: it is copied with its UTF-8 repaired, then freed.
// Null becomes the empty string, so callers can pass on a GMime result unchecked.
std::string take_gstring(char* s) {
    if (!s) return {};
    std::string out = unicode::repair_utf8(s);
    g_free(s);
    return out;
}

// Folds only A-Z, by hand, so the result does not depend on the process locale; bytes outside
// ASCII have to match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Parses the bytes as a single entity, header fields first. Stream and parser are released on
// return while the object lives on, which works because GObjects are reference counted and the
// object holds what it still needs. The result may be null, so callers check it.
GPtr<GMimeObject> parse_entity(std::string_view bytes) {
    GMimeParserOptions* options = parser_options();
    GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    return GPtr<GMimeObject>(g_mime_parser_construct_part(parser.get(), options));
}

enum class OnBadSequence { Replace, Fail };

// Converts `in` from `from_charset` to UTF-8. A sequence that does not convert gives U+FFFD, or
// ends the conversion with nothing when the caller must know the text is exactly what was sent.
std::optional<std::string> iconv_to_utf8(std::string_view in, const char* from_charset, OnBadSequence bad) {
    iconv_t cd = g_mime_iconv_open("UTF-8", from_charset);
    // iconv signals an unknown charset with (iconv_t)-1, not with null. The lossy callers take
    // nullopt as the cue to try another reading.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    // Only a guess to spare reallocations: 100 bytes of input reserve 166. The output may grow
    // beyond it.
    out.reserve(in.size() + in.size() / 2 + 16);
    char buf[8192];
    char* inp = const_cast<char*>(in.data());
    std::size_t inleft = in.size();
    bool failed = false;
    while (inleft > 0) {
        char* outp = buf;
        std::size_t outleft = sizeof buf;
        std::size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
        // The output is saved before the result is examined, since iconv may have converted part
        // of the input before it stopped.
        out.append(buf, outp - buf);
        if (r != static_cast<std::size_t>(-1)) break;
        // E2BIG means only that the buffer is full, so the loop goes on with the remaining input.
        // 10,000 bytes of "ø" in ISO-8859-1 become 20,000 in UTF-8 and take three rounds: 8192,
        // 8192 and 3616.
        if (errno == E2BIG) continue;
        if (bad == OnBadSequence::Fail) {
            failed = true;
            break;
        }
        out.append("\xEF\xBF\xBD");
        if (errno == EINVAL) break;  // truncated sequence at the end
        // Steps over one byte only, so that a good character right after the bad byte is still
        // converted. A bad run can therefore give several U+FFFD.
        ++inp;
        --inleft;
    }
    if (!failed) {
        // Flush any shift state.
        char* outp = buf;
        std::size_t outleft = sizeof buf;
        if (iconv(cd, nullptr, nullptr, &outp, &outleft) == static_cast<std::size_t>(-1)) failed = bad == OnBadSequence::Fail;
        out.append(buf, outp - buf);
    }
    g_mime_iconv_close(cd);
    if (failed) return std::nullopt;
    // Strict mode may not mend anything: output that is not valid UTF-8 counts as a failed
    // conversion, whereas the lossy mode repairs it.
    if (bad == OnBadSequence::Fail) return unicode::is_valid_utf8(out) ? std::optional<std::string>(std::move(out)) : std::nullopt;
    return unicode::repair_utf8(out);
}

std::optional<std::string> convert_lossy(std::string_view in, const char* from_charset) {
    return iconv_to_utf8(in, from_charset, OnBadSequence::Replace);
}

}  // namespace

void init() { parser_options(); }

std::optional<std::string> convert_charset_strict(std::string_view bytes, std::string_view charset) {
    // The charset lookup below takes no parser options, so GMime has to be set up explicitly here.
    init();
    const std::string declared(charset);
    const char* name = declared.empty() ? nullptr : g_mime_charset_iconv_name(declared.c_str());
    if (!name) return std::nullopt;
    const bool utf8 = ascii_iequal(name, "utf-8") || ascii_iequal(name, "utf8");
    const bool ascii = ascii_iequal(name, "us-ascii") || ascii_iequal(name, "ascii") || ascii_iequal(name, "ANSI_X3.4-1968");
    // UTF-8 and ASCII skip iconv: the bytes are already the answer if they pass the check. ASCII
    // must also be free of bytes from 0x80 up, so "prøve" in UTF-8 passes as utf-8 but fails as
    // us-ascii.
    if (utf8 || ascii) {
        if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
        if (ascii)
            for (char c : bytes)
                if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        return std::string(bytes);
    }
    // A name iconv does not know fails to open there, which gives nullopt as well.
    return iconv_to_utf8(bytes, name, OnBadSequence::Fail);
}

// Unlike to_utf8, this never guesses windows-1252: the byte F8 without a declared charset becomes
// U+FFFD, not "ø".
std::string convert_charset_lossy(std::string_view bytes, std::string_view charset) {
    init();
    const std::string declared(charset);
    if (const char* name = declared.empty() ? nullptr : g_mime_charset_iconv_name(declared.c_str())) {
        const bool ascii = ascii_iequal(name, "us-ascii") || ascii_iequal(name, "ascii") || ascii_iequal(name, "ANSI_X3.4-1968");
        if (!ascii && !ascii_iequal(name, "utf-8") && !ascii_iequal(name, "utf8"))
            if (auto converted = convert_lossy(bytes, name)) return std::move(*converted);
    }
    // Unknown or undeclared: ASCII stays ASCII, and what is not UTF-8 becomes U+FFFD.
    return unicode::repair_utf8(bytes);
}

namespace {

// A NUL octet is no sign of another charset; repair_utf8 replaces it later.
bool utf8_apart_from_nul(std::string_view s) {
    for (;;) {
        std::size_t nul = s.find('\0');
        // Each stretch between NULs is checked on its own. After the last NUL the position is
        // npos, and substr then takes the whole rest.
        if (!unicode::is_valid_utf8(s.substr(0, nul))) return false;
        if (nul == std::string_view::npos) return true;
        s.remove_prefix(nul + 1);
    }
}

// Picks the charset for body text. A declared UTF-8 is believed and its bad bytes replaced;
// another known charset goes through iconv. In all other cases the bytes decide: "pr\xF8ve" is not
// valid UTF-8, so it is read as windows-1252 and gives "prøve".
std::string to_utf8(std::string_view bytes, const char* declared) {
    if (declared && *declared) {
        const char* name = g_mime_charset_iconv_name(declared);
        bool ascii = ascii_iequal(name, "us-ascii") || ascii_iequal(name, "ascii") ||
                     ascii_iequal(name, "ANSI_X3.4-1968");
        if (ascii_iequal(name, "utf-8") || ascii_iequal(name, "utf8")) return unicode::repair_utf8(bytes);
        if (!ascii) {
            if (auto converted = convert_lossy(bytes, name)) return std::move(*converted);
        }
    }
    // Undeclared, US-ASCII (a subset of both) or unknown.
    if (utf8_apart_from_nul(bytes)) return unicode::repair_utf8(bytes);
    if (auto converted = convert_lossy(bytes, "windows-1252")) return std::move(*converted);
    return unicode::repair_utf8(bytes);
}

std::string stream_bytes(GMimeStream* stream) {
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    // Reads from the start wherever the stream stood, and rewinds afterwards so that a later
    // reader of the same stream finds all of it.
    g_mime_stream_reset(stream);
    g_mime_stream_write_to_stream(stream, out.get());
    g_mime_stream_reset(stream);
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    if (!arr || arr->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

// GMime's decoder keeps an unpadded last group of two or three characters to itself: many
// senders leave out the final "=", and those last one or two bytes belong to the file.
std::string decode_base64(std::string_view encoded) {
    // Room for every full group plus the leftover bytes: 7 characters reserve 6 bytes, and at most
    // 3 + 2 are written.
    std::string out(encoded.size() / 4 * 3 + 3, '\0');
    int state = 0;
    guint32 save = 0;
    std::size_t n = g_mime_encoding_base64_decode_step(reinterpret_cast<const unsigned char*>(encoded.data()),
                                                       encoded.size(), reinterpret_cast<unsigned char*>(out.data()),
                                                       &state, &save);
    // The decoder packs its progress into one integer: the characters of the open group in the low
    // byte, the "=" signs seen in the next.
    const int pending = state & 0xff;  // characters of an incomplete group, "=" included
    const int pads = (state >> 8) & 0xff;
    // Two characters hold 12 bits: one byte and 4 filler bits. "aA" leaves 26 * 64 + 0 = 1664, and
    // 1664 >> 4 is 104, "h". A single leftover character has only 6 bits and gives nothing.
    if (pending == 2 && pads == 0) {
        out[n++] = static_cast<char>(save >> 4);
    } else if (pending == 3 && pads <= 1) {
        // Three characters hold 18 bits, so the first byte sits above the low 10. "aGU" leaves
        // 106900: shifted by 10 it is 104, "h", and shifted by 2 its low byte is 101, "e". With
        // one "=" among the three, only the first byte is real.
        out[n++] = static_cast<char>(save >> 10);
        if (pads == 0) out[n++] = static_cast<char>(save >> 2);
    }
    out.resize(n);
    return out;
}

std::string content_octets(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (!wrapper) return {};
    // Base64 content is taken still encoded from the wrapper's stream and decoded here, to keep
    // the unpadded tail; other encodings are left to GMime.
    if (g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64)
        if (GMimeStream* raw = g_mime_data_wrapper_get_stream(wrapper)) return decode_base64(stream_bytes(raw));
    GPtr<GMimeStream> out(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(wrapper, out.get());
    GByteArray* arr = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
    if (!arr || arr->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(arr->data), arr->len);
}

std::string decoded_text(GMimeObject* obj) {
    // The caller must have checked that the object is a leaf part, as the cast relies on it. A
    // missing charset parameter arrives in to_utf8 as null and counts as undeclared.
    std::string octets = content_octets(GMIME_PART(obj));
    return to_utf8(octets, g_mime_object_get_content_type_parameter(obj, "charset"));
}

// The characters RFC 2045 allows in a token: printable ASCII without space and the listed
// separators. The casts keep bytes from 0x80 up from turning negative where char is signed.
bool is_token_char(char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// A Content-Type field that is there but holds no type/subtype: GMime reads it as
// application/octet-stream, RFC 2045 5.2 as text/plain.
bool content_type_unreadable(GMimeObject* obj) {
    const char* raw = g_mime_object_get_header(obj, "Content-Type");
    // An absent field is not an unreadable one, and GMime's own default stands for it.
    if (!raw) return false;
    std::string_view v = unicode::trim_white_space(raw);
    // Parameters are cut off before the check: "text/plain; charset=x" is judged as "text/plain".
    // A bare "text", "text/" or "/plain" is unreadable, and so is "a/b/c", since a second slash is
    // no token character.
    v = unicode::trim_white_space(v.substr(0, v.find(';')));
    const std::size_t slash = v.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == v.size()) return true;
    for (std::size_t i = 0; i < v.size(); ++i)
        if (i != slash && !is_token_char(v[i])) return true;
    return false;
}

// Walks the entity depth first, in written order. The first body of each kind wins, and the walk
// ends early once both are found. The top part counts as a body even when marked as an attachment;
// below it, attachments are passed over.
void find_bodies(GMimeObject* obj, int depth, bool top, TextBodies& out) {
    if (depth > kMaxDepth || (out.plain && out.html)) return;
    if (GMIME_IS_MULTIPART(obj)) {
        auto* mp = GMIME_MULTIPART(obj);
        int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i) find_bodies(g_mime_multipart_get_part(mp, i), depth + 1, false, out);
        return;
    }
    if (!GMIME_IS_PART(obj)) return;  // attached messages are not bodies of this entity
    if (!top) {
        GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
        if (disp && g_mime_content_disposition_is_attachment(disp)) return;
    }
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    // application/octet-stream alone does not make a part a body. Only when the field itself is
    // unreadable is that type GMime's substitute, and the part is then read as plain text.
    if (!ct || g_mime_content_type_is_type(ct, "text", "plain") ||
        (g_mime_content_type_is_type(ct, "application", "octet-stream") && content_type_unreadable(obj))) {
        if (!out.plain) out.plain = decoded_text(obj);
    } else if (g_mime_content_type_is_type(ct, "text", "html")) {
        if (!out.html) out.html = decoded_text(obj);
    }
}

// Expects an address already known to be a mailbox. Empty strings are stored as absent, and the
// entry is added even when both name and address are missing.
void add_mailbox(InternetAddress* addr, std::vector<Mailbox>& members) {
    Mailbox m;
    if (const char* name = internet_address_get_name(addr); name && *name) m.name = unicode::repair_utf8(name);
    if (const char* a = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(addr)); a && *a)
        m.address = unicode::repair_utf8(a);
    members.push_back(std::move(m));
}

// Flattens nested groups into one member list, keeping the order; the names of inner groups are
// dropped. The depth limit bounds the recursion on input a sender controls.
void add_group_members(InternetAddressList* list, int depth, std::vector<Mailbox>& members) {
    if (!list || depth > kMaxDepth) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a))
            add_group_members(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), depth + 1, members);
        else if (INTERNET_ADDRESS_IS_MAILBOX(a))
            add_mailbox(a, members);
    }
}

}  // namespace

std::optional<std::vector<HeaderField>> parse_header_fields(std::string_view bytes) {
    GPtr<GMimeObject> obj = parse_entity(bytes);
    if (!obj) return std::nullopt;
    std::vector<HeaderField> fields;
    GMimeHeaderList* list = g_mime_object_get_header_list(obj.get());
    int n = list ? g_mime_header_list_get_count(list) : 0;
    fields.reserve(n);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* name = g_mime_header_get_raw_name(h);
        // The name as written is preferred; GMime's own form of it is only the substitute.
        if (!name) name = g_mime_header_get_name(h);
        const char* raw = g_mime_header_get_raw_value(h);
        HeaderField f;
        f.name = unicode::repair_utf8(name ? name : "");
        // The value stays as octets, without UTF-8 repair, because the decoders that take it later
        // need the original bytes to work out the charset.
        f.raw_value = raw ? raw : "";
        while (!f.raw_value.empty() && (f.raw_value.back() == '\n' || f.raw_value.back() == '\r'))
            f.raw_value.pop_back();
        fields.push_back(std::move(f));
    }
    return fields;
}

// Searches from the end, so a repeated field gives its last occurrence. The pointer leads into
// `fields` and is valid only while that vector lives unchanged.
const HeaderField* last_field(const std::vector<HeaderField>& fields, std::string_view name) {
    for (auto it = fields.rbegin(); it != fields.rend(); ++it)
        if (ascii_iequal(it->name, name)) return &*it;
    return nullptr;
}

std::string decode_text(std::string_view raw_value) {
    init();
    std::string value(raw_value);
    // Unfolding comes first, so that line breaks inside a folded value do not end up in the
    // decoded text. Both steps allocate: take_gstring frees the decoded string, and the unfolded
    // one is freed here.
    char* unfolded = g_mime_utils_header_unfold(value.c_str());
    std::string out = take_gstring(g_mime_utils_header_decode_text(parser_options(), unfolded));
    g_free(unfolded);
    return std::string(unicode::trim_white_space(out));
}

namespace {

// "Mail Delivery System <>", as every bounce is signed: GMime rejects the empty address and
// with it the name, which is all the sender gave. The name may be quoted (commas and all), carry
// comments, and the brackets white space or a comment; a comment may follow them.
std::optional<std::string> name_before_empty_address(std::string_view v) {
    std::string phrase;  // the words, unquoted, one space between them
    bool brackets = false;
    auto add_word = [&](std::string_view w) {
        if (!phrase.empty()) phrase.push_back(' ');
        phrase.append(w);
    };
    // Skips white space and comments (nested, with quoted pairs) from `i`; false at an open comment.
    auto skip_cfws = [&](std::size_t& i) {
        while (i < v.size()) {
            if (v[i] == ' ' || v[i] == '\t' || v[i] == '\r' || v[i] == '\n') {
                ++i;
            } else if (v[i] == '(') {
                int depth = 0;
                while (i < v.size()) {
                    const char d = v[i++];
                    if (d == '\\') {
                        // A backslash takes the next character with it, so "\)" does not close the
                        // comment.
                        if (i < v.size()) ++i;
                    } else if (d == '(') {
                        ++depth;
                    } else if (d == ')' && --depth == 0) {
                        break;
                    }
                }
                if (depth > 0) return false;
            } else {
                break;
            }
        }
        return true;
    };
    // Each round takes one word or the brackets, with white space and comments skipped before it.
    // `"Post, Nord" (auto) < >` adds the word Post, Nord, skips the comment, then sets `brackets`,
    // and the end of the text closes the loop.
    std::size_t i = 0;
    while (true) {
        if (!skip_cfws(i)) return std::nullopt;
        if (i == v.size()) break;
        const char c = v[i];
        if (brackets) return std::nullopt;  // only white space and comments after "<>"
        if (c == '"') {
            std::string word;
            for (++i; i < v.size() && v[i] != '"'; ++i) {
                if (v[i] == '\\' && i + 1 < v.size()) ++i;
                word.push_back(v[i]);
            }
            if (i == v.size()) return std::nullopt;
            ++i;
            add_word(word);
        } else if (c == '<') {
            ++i;
            if (!skip_cfws(i) || i == v.size() || v[i] != '>') return std::nullopt;
            ++i;
            // Marks the address as seen; any further word, or a second pair of brackets, then
            // rejects the value.
            brackets = true;
        } else if (std::string_view(">,:;@[]\\)").find(c) != std::string_view::npos) {
            // Unquoted, these characters point to several addresses, a group or a real address,
            // none of which this fallback covers.
            return std::nullopt;
        } else {
            std::size_t end = i;
            // Every character that ends a word here is handled or rejected above. The lists must
            // stay in step: a stop character let through would give an empty word and leave `i` in
            // place, looping forever.
            while (end < v.size() && std::string_view(" \t\r\n\"()<>,:;@[]\\").find(v[end]) == std::string_view::npos)
                ++end;
            add_word(v.substr(i, end - i));
            i = end;
        }
    }
    if (!brackets || phrase.empty()) return std::nullopt;
    // Encoded words pass the scan whole, as "=" and "?" do not end a word, and are decoded only
    // now. Decoding earlier could bring in commas or brackets that the scan would take for syntax.
    const std::string decoded = take_gstring(g_mime_utils_header_decode_phrase(parser_options(), phrase.c_str()));
    std::string name(unicode::trim_white_space(decoded));
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

AddressList parse_addresses(std::string_view raw_value) {
    AddressList result;
    std::string value(raw_value);
    InternetAddressList* list = internet_address_list_parse(parser_options(), value.c_str());
    if (!list || internet_address_list_length(list) == 0) {
        if (list) g_object_unref(list);
        // The fallback runs only when GMime found no address at all, so it cannot alter a list
        // GMime could read.
        if (auto name = name_before_empty_address(raw_value)) {
            result.groups.emplace_back();
            result.groups.back().members.push_back(Mailbox{std::move(*name), std::nullopt});
        }
        return result;
    }
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            result.has_groups = true;
            AddressGroup g;
            if (const char* name = internet_address_get_name(a); name && *name) g.name = unicode::repair_utf8(name);
            add_group_members(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), 1, g.members);
            result.groups.push_back(std::move(g));
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            if (result.groups.empty() || result.groups.back().name) result.groups.emplace_back();
            add_mailbox(a, result.groups.back().members);
        }
    }
    g_object_unref(list);
    return result;
}

namespace {

bool is_month_name(std::string_view token) {
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() != 3) return false;
    for (std::string_view m : kMonths)
        if (ascii_iequal(token, m)) return true;
    return false;
}

// 400 Gregorian years are 146,097 days exactly, weekdays and leap days included.
constexpr std::int64_t kFourCenturies = 146097LL * 86400;

// The date text as GMime can read it, and the seconds to take off what it reads. An obsolete
// two- or three-digit year after the month is written out in full as RFC 5322 4.3 reads it:
// 00-49 are 2000-2049, 50-99 are 1950-1999, three digits are counted from 1900. GMime refuses
// years before 1969, so a year from 1900 on before that is read 400 years later and moved back.
struct DateText {
    std::string text;
    std::int64_t minus_secs = 0;
};

DateText readable_date(std::string_view value) {
    DateText out{std::string(value)};
    std::string& t = out.text;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // Goes word by word to the first month name, and only the digits right after it are looked at.
    // In "Mon, 7 Dec 98 10:00:00 +0100" the 98 becomes 1998.
    std::size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && is_space(t[i])) ++i;
        std::size_t end = i;
        while (end < t.size() && !is_space(t[end])) ++end;
        if (is_month_name(std::string_view(t).substr(i, end - i))) {
            std::size_t y = end;
            while (y < t.size() && is_space(t[y])) ++y;
            std::size_t y_end = y;
            while (y_end < t.size() && is_digit(t[y_end])) ++y_end;
            const std::size_t digits = y_end - y;
            // White space or the end must follow the digits, so the hour in "7 Dec 10:00" is not
            // taken for a year.
            if (digits >= 2 && digits <= 4 && (y_end == t.size() || is_space(t[y_end]))) {
                int year = 0;
                for (std::size_t k = y; k < y_end; ++k) year = year * 10 + (t[k] - '0');
                if (digits == 3) year += 1900;
                if (digits == 2) year += year < 50 ? 2000 : 1900;
                // 68 first becomes 1968 and then 2368, with 400 years noted for parse_date to take
                // off. Both steps belong together: changing the year without `minus_secs` would
                // give a date centuries off.
                if (year >= 1900 && year < 1969) {
                    year += 400;
                    out.minus_secs = kFourCenturies;
                }
                if (digits < 4 || out.minus_secs != 0) t.replace(y, digits, std::to_string(year));
            }
            break;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> parse_date(std::string_view raw_value) {
    init();
    const DateText date = readable_date(raw_value);
    GDateTime* dt = g_mime_utils_header_decode_date(date.text.c_str());
    if (!dt) return std::nullopt;
    std::int64_t secs = g_date_time_to_unix(dt);
    g_date_time_unref(dt);
    // 1 Jan 1960 at midnight UTC is read as 2360, which is 12307161600; less 12622780800 that
    // gives -315619200. Dates before 1970 are thus negative, not errors.
    return secs - date.minus_secs;
}

std::string parse_message_id(std::string_view raw_value) {
    init();
    std::string value(raw_value);
    return take_gstring(g_mime_utils_decode_message_id(value.c_str()));
}

std::vector<std::string> parse_references(std::string_view raw_value) {
    std::vector<std::string> ids;
    std::string value(raw_value);
    GMimeReferences* refs = g_mime_references_parse(parser_options(), value.c_str());
    if (!refs) return ids;
    int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i)
        if (const char* id = g_mime_references_get_message_id(refs, i); id && *id)
            ids.push_back(unicode::repair_utf8(id));
    // The ids belong to the list, so they are copied out before it is freed.
    g_mime_references_free(refs);
    return ids;
}

std::optional<TextBodies> decode_text_bodies(std::string_view entity) {
    GPtr<GMimeObject> obj = parse_entity(entity);
    if (!obj) return std::nullopt;
    TextBodies bodies;
    // An entity that parses but has no text body still gives a result, with both bodies absent.
    find_bodies(obj.get(), 0, true, bodies);
    return bodies;
}

std::optional<std::string> decode_content(std::string_view entity) {
    GPtr<GMimeObject> obj = parse_entity(entity);
    // A multipart or a nested message has no octets of its own, so it gives nullopt just as a
    // failed parse does.
    if (!obj || !GMIME_IS_PART(obj.get())) return std::nullopt;
    return content_octets(GMIME_PART(obj.get()));
}

std::optional<DecodedPart> decode_top_part(std::string_view entity) {
    GPtr<GMimeObject> obj = parse_entity(entity);
    if (!obj) return std::nullopt;
    DecodedPart out;
    // A file keeps the sender's bytes: its charset is a matter for display only.
    if (GMIME_IS_TEXT_PART(obj.get())) {
        // The text test has to come first: in GMime a text part is also a part, so with the order
        // reversed every text would be reported as Binary.
        out.kind = DecodedPart::Kind::Text;
        out.data = content_octets(GMIME_PART(obj.get()));
    } else if (GMIME_IS_PART(obj.get())) {
        out.kind = DecodedPart::Kind::Binary;
        out.data = content_octets(GMIME_PART(obj.get()));
    }
    // Anything else keeps the default kind, Container, with no data.
    return out;
}

}  // namespace lunaro::mime
