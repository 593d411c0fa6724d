// A real SMTP server for tests (tests/servers/smtp_server.py, aiosmtpd) with the per-run test CA.
// It records every session's events and every message's bytes; stopped (by pid) when destroyed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/imap_servers.h"

namespace lunaro::testsrv {

struct SmtpOptions {
    std::string tls = "implicit";  // "implicit", "starttls" or "plain" (no TLS, no STARTTLS)
    bool port587 = false;          // port 587 on a free 127.0.0.x, with a certificate for it
    std::string cert = "server";   // "server", "wrongname", "untrusted" or "expired" (not with port587)
    bool old_tls = false;          // TLS 1.0 and 1.1 only
    std::string auth = "PLAIN,LOGIN";  // mechanisms announced, or "none"
    std::vector<std::pair<std::string, std::string>> users;   // address, password
    std::vector<std::pair<std::string, std::string>> tokens;  // address, XOAUTH2 token
};

struct SmtpMessage {
    std::string mail_from;
    std::vector<std::string> rcpt_tos;
    std::string data;  // the bytes as received (dot-stuffing undone)
};

class SmtpServer {
public:
    explicit SmtpServer(const SmtpOptions& options);
    ~SmtpServer();
    const std::string& host() const { return host_; }
    uint16_t port() const { return port_; }
    // Every event in order: {"session", "event", ...} (see smtp_server.py).
    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> events(const std::string& kind) const;
    std::vector<SmtpMessage> messages() const;

private:
    std::filesystem::path dir_;
    ChildProcess proc_;
    std::string host_;
    uint16_t port_ = 0;
};

// A scripted SMTP server (tests/servers/fake_smtp.py): TLS from the first byte with the test CA's
// certificate, an ordinary dialogue except at the one point its script names.
class FakeSmtp {
public:
    FakeSmtp();
    ~FakeSmtp();
    uint16_t port() const { return port_; }
    // The script of every connection made from now on: {"at", "nth", "reply", "then"} as in
    // fake_smtp.py; {} for the ordinary dialogue.
    void script(const nlohmann::json& script) const;
    // Every event in order: {"conn", "event", ...}.
    std::vector<nlohmann::json> events() const;
    // Lets a "hold" go on (the connection is then closed).
    void release() const;

private:
    std::filesystem::path dir_;
    ChildProcess proc_;
    uint16_t port_ = 0;
};

}  // namespace lunaro::testsrv
