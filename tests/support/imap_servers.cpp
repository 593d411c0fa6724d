/*
 * Starts the test mail, token and proxy servers as separate processes and gives tests handles on
 * them. ChildProcess launches a program and waits for its first output line, from which the server
 * classes take their ports. Further traffic goes through files in a folder from make_server_dir:
 * scripts and signals towards the server, records back. Certificates come from one test CA folder
 * per process, set up on first use, while SpareCa edits the system trust bundle under a lock.
 * Destructors that delete a server's folder stop the server first.
 */
#include "support/imap_servers.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lunaro::testsrv {

namespace fs = std::filesystem;

// Without the variable the path is relative, so the tests must then run from the source root.
std::string servers_dir() {
    const char* src = std::getenv("LUNARO_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/servers";
}

fs::path make_server_dir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    chmod(buf.data(), 0755);  // the servers' own users must reach their files
    return fs::path(buf.data());
}

namespace {

// Runs a program to its end and returns its exit code, 127 when it could not be executed, or -1
// when a signal ended it. execv does not search PATH, so argv[0] must be a full path.
int run(const std::vector<std::string>& argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers copied from the parent; a plain exit could run remove_ca
        // in the child and delete the CA still in use.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Points either to the shared CA or to one made here. A shared folder is not entered in the list
// below, so remove_ca leaves it alone.
fs::path g_ca_dir;
std::vector<fs::path> g_ca_attempts;  // every folder a create ran for, failed ones included
void remove_ca() {
    for (const auto& d : g_ca_attempts) {
        run({"/bin/bash", servers_dir() + "/test-ca.sh", "remove", d.string()});
        std::error_code ec;
        fs::remove_all(d, ec);
    }
    g_ca_attempts.clear();
}

// A missing file reads as an empty string, which the record readers below treat as nothing logged
// yet.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// When the create throws, call_once does not count the call as done, so the next caller tries
// again with a new folder. That is why attempts are kept in a list and the exit handler is
// registered on the first one alone.
const fs::path& test_ca_dir() {
    static std::once_flag once;
    std::call_once(once, [] {
        // scripts/test.sh makes one CA for the whole run and trusts it once: a store change costs
        // seconds and is serialised, so a CA per process would queue every TLS test behind the lock.
        if (const char* shared = std::getenv("LUNARO_TEST_CA_DIR"); shared && *shared) {
            std::error_code ec;
            // A folder without ca.crt, or one that cannot be examined, falls through to making a
            // CA for this process.
            if (fs::is_regular_file(fs::path(shared) / "ca.crt", ec)) {
                g_ca_dir = shared;
                return;
            }
        }
        fs::path dir = make_server_dir("lunaro-ca");
        if (g_ca_attempts.empty()) std::atexit(remove_ca);
        g_ca_attempts.push_back(dir);  // removed at exit even if the create fails half-way
        if (run({"/bin/bash", servers_dir() + "/test-ca.sh", "create", dir.string()}) != 0)
            throw std::runtime_error("could not create the test CA");
        g_ca_dir = dir;
    });
    return g_ca_dir;
}

namespace {
constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";
}

// The lock is held from here to the destructor, so holders of the same lock file cannot overwrite
// each other's change to the bundle. flock belongs to the open file, so a second SpareCa in the
// same process would also wait until the first is gone.
SpareCa::SpareCa() {
    dir_ = make_server_dir("lunaro-spareca");
    if (run({"/bin/bash", servers_dir() + "/test-ca.sh", "make", dir_.string()}) != 0)
        throw std::runtime_error("could not make the spare CA");
    // Kept in memory because trust() later finds the certificate in the bundle by this exact text.
    pem_ = slurp(dir_ / "ca.crt");
    const char* lock = std::getenv("LUNARO_TEST_CA_LOCK");
    // Without O_CLOEXEC a server started meanwhile would inherit the descriptor and keep the lock
    // after this object has closed it.
    lock_fd_ = ::open(lock ? lock : "/tmp/lunaro-test-ca.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX) != 0) throw std::runtime_error("could not take the test CA lock");
}

SpareCa::~SpareCa() {
    try {
        // The certificate is taken out while the lock is still held. An exception must not leave a
        // destructor, so a failed removal is swallowed.
        trust(false);
    } catch (...) {
    }
    if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void SpareCa::trust(bool on) {
    if (on == trusted_) return;
    std::string bundle = slurp(kSystemBundle);
    if (on) {
        // The BEGIN marker has to start a line of its own; a bundle without a final newline would
        // otherwise join it to the last END marker.
        if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
        bundle += pem_;
    } else if (auto at = bundle.find(pem_); at != std::string::npos) {
        bundle.erase(at, pem_.size());
    }
    // Other tests of the run load the bundle meanwhile: they see the old one or the new one whole,
    // never a truncated file.
    const std::string fresh = std::string(kSystemBundle) + ".spare-" + std::to_string(::getpid());
    {
        std::ofstream out(fresh, std::ios::binary | std::ios::trunc);
        out << bundle;
        // Closing here brings out errors from the last flush, such as a full disk, while they can
        // still be checked; the destructor would hide them.
        out.close();
        if (!out) throw std::runtime_error("could not write the system trust bundle");
    }
    ::chmod(fresh.c_str(), 0644);
    if (::rename(fresh.c_str(), kSystemBundle) != 0) {
        ::unlink(fresh.c_str());
        throw std::runtime_error("could not replace the system trust bundle");
    }
    // Set after the rename has succeeded, so a failed change leaves the old state and can be tried
    // again.
    trusted_ = on;
}

// Starts the program with its standard output on a pipe and blocks until it has printed a line,
// for at most about 60 seconds. The pipe is closed afterwards, so a server must not depend on
// writing to standard output after that line.
ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
        // The copy on descriptor 1 does not carry the close-on-exec flag, so it survives execv
        // while both pipe ends close.
        dup2(fds[1], 1);
        // A process group of its own keeps signals for the test's group, such as Ctrl-C in a
        // terminal, from reaching the server directly.
        setpgid(0, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // While the parent held a write end, the read below would not see end of file when the child
    // dies early.
    close(fds[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 200 ms limit brings a silent child back to the deadline check.
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fds[0], &c, 1);
        // End of file also ends the line, so text printed without a newline before the child exits
        // still counts as its first line.
        if (n <= 0 || c == '\n') break;
        first_line_ += c;
    }
    close(fds[0]);
    if (first_line_.empty()) {
        // The destructor does not run for an object whose constructor throws, so the child is
        // ended here. The message names argv[1], the script, so callers pass at least two
        // arguments.
        stop();
        throw std::runtime_error("server did not start: " + argv[1]);
    }
}

// Lets a server class build its arguments first and then assign a started child to its member. A
// child already held is stopped first, and the source gives up its pid so that stopping it later
// does not end the process handed over.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    stop();
    pid_ = o.pid_;
    first_line_ = std::move(o.first_line_);
    o.pid_ = -1;
    return *this;
}

// Returns after the child has exited and been reaped; a second call does nothing.
void ChildProcess::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

// Yields a loopback port that refuses connections: the kernel picks a free one because sin_port is
// zero, and the socket is closed without ever listening.
uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Users go to the script as "email:password", tokens and settings as repeated options. The starter
// answers with one JSON line holding both ports, and the server is later stopped by a separate
// command rather than through a child kept here.
Dovecot::Dovecot(std::vector<MailUser> users, std::vector<std::pair<std::string, std::string>> oauth_tokens,
                 std::vector<std::string> settings) {
    const fs::path& ca = test_ca_dir();
    dir_ = make_server_dir("lunaro-dovecot");
    std::vector<std::string> argv = {"/usr/bin/python3", servers_dir() + "/dovecot.py", "start", (dir_ / "srv").string(),
                                     ca.string()};
    for (const auto& u : users) argv.push_back(u.email + ":" + u.password);
    for (const auto& [email, token] : oauth_tokens) {
        argv.push_back("--oauth");
        argv.push_back(email + ":" + token);
    }
    for (const auto& line : settings) {
        argv.push_back("--set");
        argv.push_back(line);
    }
    ChildProcess starter(argv);
    auto j = nlohmann::json::parse(starter.first_line());
    tls_port_ = j.at("tls_port").get<uint16_t>();
    plain_port_ = j.at("plain_port").get<uint16_t>();
}

Dovecot::~Dovecot() {
    run({"/usr/bin/python3", servers_dir() + "/dovecot.py", "stop", (dir_ / "srv").string()});
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// Rewrites the user file with a new line for one address and the others unchanged. An address that
// is not listed changes no password.
void Dovecot::set_password(const std::string& email, const std::string& password) {
    const fs::path users = dir_ / "srv" / "users";
    std::ifstream in(users);
    std::string text, line;
    while (std::getline(in, line)) {
        if (line.rfind(email + ":", 0) == 0) line = email + ":{PLAIN}" + password + "::::::";
        text += line + "\n";
    }
    in.close();
    // The server reads the file again only where its modification second or its size differ from
    // what it read last: a password of the same length written within the same second would go
    // unseen, so the new file is dated at least a second past the old one.
    struct stat old {};
    const time_t before = ::stat(users.c_str(), &old) == 0 ? old.st_mtime : 0;
    const fs::path fresh = dir_ / "srv" / "users.new";
    std::ofstream(fresh) << text;
    chmod(fresh.c_str(), 0644);
    // The access time is left alone. With an old time of 100, a write at 100 is dated 101 and a
    // write at 105 is dated 105. The date is set before the rename, so the server never finds the
    // new content under an old date.
    const timespec when[2] = {{0, UTIME_OMIT}, {std::max(time(nullptr), before + 1), 0}};
    utimensat(AT_FDCWD, fresh.c_str(), when, 0);
    fs::rename(fresh, users);
}

// Counts the lines that doveadm prints, one per connection. The address must be followed by a
// blank or tab, so a longer address with the same beginning is not counted.
int Dovecot::connections(const std::string& email) const {
    std::istringstream out(doveadm({"who", "-1", email}));
    int n = 0;
    for (std::string line; std::getline(out, line);)
        if (line.rfind(email, 0) == 0 && line.size() > email.size() && (line[email.size()] == ' ' || line[email.size()] == '\t')) ++n;
    return n;
}

// Polls up to 100 times, 50 ms apart, so it waits about five seconds plus the doveadm runs. It
// returns the last count whether or not that is n; the caller has to compare.
int Dovecot::connections_settle_at(const std::string& email, int n) const {
    int now = connections(email);
    for (int i = 0; i < 100 && now != n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = connections(email);
    }
    return now;
}

namespace {

// When the session of a record began, in microseconds: the earliest time stamp ("<s>.<us> ") that
// begins a line of its input or output record. A record with no line yet was made at the session's
// start and not written since, so its change time is when it began.
std::int64_t session_began(const fs::path& in_record) {
    std::int64_t first = -1;
    fs::path out_record = in_record;
    out_record.replace_extension(".out");
    for (const fs::path& record : {in_record, out_record}) {
        std::ifstream in(record, std::ios::binary);
        std::string line;
        // An empty or missing record adds no time, and the other one can still supply it.
        if (!std::getline(in, line)) continue;
        long long s = 0, us = 0;
        int used = 0;
        // %n stores the characters used and does not add to the result of 2. "1700000000.000250
        // a1" gives 1700000000 and 250 with 17 used, and line[17] is the blank, so t becomes
        // 1700000000000250.
        if (std::sscanf(line.c_str(), "%lld.%6lld%n", &s, &us, &used) == 2 && used > 0 && line[used] == ' ') {
            std::int64_t t = s * 1000000 + us;
            if (first < 0 || t < first) first = t;
        }
    }
    if (first >= 0) return first;
    struct stat st {};
    // A record that has vanished since the listing sorts last.
    if (::stat(in_record.c_str(), &st) != 0) return INT64_MAX;
    return std::int64_t(st.st_mtim.tv_sec) * 1000000 + st.st_mtim.tv_nsec / 1000;
}

}  // namespace

std::vector<fs::path> Dovecot::session_records() const {
    // Dovecot names a record by the second and the process id; process ids wrap and cross 9999 to
    // 10000, so two sessions begun in one second do not sort by name in the order they began.
    std::vector<std::pair<std::int64_t, fs::path>> found;
    std::error_code ec;
    // With the error code, a missing rawlog folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(dir_ / "srv" / "rawlog", ec))
        if (e.path().extension() == ".in") found.emplace_back(session_began(e.path()), e.path());
    // Pairs compare by start time first, then by path, so equal times still give a fixed order.
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    for (auto& [began, path] : found) out.push_back(std::move(path));
    return out;
}

// Turns "1700000000.000250 a1 NOOP" with its CR into "a1 NOOP". A line without a blank becomes an
// empty string rather than being dropped, so positions still match the record.
std::vector<std::string> Dovecot::session_lines(const fs::path& record) {
    std::ifstream in(record, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Each line begins with its time stamp.
        std::size_t sp = line.find(' ');
        lines.push_back(sp == std::string::npos ? std::string() : line.substr(sp + 1));
    }
    return lines;
}

// Puts a message straight into the user's Maildir, without an IMAP or delivery session. The
// counter is shared by all Dovecot objects of the process and is atomic, so names stay distinct
// across threads.
void Dovecot::deliver(const std::string& email, const std::string& folder, const std::string& message) {
    static std::atomic<int> counter{0};
    fs::path md = dir_ / "srv" / "mail" / email / "Maildir";
    // Subfolders are dotted siblings inside the Maildir: "Work" lives in Maildir/.Work, while
    // INBOX is the Maildir itself.
    if (folder != "INBOX") md /= "." + folder;
    for (const char* sub : {"cur", "new", "tmp"}) {
        fs::create_directories(md / sub);
        chmod((md / sub).c_str(), 0777);
    }
    // Opens each level from the folder up to, but not including, the mail root. Levels just
    // created belong to the test's user and got the umask's mode, which could keep the server's
    // mail user out.
    for (fs::path p = md; p != dir_ / "srv" / "mail"; p = p.parent_path()) chmod(p.c_str(), 0777);
    // Dovecot gives new files their UIDs in the order of their names (the seconds, then the rest as
    // text): a zero-padded count keeps that the order of delivery within one second.
    char count[16];
    std::snprintf(count, sizeof count, "%08d", counter++);
    std::string name = std::to_string(time(nullptr)) + ".lunaro" + std::to_string(getpid()) + "_" + count + ".test";
    fs::path file = md / "new" / name;
    std::ofstream(file, std::ios::binary) << message;
    chmod(file.c_str(), 0666);
}

// Runs doveadm against this server's configuration and returns its standard output. A non-zero
// exit throws, as does a failed exec through its 127. The arguments must not be empty, because the
// message quotes the first.
std::string Dovecot::doveadm(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/doveadm", "-c", (dir_ / "srv" / "dovecot.conf").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    // Output is drained before waitpid: a child with more to say than the pipe holds would block,
    // and the wait would never end.
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("doveadm failed: " + args.front());
    return out;
}

FakeImap::FakeImap(const std::string& mode, const std::string& cert) {
    record_ = make_server_dir("lunaro-fakeimap") / "received.log";
    std::ofstream(record_).flush();
    // The certificate is named without its extension: "server" means server.crt and server.key in
    // the test CA folder, and an absolute path such as a SpareCa's is used as given.
    const fs::path base = fs::path(cert).is_absolute() ? fs::path(cert) : test_ca_dir() / cert;
    proc_ = ChildProcess({"/usr/bin/python3", servers_dir() + "/fake_imap.py", mode, base.string() + ".crt",
                          base.string() + ".key", record_.string()});
    port_ = static_cast<uint16_t>(std::stoi(proc_.first_line()));
}

FakeImap::~FakeImap() {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(record_.parent_path(), ec);
}

std::vector<std::string> FakeImap::received() const {
    std::vector<std::string> lines;
    std::istringstream in(slurp(record_));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The list is empty while the server has written no .sni file beside its record.
std::vector<std::string> FakeImap::server_names() const {
    std::vector<std::string> names;
    std::istringstream in(slurp(record_.string() + ".sni"));
    for (std::string l; std::getline(in, l);) names.push_back(l);
    return names;
}

std::vector<std::string> FakeImap::tls_errors() const {
    // The server writes its record after the refused handshake, which the client may see first.
    std::string text = slurp(record_.string() + ".tls");
    // A final newline marks a complete record. The wait lasts about five seconds, so a test in
    // which no handshake was refused spends all of it and gets an empty list.
    for (int i = 0; i < 100 && (text.empty() || text.back() != '\n'); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = slurp(record_.string() + ".tls");
    }
    std::vector<std::string> reasons;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) reasons.push_back(l);
    return reasons;
}

// The parse throws when the server has not written its state file yet.
nlohmann::json FakeImap::folders() const { return nlohmann::json::parse(slurp(record_.string() + ".state")); }

// Leaves a .go file for the server, with its content already complete when the name appears,
// thanks to the rename.
void FakeImap::release(const std::string& how) const {
    const std::string tmp = record_.string() + ".go.tmp";
    std::ofstream(tmp) << how;
    fs::rename(tmp, record_.string() + ".go");
}

// Uses the same rename as release(), with a newline to end the change; a file from an earlier call
// still lying there is replaced.
void FakeImap::other_client(const std::string& change) const {
    const std::string tmp = record_.string() + ".change.tmp";
    std::ofstream(tmp) << change << "\n";
    fs::rename(tmp, record_.string() + ".change");
}

CutProxy::CutProxy(uint16_t target_port, size_t cut_after, int connection) {
    proc_ = ChildProcess({"/usr/bin/python3", servers_dir() + "/cut_proxy.py", std::to_string(target_port),
                          std::to_string(cut_after), std::to_string(connection)});
    // This is the proxy's own port, which clients use in place of target_port.
    port_ = static_cast<uint16_t>(std::stoi(proc_.first_line()));
}

// Both files exist before the child starts, so it can read its script at once and requests() finds
// an empty record until something is logged.
FakeTokenServer::FakeTokenServer(const nlohmann::json& answers) {
    const fs::path& ca = test_ca_dir();
    dir_ = make_server_dir("lunaro-mstoken");
    std::ofstream(dir_ / "script.json") << answers.dump();
    std::ofstream(dir_ / "record.jsonl").flush();
    proc_ = ChildProcess({"/usr/bin/python3", servers_dir() + "/fake_ms_token.py", (ca / "server.crt").string(),
                          (ca / "server.key").string(), (dir_ / "script.json").string(),
                          (dir_ / "record.jsonl").string()});
    port_ = static_cast<uint16_t>(std::stoi(proc_.first_line()));
}

FakeTokenServer::~FakeTokenServer() {
    proc_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::vector<nlohmann::json> FakeTokenServer::requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(slurp(dir_ / "record.jsonl"));
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(nlohmann::json::parse(l));
    return out;
}

}  // namespace lunaro::testsrv
