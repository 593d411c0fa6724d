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

}  // namespace
