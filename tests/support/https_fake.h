// An HTTPS fake of named web hosts (tests/servers/fake_https.py), reached through the HTTP
// client's connect-to seam while it lives.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/imap_servers.h"

namespace lunaro::testsrv {

class FakeHttps {
public:
    // `routes`: "HOST PATH" -> answer, as fake_https.py reads them. Every HTTPS request of the
    // process goes to this fake until it is destroyed.
    explicit FakeHttps(const nlohmann::json& routes);
    ~FakeHttps();
    uint16_t port() const { return port_; }
    // One object per request: method, host, path, query, body.
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path dir_;
    ChildProcess proc_;
    uint16_t port_ = 0;
};

}  // namespace lunaro::testsrv
