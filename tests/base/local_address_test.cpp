// Which numeric addresses count as the open internet: each block that is not, at its edges, and
// the public addresses just outside them; IPv4 inside IPv6 judged as itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <string>

#include "base/local_address.h"

namespace {

// The address as a socket address of its family, judged as a connection would be.
bool is_public(const std::string& text) {
    if (text.find(':') == std::string::npos) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(80);
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &a.sin_addr), 1) << text;
        return lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(80);
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &a.sin6_addr), 1) << text;
    return lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

}  // namespace

TEST(PublicAddress, BlocksOfThisMachineAndOfOwnNetworksAreNotPublic) {
    for (const char* a : {
             "0.0.0.0", "0.255.255.255", "10.0.0.1", "10.255.255.255", "100.64.0.0", "100.127.255.255", "127.0.0.1",
             "127.255.255.254", "127.0.1.1", "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.1",
             "192.0.0.255", "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.100.7",
             "203.0.113.9", "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
             // IPv6 of its own, and reserved space outside global unicast
             "::", "::1", "fe80::1", "febf::1", "fec0::1", "fc00::1", "fd12:3456::1", "ff02::1", "ff0e::1", "100::1",
             "64:ff9b:1::a00:1", "5f00::1", "1fff:ffff::1", "4000::1", "2001::1", "2001:0:4136:e378::1", "2001:2::1",
             "2001:1ff:ffff::1", "2001:db8::1", "3fff::1", "3fff:fff::1",
             // IPv4 inside IPv6, judged as that IPv4 address
             "::ffff:127.0.0.1", "::ffff:7f00:1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1",
             "::10.0.0.1", "::ffff:0:192.168.1.1", "64:ff9b::127.0.0.1", "64:ff9b::a00:1", "64:ff9b::100.64.0.1",
             "2002:7f00:1::1", "2002:c0a8:101::1", "2002:a9fe:a9fe::", "::ffff:224.0.0.1"})
        EXPECT_FALSE(is_public(a)) << a;
}

TEST(PublicAddress, GlobalUnicastBesideThoseBlocksIsPublic) {
    for (const char* a : {"1.1.1.1", "8.8.8.8", "9.255.255.255", "11.0.0.1", "100.63.255.255", "100.128.0.1",
                          "126.255.255.255", "128.0.0.1", "169.253.255.255", "169.255.0.1", "172.15.255.255",
                          "172.32.0.1", "192.0.1.1", "192.0.3.1", "192.88.98.1", "192.167.255.255", "192.169.0.1",
                          "198.17.255.255", "198.20.0.1", "198.51.99.1", "203.0.112.1", "223.255.255.255",
                          "2a00:1450:4001:80b::200e", "2606:4700::1111", "2001:200::1", "2001:4860:4860::8888",
                          "3ffe::1", "3ff0::1", "::ffff:8.8.8.8", "::8.8.8.8", "64:ff9b::808:808", "2002:808:808::1"})
        EXPECT_TRUE(is_public(a)) << a;
}

TEST(PublicAddress, OtherFamiliesAndShortAddressesAreNotPublic) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
    EXPECT_TRUE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
    EXPECT_FALSE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a - 4));
    a.sin_family = AF_UNIX;
    EXPECT_FALSE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
    EXPECT_FALSE(lunaro::is_public_address(nullptr, 0));
}
