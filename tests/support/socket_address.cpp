#include "support/socket_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace lunaro::testing {

sockaddr_storage socket_address(const std::string& text, std::uint16_t port) {
    // Zeroed because the branches set only family, port and address; the IPv6 scope, for one,
    // stays 0.
    sockaddr_storage s{};
    if (text.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a->sin_addr), 1) << text;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a->sin6_addr), 1) << text;
    }
    return s;
}

}  // namespace lunaro::testing
