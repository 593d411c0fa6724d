// Addresses of this machine and its network in every spelling a browser accepts, and ordinary
// hosts beside them.
#include <gtest/gtest.h>
#include <glib.h>

#include <string>

#include "base/local_address.h"

using lunaro::is_local_host;
using lunaro::mentions_local_address;

TEST(LocalAddress, HostsOfThisMachineInEverySpelling) {
    const std::string own = g_get_host_name();
    for (const std::string& h : std::initializer_list<std::string>{"127.0.0.1", "127.1.2.3", "127.1", "2130706433", "0x7f000001", "0x7f.1", "0177.0.0.1",
                                 "017700000001", "127.0.0.1.", "0.0.0.0", "0", "0.0.0.7", "localhost", "LOCALHOST",
                                 "localhost.", "x.localhost", "a.b.LocalHost.", "localhost.localdomain", "[::1]",
                                 "[0:0:0:0:0:0:0:1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]", "[::127.0.0.1]",
                                 "%31%32%37.0.0.1", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
                                 "\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x91",
                                 "256.1.1.1", own, "10.0.0.1", "169.254.169.254", "0xc0a80101", "[fe80::1%25eth0]",
                                 "[fd00::1]", "[::ffff:172.16.0.1]",
                                 // IPv4 inside, behind a translator, judged as itself; trailing dots.
                                 "[64:ff9b::10.0.0.1]", "[64:ff9b::a00:1]", "[64:FF9B:0:0:0:0:7f00:1]",
                                 "[::ffff:0:10.0.0.1]", "[::ffff:0:c0a8:101]", "[64:ff9b:1::a00:1]",
                                 "[64:ff9b:1:ffff::8.8.8.8]", "10.0.0.1..", "0xa.0.0.1...", "127.1.."})
        EXPECT_TRUE(is_local_host(h)) << h;
    for (const std::string& h : std::initializer_list<std::string>{"example.com", "127.0.0.1.example.com", "localhost.example.com", "128.0.0.1", "172.32.0.1", "100.128.0.1",
                                 "1.127.0.0", "[2001:db8::1]", "[::ffff:8.8.8.8]", "notlocalhost", "",
                                 "[64:ff9b::8.8.8.8]", "[::ffff:0:808:808]", "[64:ff9b:2::a00:1]", "example.com..",
                                 "8.8.8.8.."})
        EXPECT_FALSE(is_local_host(h)) << h;
}

TEST(LocalAddress, WebAddressesInTextAsAURLParserReadsThem) {
    for (const char* t : {"http://127.0.0.1:12281/logo.gif", "HTTPS://LOCALHOST/x", "http:127.0.0.1/x", "http:\\\\127.0.0.1/x",
                          "http:/\\127.0.0.1/x", "background:url(//127.0.0.1:9/x)", "url(\"ht\ttp://127.0.0.1/x\")",
                          "http://user:pw@127.0.0.1/x", "x image-set('http://[::1]:80/a.png' 1x)", "http://0x7f.1:80",
                          "http://10.0.0.1../x.png", "<img src=\"http://[64:ff9b::10.0.0.1]/x.png\">",
                          "url(//[::ffff:0:10.0.0.1]:8080/x)"})
        EXPECT_TRUE(mentions_local_address(t)) << t;
    for (const char* t : {"http://example.com/127.0.0.1", "https://cdn.example/logo.png", "color: red", "",
                          "http://127.0.0.1.example.com/x", "url(data:image/png;base64,AAAA)"})
        EXPECT_FALSE(mentions_local_address(t)) << t;
}
