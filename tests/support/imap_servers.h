// Real and fake mail servers for tests: a test CA in the system trust store, a private Dovecot,
// a scripted TLS IMAP server and an HTTPS fake of Microsoft's token endpoint. Each starts
// processes of its own and stops them (by pid) when destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lunaro::testsrv {

// The run's CA: the one scripts/test.sh made for every test (LUNARO_TEST_CA_DIR), or, in a test
// started alone, one created on first use and taken out of the trust store at process exit.
// Its folder holds server.{crt,key} (localhost, 127.0.0.1, 127.0.0.2), wrongname.*, untrusted.* and
// expired.* (127.0.0.1 and localhost, valid only in January 2024).
const std::filesystem::path& test_ca_dir();

// A CA of its own beside the per-run one, with its server.{crt,key} (127.0.0.1, localhost), for
// tests that change the trust store while they run. trust() adds it to the system bundle, or
// takes it out, at once (no rebuild of the store); the test CA lock is held meanwhile, so that
// no rebuild by another test undoes it. It leaves the bundle when destroyed.
class SpareCa {
public:
    SpareCa();
    ~SpareCa();
    SpareCa(const SpareCa&) = delete;
    SpareCa& operator=(const SpareCa&) = delete;
    const std::filesystem::path& dir() const { return dir_; }
    void trust(bool on);  // throws when the bundle cannot be written

private:
    std::filesystem::path dir_;
    std::string pem_;
    int lock_fd_ = -1;
    bool trusted_ = false;
};

// A child process whose first stdout line is read at start (the port it listens on).
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(const std::vector<std::string>& argv);
    ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), first_line_(std::move(o.first_line_)) { o.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ~ChildProcess() { stop(); }
    void stop();
    const std::string& first_line() const { return first_line_; }

private:
    pid_t pid_ = -1;
    std::string first_line_;
};

struct MailUser {
    std::string email;
    std::string password;
};

class Dovecot {
public:
    // Password users, and XOAUTH2 users with the one token the introspection fake accepts ("*":
    // any token). Each user may hold 10 connections from one address at once. `settings`: lines
    // added to the configuration ("imap_capability = IMAP4rev1 UIDPLUS": a server that announces
    // only what they name).
    Dovecot(std::vector<MailUser> users, std::vector<std::pair<std::string, std::string>> oauth_tokens = {},
            std::vector<std::string> settings = {});
    ~Dovecot();
    uint16_t tls_port() const { return tls_port_; }
    uint16_t plain_port() const { return plain_port_; }  // on 127.0.0.2, no TLS
    // Writes one message straight into the user's Maildir folder ("INBOX" or a folder name).
    void deliver(const std::string& email, const std::string& folder, const std::string& message);
    const std::filesystem::path& dir() const { return dir_; }
    // Runs doveadm with this instance's configuration and answers its standard output.
    std::string doveadm(const std::vector<std::string>& args) const;
    // A new password for a password user; the next login sees it, sessions logged in stay.
    void set_password(const std::string& email, const std::string& password);
    // The user's logged-in sessions the server counts now (doveadm who).
    int connections(const std::string& email) const;
    // The count once it stops changing towards `n`, waiting up to 5 s: logouts reach the count a
    // moment after the client's side is done.
    int connections_settle_at(const std::string& email, int n) const;
    // The sessions' input records: one file per session, in the order the sessions began.
    std::vector<std::filesystem::path> session_records() const;
    // The lines a client sent in one session after logging in ("3 UID FETCH ..."), without
    // their CR LF.
    static std::vector<std::string> session_lines(const std::filesystem::path& record);

private:
    std::filesystem::path dir_;
    uint16_t tls_port_ = 0;
    uint16_t plain_port_ = 0;
};

class FakeImap {
public:
    // Modes as in tests/servers/fake_imap.py; cert is "server", "wrongname" or "untrusted", or an
    // absolute path without its .crt/.key ending.
    explicit FakeImap(const std::string& mode, const std::string& cert = "server");
    ~FakeImap();
    uint16_t port() const { return port_; }
    // Every line the server received, in order.
    std::vector<std::string> received() const;
    // The server name (SNI) of each TLS handshake, "-" when the client sent none.
    std::vector<std::string> server_names() const;
    // The reason of each handshake the server refused (OpenSSL's, e.g. "UNSUPPORTED_PROTOCOL").
    std::vector<std::string> tls_errors() const;
    // The "mail-" modes' store as it is now: {folder: {uid: {"mid", "subject", "flags", "size", "date"}}}.
    nlohmann::json folders() const;
    // Lets the command a "-hang-" mode holds go on: "answer" or "drop".
    void release(const std::string& how) const;
    // What another client does to the "mail-" modes' store, carried out before the next command:
    // "delete F", "rename F NEW", "expunge F UID", "unflag F UID", "validity F N", "add F MID SUBJECT"
    // (its own size and INTERNALDATE, or "add F MID SUBJECT | DATE"); "during CHANGE" once the
    // mode's faulty command arrives, before it is carried out.
    void other_client(const std::string& change) const;

private:
    std::filesystem::path record_;
    ChildProcess proc_;
    uint16_t port_ = 0;
};

// A loopback TCP proxy to `target_port` that closes connection number `connection` (in accept
// order, from 1; 0 for every one) once `cut_after` bytes went from the server to the client.
class CutProxy {
public:
    CutProxy(uint16_t target_port, size_t cut_after, int connection);
    uint16_t port() const { return port_; }

private:
    ChildProcess proc_;
    uint16_t port_ = 0;
};

class FakeTokenServer {
public:
    // `answers`: a JSON list of {status, body, delay}; the last repeats.
    explicit FakeTokenServer(const nlohmann::json& answers);
    ~FakeTokenServer();
    uint16_t port() const { return port_; }
    std::string authority() const { return "https://127.0.0.1:" + std::to_string(port_) + "/common"; }
    // One object per request: path, content_type, body.
    std::vector<nlohmann::json> requests() const;

private:
    std::filesystem::path dir_;
    ChildProcess proc_;
    uint16_t port_ = 0;
};

// A loopback port nothing listens on (bound once by the system's choice, then closed): a connection
// to it is refused at once.
uint16_t closed_port();

// A fresh folder under /tmp readable by the servers' own users.
std::filesystem::path make_server_dir(const std::string& prefix);
std::string servers_dir();

}  // namespace lunaro::testsrv
