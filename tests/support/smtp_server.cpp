#include "support/smtp_server.h"

#include <fstream>
#include <sstream>

#include "base/base64.h"

namespace lunaro::testsrv {

namespace fs = std::filesystem;

SmtpServer::SmtpServer(const SmtpOptions& o) {
    const fs::path& ca = test_ca_dir();
    dir_ = make_server_dir("lunaro-smtp");
    std::ofstream(dir_ / "record.jsonl").flush();
    std::vector<std::string> argv = {"/usr/bin/python3", servers_dir() + "/smtp_server.py", (dir_ / "record.jsonl").string(),
                                     ca.string(), "--tls", o.tls, "--cert", o.cert, "--auth", o.auth};
    if (o.port587) argv.push_back("--port587");
    if (o.old_tls) argv.push_back("--old-tls");
    for (const auto& [u, p] : o.users) argv.insert(argv.end(), {"--user", u + ":" + p});
    for (const auto& [u, t] : o.tokens) argv.insert(argv.end(), {"--token", u + ":" + t});
    proc_ = ChildProcess(argv);
    auto j = nlohmann::json::parse(proc_.first_line());
    host_ = j.at("host").get<std::string>();
    port_ = j.at("port").get<uint16_t>();
}

SmtpServer::~SmtpServer() {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<nlohmann::json> SmtpServer::events() const {
    std::ifstream in(dir_ / "record.jsonl", std::ios::binary);
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

std::vector<nlohmann::json> SmtpServer::events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    for (auto& e : events())
        if (e.value("event", "") == kind) out.push_back(e);
    return out;
}

std::vector<SmtpMessage> SmtpServer::messages() const {
    std::vector<SmtpMessage> out;
    for (const auto& e : events("message")) {
        SmtpMessage m;
        m.mail_from = e.at("mail_from").get<std::string>();
        m.rcpt_tos = e.at("rcpt_tos").get<std::vector<std::string>>();
        m.data = base64_decode(e.at("data").get<std::string>()).value_or("<bad base64>");
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace lunaro::testsrv
