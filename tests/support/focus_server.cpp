/*
 * Runs the Python fake as a child process and talks to it through files in a folder of its own.
 * The constructor writes tokens.json and script.json before the child starts, then takes the port
 * from the first line the child prints. Later calls replace those two files whole, and requests()
 * reads back what the child has logged in requests.jsonl.
 */
#include "support/focus_server.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/error_model.h"

namespace lunaro::testsrv {

namespace fs = std::filesystem;

namespace {

// Written whole and renamed into place, so the server never reads half a file.
void write_json(const fs::path& p, const nlohmann::json& j) {
    fs::path tmp = p;
    tmp += ".tmp";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename.
    std::ofstream(tmp) << j.dump();
    fs::rename(tmp, p);
}

std::string from_hex(const std::string& hex) {
    std::string out;
    // Two digits make one byte: "4a0d" gives 0x4a, then 0x0d. A lone last digit is dropped, and a
    // pair that does not start with a number makes stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::string FocusRequest::header(const std::string& name) const {
    const std::string want = ascii_lower(name);
    for (const auto& line : headers) {
        auto colon = line.find(':');
        if (colon == std::string::npos || ascii_lower(line.substr(0, colon)) != want) continue;
        // Leading blanks go, trailing ones stay: "X-A:  b " yields "b ".
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        return value;
    }
    return "";
}

FakeFocusServer::FakeFocusServer(bool tls, const std::string& base_path, const std::string& cert)
    : tls_(tls), base_path_(base_path) {
    dir_ = make_server_dir("lunaro-focus");
    write_json(dir_ / "tokens.json", nlohmann::json::object());
    write_json(dir_ / "script.json", nlohmann::json::array());
    std::vector<std::string> argv = {"/usr/bin/python3", servers_dir() + "/fake_focus.py", dir_.string(), "--base", base_path};
    if (tls) {
        const fs::path& ca = test_ca_dir();
        argv.insert(argv.end(), {"--tls", (ca / (cert + ".crt")).string(), (ca / (cert + ".key")).string()});
    }
    proc_ = ChildProcess(argv);
    port_ = static_cast<uint16_t>(std::stoi(proc_.first_line()));
}

FakeFocusServer::~FakeFocusServer() {
    // Stopping waits for the child to end, so it no longer uses the folder when that is deleted.
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string FakeFocusServer::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + base_path_;
}

void FakeFocusServer::set_tokens(const nlohmann::json& code_to_token) { write_json(dir_ / "tokens.json", code_to_token); }

void FakeFocusServer::script(const nlohmann::json& answers) { write_json(dir_ / "script.json", answers); }

std::vector<FocusRequest> FakeFocusServer::requests() const {
    std::vector<FocusRequest> out;
    // With no log file yet the loop reads no line and the list is empty.
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        auto j = nlohmann::json::parse(line);
        FocusRequest r;
        r.method = j["method"];
        r.path = j["path"];
        r.headers = j["headers"].get<std::vector<std::string>>();
        // The body travels as hex because a JSON string cannot carry arbitrary bytes.
        r.body = from_hex(j["body_hex"]);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace lunaro::testsrv
