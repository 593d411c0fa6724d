// The GMime adapter: content decoding, address lists and the nesting limit.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/mime.h"

namespace lunaro {
namespace {

// First in this file on purpose: before it nothing of this process has parsed mail.
TEST(Mime, TheFirstParseSetsUpEveryClassTheDecodersMeet) {
    // The entity is plain text, so the multipart, message and group classes cannot be there from
    // the parse merely having met them. g_type_class_peek below gives null for a class not yet
    // created and does not create it, so the parse has to come before the loop.
    ASSERT_EQ(mime::decode_content("Content-Type: text/plain\r\n\r\nx"), std::optional<std::string>("x"));
    // Only a class set up before worker threads parse is safe from two of them setting it up at once.
    for (GType t : {GMIME_TYPE_MULTIPART, GMIME_TYPE_MULTIPART_SIGNED, GMIME_TYPE_MULTIPART_ENCRYPTED,
                    GMIME_TYPE_MESSAGE, GMIME_TYPE_MESSAGE_PART, GMIME_TYPE_TEXT_PART, GMIME_TYPE_APPLICATION_PKCS7_MIME,
                    GMIME_TYPE_FILTER_BASIC, GMIME_TYPE_DATA_WRAPPER, GMIME_TYPE_STREAM_FILTER,
                    INTERNET_ADDRESS_TYPE_MAILBOX, INTERNET_ADDRESS_TYPE_GROUP, INTERNET_ADDRESS_LIST_TYPE})
        EXPECT_NE(g_type_class_peek(t), nullptr) << g_type_name(t);
}

// In the quoted-printable row =3D is an equals sign and the = at the line end joins the next line:
// "a=bc". An unknown encoding leaves the bytes as they are. In the base64 rows the last group
// decides: dF0 still gives two bytes, "t]", dA gives one, "t", and a lone d holds 6 bits, too few
// for a byte, so it is dropped.
TEST(Mime, DecodeContentUndoesTransferEncoding) {
    struct { const char* entity; std::string content; } rows[] = {
        {"Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n", "%PDF-1.4\n"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc", "a=bc"},
        {"Content-Type: application/x\r\nContent-Transfer-Encoding: x-unknown\r\n\r\nraw\xFF", "raw\xFF"},
        // The last group of base64, padded, unpadded, half padded, or split over lines.
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFydF0=\r\n", "[Removed part]"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFydF0\r\n", "[Removed part]"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFy\r\ndA\r\n", "[Removed part"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFy\r\ndA=\r\n", "[Removed part"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFy\r\ndA==\r\n", "[Removed part"},
        {"Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\nW1JlbW92ZWQgcGFy\r\nd\r\n", "[Removed par"},
    };
    for (const auto& r : rows) EXPECT_EQ(mime::decode_content(r.entity), std::optional<std::string>(r.content)) << r.entity;
    // A multipart has no content of its own, so the result is empty instead of the text of its
    // part.
    EXPECT_FALSE(mime::decode_content("Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n"));
}

TEST(Mime, AddressListsKeepGroupsInPlace) {
    mime::AddressList plain = mime::parse_addresses(" Ann <a@x.dk>, b@x.dk");
    EXPECT_FALSE(plain.has_groups);
    ASSERT_EQ(plain.groups.size(), 1u);
    EXPECT_EQ(plain.groups[0].members.size(), 2u);

    // Addresses outside a group get an entry of their own at their place in the list: solo, then
    // Holdet with two members, then sidst, so three in all.
    mime::AddressList grouped = mime::parse_addresses("solo@x.dk, Holdet: a@x.dk, b@x.dk;, sidst@x.dk");
    EXPECT_TRUE(grouped.has_groups);
    ASSERT_EQ(grouped.groups.size(), 3u);
    EXPECT_FALSE(grouped.groups[0].name.has_value());
    EXPECT_EQ(grouped.groups[1].name, std::optional<std::string>("Holdet"));
    EXPECT_EQ(grouped.groups[1].members.size(), 2u);
    EXPECT_EQ(grouped.groups[2].members[0].address, std::optional<std::string>("sidst@x.dk"));
}

TEST(Mime, BodiesBeyondTheNestingLimitAreNotRead) {
    // Each level opens its multipart and at once its first part, whose headers are those of the
    // next level; no boundary is ever closed.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "Content-Type: multipart/mixed; boundary=\"b" + std::to_string(i) + "\"\r\n\r\n--b" + std::to_string(i) + "\r\n";
        return s + "Content-Type: text/plain\r\n\r\ndybt nede\r\n";
    };
    auto shallow = mime::decode_text_bodies(nested(10));
    ASSERT_TRUE(shallow.has_value());
    EXPECT_EQ(shallow->plain, std::optional<std::string>("dybt nede\r\n"));  // no closing boundary
    // The call itself still succeeds; only the text below the limit is left out.
    auto deep = mime::decode_text_bodies(nested(mime::kMaxDepth + 5));
    ASSERT_TRUE(deep.has_value());
    EXPECT_FALSE(deep->plain.has_value());
}

}  // namespace
}  // namespace lunaro
