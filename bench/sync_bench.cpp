// The folder synchronisation benchmark (bash bench/run.sh sync): a private Dovecot with a
// generated corpus; Lunaro's synchronisation until the history is done, the raw fetch of every
// message over one TLS session, and mbsync pulling the folder into a Maildir, in the same run;
// then an idle cycle of a 25-folder account against one session that only looks at each folder.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "app/migrations.h"
#include "core/error_model.h"
#include "core/read_pool.h"
#include "core/store/schema.h"
#include "platform/tls_stream.h"
#include "reading/reading_commands.h"
#include "support/imap_servers.h"
#include "support/mail_corpus.h"
#include "platform/imap_session.h"
#include "sync/account_sync.h"
#include "sync/mailbox_server.h"
#include "sync/session_pool.h"

namespace fs = std::filesystem;
using namespace lunaro;
using Clock = std::chrono::steady_clock;

namespace {

// The server is set up with these, and the raw fetch, mbsync and Lunaro all log in with them. The
// idle account has its own name but shares the password.
const std::string kUser = "bench@example.test";
const std::string kPassword = "hemmelig";

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Also called in the child of run_lunaro, where it ends only the child; the parent then sees
// status 1 and stops with its own message.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sync benchmark: %s\n", what.c_str());
    std::exit(1);
}

// Runs a program with its output in `log`.
int run_logged(const std::vector<std::string>& argv, const fs::path& log) {
    // The child replaces itself with the program while the parent waits, so a caller that times
    // this call measures the program from start to exit.
    pid_t pid = fork();
    if (pid == 0) {
        // The log is emptied on each run. If it cannot be opened, the program still runs, with the
        // output it inherited.
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        std::vector<char*> a;
        // execvp wants pointers to non-const char. The strings belong to `argv`, which outlives
        // the call, so the pointers stay valid until the program image is replaced.
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        // Reached only when execvp fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be written twice.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit status and gives -1, so a caller that tests for 0
    // treats it as a failure too.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads up to and including the line that begins with `tag`, skipping literal contents.
bool read_until_tagged(TlsStream& s, const std::string& tag, uint64_t& bytes) {
    // `pos` is where the unread part of `buf` begins, and `skip` is how many bytes of a literal
    // are still to be passed over. Message text must never be searched for lines, since it could
    // hold one that looks like the tagged answer.
    std::string buf;
    std::vector<char> chunk(1 << 16);
    size_t pos = 0;
    uint64_t skip = 0;
    for (;;) {
        if (skip > 0) {
            size_t have = buf.size() - pos;
            // A literal that ends inside the buffer only moves `pos`. Otherwise all that is
            // buffered is dropped and the rest awaited: with 100000 to skip and 65000 at hand,
            // 35000 remain. The buffer thus never has to hold a whole message.
            if (have >= skip) {
                pos += skip;
                skip = 0;
            } else {
                skip -= have;
                buf.clear();
                pos = 0;
            }
        }
        if (skip == 0) {
            size_t nl = buf.find('\n', pos);
            if (nl != std::string::npos) {
                std::string_view line(buf.data() + pos, nl - pos + 1);
                pos = nl + 1;
                // The tagged line ends the answer, and only OK counts as success; NO and BAD give
                // false. The callers send one command at a time, so nothing that matters can
                // follow it in the buffer.
                if (line.rfind(tag + " ", 0) == 0) return line.find(" OK") != std::string::npos;
                // A line that announces a literal ends in "{5}\r\n", which puts the closing brace
                // third from the end. std::stoull stops at that brace, so "5}\r\n" gives 5, and
                // the next 5 bytes are skipped.
                if (line.size() >= 3 && line[line.size() - 3] == '}') {
                    size_t open = line.rfind('{');
                    if (open != std::string_view::npos) skip = std::stoull(std::string(line.substr(open + 1)));
                }
                continue;
            }
            // No full line is left: the consumed part goes and the beginning of a line stays, to
            // be completed by the next read.
            buf.erase(0, pos);
            pos = 0;
        }
        // End of stream or a read error before the tagged line is a failure.
        ssize_t n = s.read(chunk.data(), chunk.size());
        if (n <= 0) return false;
        // Counts everything received, protocol lines included, and adds to the caller's total
        // without resetting it.
        bytes += static_cast<uint64_t>(n);
        buf.append(chunk.data(), static_cast<size_t>(n));
    }
}

// UID FETCH 1:* BODY.PEEK[] over one TLS session: what the server can deliver.
double raw_fetch(uint16_t port, uint64_t& bytes) {
    auto s = TlsStream::connect("127.0.0.1", port);
    if (!s.ok()) die("raw fetch: " + error_chain_text(s.error()));
    TlsStream& t = **s;
    // The answers to login and select are counted here, so `bytes` holds the fetch alone.
    uint64_t ignored = 0;
    // A short write counts as a failure and is not continued.
    auto send = [&](const std::string& line) {
        if (t.write(line.data(), line.size()) != static_cast<ssize_t>(line.size())) die("raw fetch: write");
    };
    std::string greeting;
    // The greeting is read one byte at a time up to its newline, so that nothing after it is taken
    // from the stream before read_until_tagged starts.
    char c;
    while (t.read(&c, 1) == 1 && c != '\n') greeting += c;
    send("a LOGIN \"" + kUser + "\" \"" + kPassword + "\"\r\n");
    if (!read_until_tagged(t, "a", ignored)) die("raw fetch: login");
    send("b SELECT INBOX\r\n");
    if (!read_until_tagged(t, "b", ignored)) die("raw fetch: select");
    // Connection, login and SELECT are done by now, so the time is that of the fetch alone. The
    // figures for mbsync and Lunaro do include their logins.
    auto t0 = Clock::now();
    // BODY.PEEK[] does not set \Seen, so the fetch leaves the messages as the later runs should
    // find them.
    send("c UID FETCH 1:* BODY.PEEK[]\r\n");
    if (!read_until_tagged(t, "c", bytes)) die("raw fetch: fetch");
    double secs = seconds_since(t0);
    send("d LOGOUT\r\n");
    return secs;
}

// Times mbsync as a whole process, from its start through login and transfer to its exit, pulling
// into a Maildir that begins empty. The settings pull new messages only and write nothing back to
// the server.
double run_mbsync(uint16_t port, const fs::path& dir) {
    fs::create_directories(dir / "mail");
        // Lunaro's database does not sync to disk on every commit either: FSync off.
    std::ofstream(dir / "mbsyncrc") << "FSync no\n\nIMAPAccount bench\nHost localhost\nPort " << port << "\nUser " << kUser
                                    << "\nPass " << kPassword << "\nSSLType IMAPS\nCertificateFile "
                                    << (testsrv::test_ca_dir() / "ca.crt").string()
                                    << "\nAuthMechs LOGIN\n\nIMAPStore remote\nAccount bench\n\n"
                                    << "MaildirStore local\nPath " << (dir / "mail").string() << "/\nInbox "
                                    << (dir / "mail" / "INBOX").string() << "\n\n"
                                    << "Channel bench\nFar :remote:INBOX\nNear :local:INBOX\nSync Pull New\n"
                                    << "Create Near\nSyncState *\n";
    // The temporary ofstream ended with the statement above, so the settings are flushed and
    // closed before mbsync reads them, and writing them is not timed.
    auto t0 = Clock::now();
    if (run_logged({"mbsync", "-c", (dir / "mbsyncrc").string(), "-q", "bench"}, dir / "mbsync.log") != 0) {
        // The log is read back into the error message, because -q and the redirection leave
        // nothing on the terminal.
        std::ifstream in(dir / "mbsync.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        die("mbsync failed: " + text);
    }
    return seconds_since(t0);
}

// Crosses the pipe from child to parent as raw bytes. Its members, nested types included, must
// therefore stay plain values: a string, vector or pointer would mean nothing in the other
// process.
struct LunaroFigures {
    SyncTimings timings;  // summed over the runs
    FetchStats fetch;
    double seconds = 0;
    uint64_t messages = 0;
    uint64_t runs = 0;
    double max_lock_ms = 0;
    double max_read_wait_ms = 0;
    double peak_rss_mb = 0;
};

// In a child process of its own, so its peak RSS is its own.
LunaroFigures run_lunaro(uint16_t port, const fs::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        // Everything up to _exit runs in the child, which must not return into main: the parent
        // alone goes on with the server and the report.
        close(fds[0]);
        LunaroFigures f;
        auto db = open_database(dir / "lunaro.db");
        if (!db.ok()) die("database: " + db.error().text);
        // As start-up leaves it: pragmas, schema, and every migration step with its indexes.
        if (!apply_pragmas(*db).ok() || !create_schema(*db).ok() || !run_database_migrations(*db).ok()) die("schema");
        AppState state;
        // The read pool below opens its own connections from this path, beside the connection kept
        // in state.db.
        state.db_path = dir / "lunaro.db";
        *state.db.lock() = std::move(*db);
        // The account and folder exist twice, as these structs and as the rows inserted below. The
        // synchronisation is given the structs, so both must carry the same ids.
        AccountInfo account;
        account.email = kUser;
        account.host = "127.0.0.1";
        account.port = port;
        MailboxRow mailbox;
        mailbox.name = "INBOX";
        mailbox.role = "inbox";
        {
            // The scope releases the database before the reader and the synchronisation start.
            // Each id is read under the same lock as its insert, before another insert can change
            // last_insert_rowid.
            auto d = state.db.lock();
            if (!d->exec("INSERT INTO accounts (email, host, port) VALUES ('" + kUser + "', '127.0.0.1', " +
                         std::to_string(port) + ")").ok())
                die("account row");
            account.id = d->last_insert_rowid();
            if (!d->exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(account.id) +
                         ", 'INBOX', 'inbox')").ok())
                die("folder row");
            mailbox.id = d->last_insert_rowid();
            mailbox.account_id = account.id;
        }
        LoginCredential cred = PasswordCredential{kUser, kPassword};
        AppHandle app;
        // A reader beside the synchronisation, as the page lists while mail comes in, through the
        // commands' own functions and the read connections start-up opens.
        state.read_pool = ReadPool::open(state.db_path, kReadConnections).value();
        std::atomic<bool> syncing{true};
        // A plain double is enough: only the reader writes it, and it is read after the join.
        double longest_read_ms = 0;
        // The thread holds references to locals of this block, so it must be joined before they
        // go. The ids are copied.
        std::thread reader([&state, &syncing, &longest_read_ms, account_id = account.id, folder = mailbox.id] {
            while (syncing.load()) {
                const auto r0 = Clock::now();
                if (!list_mailboxes_command(state, account_id).ok() || !list_threads_command(state, {folder}, 50, 0, true).ok())
                    die("a read during the synchronisation failed");
                // One sample covers both calls, the folder list and the first 50 conversations, so
                // the figure is the longest wait for the pair.
                longest_read_ms = std::max(longest_read_ms, std::chrono::duration<double, std::milli>(Clock::now() - r0).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        // Started once the database, the read connections and the reader are ready; setting them
        // up is not counted.
        auto t0 = Clock::now();
        uint64_t longest_us = 0;
        // One pass is one folder run. A run may leave older history for the next, so passes repeat
        // until the server side reports the history as done.
        for (;;) {
            // A new sink for each pass starts its counters at zero, which is why they are added to
            // `f` below. Reusing one sink would count earlier passes again.
            Mutexed<FetchSink> sink(FetchSink{&state, account, mailbox.id, 0, {}, {}, 0});
            sink.lock()->sessions = &SessionPool::shared();  // as a folder run of the program has it
            Mutexed<ProgressEmitter> emitter(ProgressEmitter{true, app, account, mailbox.id, mailbox.name});
            RunSession session(account, cred, &SessionPool::shared());  // a one-folder run's own
            auto r = sync_mailbox_on_server(state, account, cred, mailbox, {}, {}, sink, emitter, 4, session);
            if (!r.ok()) die("synchronisation: " + error_chain_text(r.error()));
            f.messages += sink.lock()->stored;
            // A maximum, not a sum: the longest hold by a single chunk over all passes.
            longest_us = std::max(longest_us, sink.lock()->longest_store_us);
            {
                f.timings += sink.lock()->timings;
            }
            f.fetch += r->fetch_stats;
            ++f.runs;
            auto d = state.db.lock();
            // The position goes into the row and into `mailbox`, so that the next pass goes on
            // from it; without this, each pass would start over. The update lies inside the
            // measured time.
            if (!d->exec("UPDATE mailboxes SET uidvalidity = " + std::to_string(r->uidvalidity) + ", last_uid = " +
                         std::to_string(r->last_uid) + ", history_uid = " + std::to_string(r->history_uid) +
                         ", history_done = " + (r->history_done ? "1" : "0") + " WHERE id = " +
                         std::to_string(mailbox.id)).ok())
                die("folder state");
            mailbox.uidvalidity = r->uidvalidity;
            mailbox.last_uid = r->last_uid;
            mailbox.history_uid = r->history_uid;
            mailbox.history_done = r->history_done;
            // Tested after the position is saved and the figures are added, so the last run counts
            // as well.
            if (r->history_done) break;
        }
        // Read before the reader is stopped, so waiting for its last read is not charged to the
        // synchronisation.
        f.seconds = seconds_since(t0);
        // Must come before the join, or the reader would loop for ever and the join never return.
        syncing.store(false);
        reader.join();
        f.max_read_wait_ms = longest_read_ms;
        // Closed by hand, because _exit below runs no destructors.
        SessionPool::shared().close_all();
        f.max_lock_ms = static_cast<double>(longest_us) / 1000.0;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        // Linux gives ru_maxrss in kilobytes, so 204800 becomes 200 MB.
        f.peak_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
        if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
        // Skips the exit handlers and the copied stdio buffers; lines main has printed but not yet
        // flushed would otherwise appear twice.
        _exit(0);
    }
    // The parent must give up its write end, or the read below would wait for ever if the child
    // died without writing.
    close(fds[1]);
    LunaroFigures f;
    ssize_t n = read(fds[0], &f, sizeof f);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // The figures count only if the whole struct arrived and the child ended normally with status
    // 0; a failure in the child stops the benchmark.
    if (n != sizeof f || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("the Lunaro run failed");
    return f;
}

// The idle cycle: a whole-account run of an account whose folders are all synchronised, with
// nothing new, against the floor of one session that selects every folder and asks for its new
// and unseen UIDs, with the logins each made (the server's session records).
const std::string kIdleUser = "idle@example.test";
// Includes INBOX, so the others are Mappe01 to Mappe24.
constexpr int kIdleFolders = 25;
// Messages in each folder. The floor also starts its search for new UIDs just above this number.
constexpr int kIdleMessages = 100;
// Odd, so the median is a measured cycle: the fourth of seven.
constexpr int kIdleCycles = 7;

// Times are medians, but logins are averages, so a login made in only some of the cycles still
// shows as a fraction.
struct IdleFigures {
    double cycle_s = 0;  // median
    double floor_s = 0;  // median
    double cycle_logins = 0;  // per cycle
    double floor_logins = 0;
};

// Folder 0 is INBOX and folder 3 is "Mappe03". The update in run_idle_cycle picks the folders by
// the prefix Mappe, so the two must change together.
std::string idle_folder(int i) { return i == 0 ? std::string("INBOX") : fmt::format("Mappe{:02}", i); }

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The least an idle check can cost with one connection: login, then a SELECT and two searches for
// each folder in turn, then LOGOUT, all within the time.
double idle_floor(uint16_t port) {
    AccountInfo account;
    account.host = "127.0.0.1";
    account.port = port;
    const auto t0 = Clock::now();
    auto s = open_imap_session(account, PasswordCredential{kIdleUser, kPassword});
    if (!s.ok()) die("floor: " + error_chain_text(s.error()));
    for (int i = 0; i < kIdleFolders; ++i) {
        auto sel = (*s)->select(idle_folder(i));
        if (!sel.ok()) die("floor: " + error_chain_text(sel.error()));
        // An end of 0 stands for "*" in libetpan, so this is 101:*. In IMAP such a range always
        // takes in the last message, so the answer can hold UID 100 with nothing new; only the
        // success of the search is looked at.
        mailimap_set* set = mailimap_set_new_interval(kIdleMessages + 1, 0);
        // The key takes over the set, so freeing the key frees both.
        mailimap_search_key* key = mailimap_search_key_new_uid(set);
        auto fresh = (*s)->uid_search(key);
        mailimap_search_key_free(key);
        // UNSEEN has no argument, so every other field is null or 0.
        mailimap_search_key* unseen = mailimap_search_key_new(
            MAILIMAP_SEARCH_KEY_UNSEEN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
            nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
            nullptr, nullptr, nullptr);
        auto flags = (*s)->uid_search(unseen);
        mailimap_search_key_free(unseen);
        if (!fresh.ok() || !flags.ok()) die("floor: search");
    }
    (void)(*s)->logout();
    return seconds_since(t0);
}

// Fills 25 folders, synchronises them fully, then times cycles that find nothing to do against
// idle_floor. It runs in this process, and every step checks its result, so that a
// half-synchronised account is never timed as idle.
IdleFigures run_idle_cycle(testsrv::Dovecot& dovecot, const fs::path& dir) {
    // The corpus numbers do not overlap: folder 0 gets 1 to 100, folder 1 gets 101 to 200, and
    // folder 24 ends at 2500.
    for (int i = 0; i < kIdleFolders; ++i)
        for (int m = 1; m <= kIdleMessages; ++m)
            dovecot.deliver(kIdleUser, idle_folder(i), testing::make_message(testing::corpus_spec(i * kIdleMessages + m)));
    auto db = open_database(dir / "idle.db");
    if (!db.ok()) die("database: " + db.error().text);
    if (!apply_pragmas(*db).ok() || !create_schema(*db).ok() || !run_database_migrations(*db).ok()) die("schema");
    auto state = std::make_shared<AppState>();
    state->db_path = dir / "idle.db";
    *state->db.lock() = std::move(*db);
    // Gives the test password for whatever account is asked about, so no stored credential is
    // needed.
    state->load_credential = [](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential{PasswordCredential{a.email, kPassword}};
    };
    int64_t account_id = 0;
    {
        auto d = state->db.lock();
        if (!d->exec("INSERT INTO accounts (email, host, port) VALUES ('" + kIdleUser + "', '127.0.0.1', " +
                     std::to_string(dovecot.tls_port()) + ")").ok())
            die("account row");
        account_id = d->last_insert_rowid();
        // Only the inbox gets a row by hand; the rows of the other folders must come from the
        // first synchronisation.
        if (!d->exec("INSERT INTO mailboxes (account_id, name, role) VALUES (" + std::to_string(account_id) +
                     ", 'INBOX', 'inbox')").ok())
            die("folder row");
    }
    AppHandle app;
    // perform_sync is given only the handle and the account id, so the state has to be attached
    // before the first call.
    app.manage(state);
    auto sync = [&] {
        auto r = perform_sync(app, account_id, std::nullopt, false);
        if (!r.ok()) die("idle cycle: " + r.error().detail);
        return r.value();
    };
    sync();  // the folder list, and the inbox
    {
        auto d = state->db.lock();
        // Can only follow the first run, since the rows it marks do not exist earlier.
        if (!d->exec("UPDATE mailboxes SET sync_wanted = 1 WHERE name LIKE 'Mappe%'").ok()) die("folders wanted");
    }
    if (sync().mailboxes != kIdleFolders) die("not every folder was synchronised");
    int64_t stored = 0;
    {
        auto d = state->db.lock();
        auto st = Stmt::prepare(*d, "SELECT COUNT(*) FROM messages");
        if (!st.ok() || !st->step().ok()) die("count");
        stored = st->get_i64(0).value();
    }
    // 25 folders of 100 messages make 2500; any other number means the account is not complete and
    // the cycles would measure something else.
    if (stored != kIdleFolders * kIdleMessages) die(fmt::format("stored {} messages", stored));
    sync();  // the workers' sessions are kept from here on, as between background cycles

    IdleFigures f;
    std::vector<double> cycles, floors;
    size_t cycle_logins = 0, floor_logins = 0;
    // Cycle and floor alternate, so a change in machine load touches both.
    for (int c = 0; c < kIdleCycles; ++c) {
        // The server's records are counted before and after; the difference is the logins made in
        // between, and the counting stays outside the timed part.
        size_t before = dovecot.session_records().size();
        const auto t0 = Clock::now();
        SyncResult r = sync();
        cycles.push_back(seconds_since(t0));
        // A cycle that fetched something or missed a folder is not an idle one, and its time would
        // be misleading.
        if (r.fetched != 0 || r.mailboxes != kIdleFolders) die("the idle cycle found something to do");
        cycle_logins += dovecot.session_records().size() - before;
        // Counted afresh, so the cycle's own logins are not charged to the floor.
        before = dovecot.session_records().size();
        floors.push_back(idle_floor(dovecot.tls_port()));
        floor_logins += dovecot.session_records().size() - before;
    }
    f.cycle_s = median(cycles);
    f.floor_s = median(floors);
    f.cycle_logins = static_cast<double>(cycle_logins) / kIdleCycles;
    f.floor_logins = static_cast<double>(floor_logins) / kIdleCycles;
    SessionPool::shared().close_all();
    return f;
}

}  // namespace

// Delivers the corpus once, then lets the raw fetch, mbsync and Lunaro read the same inbox in
// turn. The last line printed gathers the figures as name=value pairs.
int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, so the check below refuses it along with zero
    // and negative counts.
    int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    if (count <= 0) die("usage: bench_sync [MESSAGES]");
    // Two accounts on one server: the idle folders are delivered to their own user and leave the
    // measured inbox as it is.
    testsrv::Dovecot dovecot({{kUser, kPassword}, {kIdleUser, kPassword}});
    fs::path work = testsrv::make_server_dir("lunaro-bench-sync");

    auto t0 = Clock::now();
    uint64_t corpus_bytes = 0;
    for (int i = 1; i <= count; ++i) {
        std::string m = testing::make_message(testing::corpus_spec(i));
        corpus_bytes += m.size();
        dovecot.deliver(kUser, "INBOX", m);
    }
    // Dovecot indexes the folder and caches the body structures once, before anything is timed.
    dovecot.doveadm({"fetch", "-u", kUser, "uid imap.bodystructure", "mailbox", "INBOX", "all"});
    fmt::print("corpus: {} messages, {:.1f} MB, delivered and indexed in {:.1f} s\n", count,
               static_cast<double>(corpus_bytes) / 1e6, seconds_since(t0));

    uint64_t raw_bytes = 0;
    double raw_s = raw_fetch(dovecot.tls_port(), raw_bytes);
    double raw_rate = count / raw_s;
    fmt::print("raw fetch (UID FETCH 1:* BODY.PEEK[], one session): {:.2f} s, {:.0f} msgs/s, {:.1f} MB\n", raw_s, raw_rate,
               static_cast<double>(raw_bytes) / 1e6);

    double mbsync_s = run_mbsync(dovecot.tls_port(), work / "mbsync");
    double mbsync_rate = count / mbsync_s;
    fmt::print("mbsync (pull into a Maildir): {:.2f} s, {:.0f} msgs/s\n", mbsync_s, mbsync_rate);

    // Forks before run_idle_cycle uses SessionPool::shared() in this process, so the child does
    // not inherit open sessions from it.
    LunaroFigures f = run_lunaro(dovecot.tls_port(), work);
    IdleFigures idle = run_idle_cycle(dovecot, work);
    // The runs together must store each message once: a sum below or above the corpus size makes
    // the rate meaningless.
    if (f.messages != static_cast<uint64_t>(count)) die(fmt::format("stored {} of {} messages", f.messages, count));
    double rate = count / f.seconds;
    fmt::print("lunaro (folder synchronisation until the history is done, {} runs, 4 workers): {:.2f} s, {:.0f} msgs/s\n",
               f.runs, f.seconds, rate);
    fmt::print("lunaro peak RSS: {:.1f} MB\n", f.peak_rss_mb);
    fmt::print("lunaro longest database lock hold for one chunk: {:.1f} ms\n", f.max_lock_ms);
    fmt::print("lunaro longest read during the synchronisation (folder list and first page of conversations): {:.1f} ms\n",
               f.max_read_wait_ms);
    // Where the time went: the calling session's part is on the critical path of every run; the
    // workers' figures are summed over the four of them (so up to 4 x the wall time they cover).
    // The workers log in and select beside the calling session, then wait for its fetch list;
    // a chunk's store runs on the worker's store lane beside the fetch of its next chunk.
    const auto ms = [](uint64_t us) { return static_cast<double>(us) / 1000.0; };
    const SyncTimings& t = f.timings;
    fmt::print("stages (ms): wall {:.0f}; calling session (login, SELECT, searches, LOGOUT) {:.0f}; "
               "wall less the calling session {:.0f}\n",
               f.seconds * 1000, ms(t.prepare_us), f.seconds * 1000 - ms(t.prepare_us));
    // The timings are in microseconds and the fetch statistics in milliseconds. Parse and assembly
    // is what remains: 9000 ms of chunk fetch with 1000 for structure and 5000 for text leaves
    // 3000.
    fmt::print("worker stages summed (ms): login+SELECT {:.0f}; wait for the fetch list {:.0f}; chunk fetch {:.0f} "
               "(structure {} , text {}, parse and assembly {:.0f}); wait for the previous chunk's store {:.0f}\n",
               ms(t.open_us), ms(t.start_wait_us), ms(t.fetch_us), f.fetch.ms_structural, f.fetch.ms_body,
               ms(t.fetch_us) - static_cast<double>(f.fetch.ms_structural + f.fetch.ms_body),
               ms(t.store_lane_wait_us));
    fmt::print("store lane stages summed (ms): wait for the lock {:.0f}; store under the lock {:.0f}\n",
               ms(t.lock_wait_us), ms(t.store_us));
    fmt::print("idle cycle ({} folders of {} messages, all synchronised, nothing new; median of {}): lunaro {:.3f} s "
               "with {:.1f} logins, floor (one session: SELECT, new and unseen UIDs per folder) {:.3f} s with {:.1f} "
               "logins: {:.2f} x the floor\n",
               kIdleFolders, kIdleMessages, kIdleCycles, idle.cycle_s, idle.cycle_logins, idle.floor_s, idle.floor_logins,
               idle.cycle_s / idle.floor_s);
    // The first two ratios compare rates, so higher is better: 4000 msgs/s against 2000 gives
    // 2.00. The idle ratio compares times, so lower is better: 0.30 s against 0.20 s gives 1.50.
    fmt::print("sync: msgs_per_s={:.0f} vs_mbsync={:.2f} vs_raw_fetch={:.2f} peak_rss_mb={:.1f} max_lock_ms={:.1f} "
               "max_read_wait_ms={:.1f} idle_cycle_vs_floor={:.2f} idle_cycle_logins={:.1f}\n",
               rate, rate / mbsync_rate, rate / raw_rate, f.peak_rss_mb, f.max_lock_ms, f.max_read_wait_ms,
               idle.cycle_s / idle.floor_s, idle.cycle_logins);
    // With an error_code, remove_all does not throw, so a directory that cannot be removed does
    // not spoil a finished run.
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
