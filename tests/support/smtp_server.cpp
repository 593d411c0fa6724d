/*
 * Starts Python SMTP servers as child processes and reads back what they record. Each server has
 * its own folder, where the child writes one JSON object per line and every query reads the record
 * afresh. The scripted server is also steered through files placed next to that record.
 * Constructors wait for the child's first output line, which carries the port, so a constructed
 * server can be connected to.
 */
#include "support/smtp_server.h"

#include <fstream>
#include <iterator>
#include <sstream>

#include "base/base64.h"

namespace lunaro::testsrv {

namespace fs = std::filesystem;

namespace {

// The whole lines of a record; the server may be writing the last one.
std::vector<nlohmann::json> read_events(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<nlohmann::json> out;
    // Only text up to a newline is parsed: an unfinished last line is left for a later read, and
    // empty lines are skipped.
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        if (nl > start) out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    return out;
}

}  // namespace

SmtpServer::SmtpServer(const SmtpOptions& o) {
    const fs::path& ca = test_ca_dir();
    dir_ = make_server_dir("lunaro-smtp");
    std::ofstream(dir_ / "record.jsonl").flush();
    std::vector<std::string> argv = {"/usr/bin/python3", servers_dir() + "/smtp_server.py", (dir_ / "record.jsonl").string(),
                                     ca.string(), "--tls", o.tls, "--cert", o.cert, "--auth", o.auth};
    if (o.port587) argv.push_back("--port587");
    if (o.old_tls) argv.push_back("--old-tls");
    // Each pair becomes its own option, with address and secret joined by a colon.
    for (const auto& [u, p] : o.users) argv.insert(argv.end(), {"--user", u + ":" + p});
    for (const auto& [u, t] : o.tokens) argv.insert(argv.end(), {"--token", u + ":" + t});
    proc_ = ChildProcess(argv);
    // Output that is not JSON, or lacks a key, throws out of the constructor.
    auto j = nlohmann::json::parse(proc_.first_line());
    host_ = j.at("host").get<std::string>();
    port_ = j.at("port").get<uint16_t>();
}

SmtpServer::~SmtpServer() {
    // Stopped first, so that the child no longer writes into the folder being removed.
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<nlohmann::json> SmtpServer::events() const { return read_events(dir_ / "record.jsonl"); }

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
        // The bytes travel as base64 because JSON strings cannot hold arbitrary bytes. A decoding
        // error becomes a marker text, which then shows up in the test's comparison.
        m.data = base64_decode(e.at("data").get<std::string>()).value_or("<bad base64>");
        out.push_back(std::move(m));
    }
    return out;
}

FakeSmtp::FakeSmtp() {
    dir_ = make_server_dir("lunaro-fakesmtp");
    std::ofstream(dir_ / "record.jsonl").flush();
    const fs::path base = test_ca_dir() / "server";
    // The suffixes are added to the string, giving server.crt and server.key in the CA folder.
    proc_ = ChildProcess({"/usr/bin/python3", servers_dir() + "/fake_smtp.py", base.string() + ".crt",
                          base.string() + ".key", (dir_ / "record.jsonl").string()});
    port_ = nlohmann::json::parse(proc_.first_line()).at("port").get<uint16_t>();
}

FakeSmtp::~FakeSmtp() {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void FakeSmtp::script(const nlohmann::json& script) const {
    // Written whole under another name first: a connection never reads half a script.
    const fs::path tmp = dir_ / "record.jsonl.script.tmp";
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the rename. The child receives only the record's path, which is why the script's name
    // extends it.
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << script.dump();
    fs::rename(tmp, dir_ / "record.jsonl.script");
}

std::vector<nlohmann::json> FakeSmtp::events() const { return read_events(dir_ / "record.jsonl"); }

// The file is empty; its presence is the signal.
void FakeSmtp::release() const { std::ofstream(dir_ / "record.jsonl.go").flush(); }

}  // namespace lunaro::testsrv
