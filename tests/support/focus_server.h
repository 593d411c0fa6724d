// The fake focus service (tests/servers/fake_focus.py) on loopback, over HTTP or HTTPS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/imap_servers.h"

namespace lunaro::testsrv {

struct FocusRequest {
    std::string method;
    std::string path;
    std::vector<std::string> headers;  // raw header lines in the order received
    std::string body;                  // the bytes as sent

    // The value of the first header `name` (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
};

class FakeFocusServer {
public:
    // `tls`: HTTPS with the per-run test CA's certificate `cert` ("server", "wrongname",
    // "untrusted"); else plain HTTP.
    explicit FakeFocusServer(bool tls = true, const std::string& base_path = "/api/v1/ai",
                             const std::string& cert = "server");
    ~FakeFocusServer();
    uint16_t port() const { return port_; }
    // The service's base address, e.g. https://127.0.0.1:PORT/api/v1/ai
    std::string base() const;

    // Invitation codes the activation accepts, each with the device token it answers.
    void set_tokens(const nlohmann::json& code_to_token);
    // Scripted answers used once each, in order, before the automatic ones (see the script).
    void script(const nlohmann::json& answers);
    std::vector<FocusRequest> requests() const;

private:
    bool tls_;
    std::string base_path_;
    std::filesystem::path dir_;
    ChildProcess proc_;
    uint16_t port_ = 0;
};

}  // namespace lunaro::testsrv
