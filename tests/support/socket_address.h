// A numeric IPv4 or IPv6 address as the socket address a connection to it would carry.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace lunaro::testing {

// `text` in its family (IPv6 when it holds a colon) at `port`; a text that is no address fails the test.
sockaddr_storage socket_address(const std::string& text, std::uint16_t port = 80);

}  // namespace lunaro::testing
