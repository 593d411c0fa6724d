#include "sync/utf7.h"

#include <gtest/gtest.h>

using namespace lunaro;

namespace {

TEST(ModifiedUtf7, DecodesForDisplayAndKeepsWhatCannotBeDecoded) {
    const std::pair<const char*, const char*> cases[] = {
        {"INBOX", "INBOX"},
        {"Sendt post", "Sendt post"},
        {"Udg&AOU-ende", "Udgående"},
        {"Kurv &APgA5QDm-", "Kurv øåæ"},
        {"Arkiv/S&APg-gning", "Arkiv/Søgning"},
        {"&-", "&"},
        {"Tom &- Jerry", "Tom & Jerry"},
        {"Ting &AOU", "Ting &AOU"},
        {"&AO-", "&AO-"},
        {"&AOU/-", "&AOU/-"},
        {"&2D3-", "&2D3-"},
        {"&3gE-", "&3gE-"},                       // a lone low surrogate
        {"&2D3eAQ-", "\xF0\x9F\x98\x81"},          // a surrogate pair: U+1F601
        {"&2D0AQQ-", "&2D0AQQ-"},                  // high surrogate followed by a non-surrogate
        {"Sendt æøå", "Sendt æøå"},
        {"a&AOU-b&APg-c", "aåbøc"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_modified_utf7(in), out) << in;
}

// "Bank\u202Etxt-exe" would show as "Bankexe-txt": no embedding, override, isolate or mark reaches
// the display, whether shifted or sent raw.
TEST(ModifiedUtf7, BidirectionalControlsAreNotShown) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bank&IC4-txt-exe", "Banktxt-exe"},                         // U+202E shifted alone
        {"Bank&IC4AdAB4AHQ-.exe", "Banktxt.exe"},                    // U+202E inside a run of letters
        {"&IGY-Arkiv&IGk-", "Arkiv"},                                // an isolate and its end
        {"a&IA8-b&Bhw-c&ICoA5g-", "abcæ"},                           // U+200F, U+061C, U+202A before æ
        {"Bank\xE2\x80\xAEtxt-exe", "Banktxt-exe"},                  // raw UTF-8 U+202E
        {"Kurv \xE2\x80\x8E&APgA5QDm-\xE2\x80\x8F", "Kurv øåæ"},    // raw marks around a run
        {"Tom &- Jerry\xE2\x81\xA8", "Tom & Jerry"},                  // U+2068
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_modified_utf7(in), out) << in;
}

}  // namespace
