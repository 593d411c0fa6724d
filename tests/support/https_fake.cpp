/*
 * Starts a Python HTTPS server that answers from a routes file, and sends the process's HTTP
 * client to it. The redirect is process-wide state: it is set once the port is known and cleared
 * before the server stops. Requests are read back from the server's record file.
 */
#include "support/https_fake.h"

#include <fstream>
#include <system_error>

#include "platform/http_client.h"

namespace lunaro::testsrv {

namespace fs = std::filesystem;

FakeHttps::FakeHttps(const nlohmann::json& routes) {
    dir_ = make_server_dir("lunaro-https");
    std::ofstream(dir_ / "routes.json") << routes.dump();
    const fs::path& ca = test_ca_dir();
    proc_ = ChildProcess({"/usr/bin/python3", servers_dir() + "/fake_https.py", (ca / "sites.crt").string(),
                          (ca / "sites.key").string(), (dir_ / "routes.json").string(), (dir_ / "record").string()});
    port_ = static_cast<uint16_t>(std::stoi(proc_.first_line()));
    // The two empty fields mean any host and any port, as in curl's connect-to entries.
    set_http_connect_to({"::127.0.0.1:" + std::to_string(port_)});
}

FakeHttps::~FakeHttps() {
    set_http_connect_to({});
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<nlohmann::json> FakeHttps::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "record");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

}  // namespace lunaro::testsrv
