// A synchronisation in a child process is killed (SIGKILL) at random moments of its runs against
// Dovecot. After each kill the database is intact, its search index agrees with its table, and no
// local change is lost; the next whole run leaves exactly the server's messages and flags.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/store/schema.h"
#include "platform/imap_session.h"
#include "support/imap_servers.h"
#include "support/scratch_dir.h"
#include "sync/account_sync.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::query_text;

namespace {

// Runs synchronisation in a child process made from this same test binary and kills it after a
// random delay. The parent prepares the database and a private Dovecot, hands the path and
// password over in environment variables, and times one undisturbed run to learn the range of
// delays. Each round then changes rows, delivers mail, starts and kills the child, and inspects
// the database it left. The fixture keeps the user's choices by Message-ID, and the database is
// held against them after each kill and at the end. The child must be reaped before the parent
// opens the database again.
const char* kChildDb = "LUNARO_CRASH_CHILD_DB";
const char* kChildPassword = "LUNARO_CRASH_CHILD_PASSWORD";
// The address has to be the same on the server and in the accounts row, because the child logs in
// with the e-mail of the account it loads.
const testsrv::MailUser kUser{"kim@example.test", "kim-pw"};
constexpr int kKills = 20;

std::string mail(int n) {
    const std::string id = std::to_string(n);
    std::string m = "From: Afsender " + id + " <a" + id + "@example.test>\r\nTo: kim@example.test\r\nSubject: Besked " + id +
                    "\r\nDate: Mon, 7 Dec 2026 10:00:00 +0100\r\nMessage-ID: <k" + id + "@x.test>\r\nMIME-Version: 1.0\r\n";
    // Mails 5, 10, 15 and so on carry an attachment and the others are HTML only, so the killed
    // runs have both kinds to store.
    if (n % 5 == 0)
        return m + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nTekst " +
               id + " med bilag\r\n--b\r\nContent-Type: application/pdf; name=\"f.pdf\"\r\nContent-Disposition: "
               "attachment; filename=\"f.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n";
    return m + "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Tekst " + id + " om noget helt andet</p>\r\n";
}

// The child's body: one whole-account run over the database the parent prepared.
TEST(CrashChild, Run) {
    const char* db_path = std::getenv(kChildDb);
    // In an ordinary run of the whole binary the variable is unset, and this test must step aside
    // because no database has been prepared for it.
    if (!db_path) GTEST_SKIP() << "only run as the child of SyncCrash";
    auto state = std::make_shared<AppState>();
    state->db_path = db_path;
    auto db = open_database(db_path);
    ASSERT_TRUE(db.ok());
    *state->db.lock() = std::move(db).value();
    ASSERT_TRUE(apply_pragmas(*state->db.lock()).ok());
    const std::string password = std::getenv(kChildPassword);
    state->load_credential = [password](const AccountInfo& a) -> Result<LoginCredential> {
        return LoginCredential(PasswordCredential{a.email, password});
    };
    AppHandle app;
    app.manage(state);
    // Account 1 is the id the fixture inserts. A failed assertion makes the process exit with a
    // non-zero code, which is all the parent learns, since the child's output is discarded.
    auto r = perform_sync(app, 1, std::nullopt, false);
    ASSERT_TRUE(r.ok()) << r.error().detail;
}

// Replaces the forked copy with a fresh start of the binary, so the child shares the environment
// but none of the parent's objects in memory. It returns at once, and the caller must pass the pid
// to wait_child.
pid_t start_child(const std::string& db_path) {
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so the parent's own environment stays without the variable;
        // otherwise its fixture would skip as well.
        setenv(kChildDb, db_path.c_str(), 1);
        setenv(kChildPassword, kUser.password.c_str(), 1);
        int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl("/proc/self/exe", "crash-child", "--gtest_filter=CrashChild.Run", static_cast<char*>(nullptr));
        // Reached only when exec fails. Leaving through _exit keeps the copy from going on with
        // the parent's tests, and the parent sees exit code 127.
        _exit(127);
    }
    return pid;
}

// Returns the raw status, because a process ended by SIGKILL has no exit code to give. Blocking
// here also means the child has let go of the database before the parent looks at it.
int wait_child(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

class SyncCrash : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kChildDb)) GTEST_SKIP();
        dovecot = std::make_unique<testsrv::Dovecot>(std::vector<testsrv::MailUser>{kUser});
        db_path = (dir.path() / "lunaro.db").string();
        Db db = lunaro::testing::open_fresh_database(db_path);
        exec_or_fail(db, "INSERT INTO accounts (id, email, host, port) VALUES (1, '" + kUser.email + "', '127.0.0.1', " +
                             std::to_string(dovecot->tls_port()) + ")");
        exec_or_fail(db, "INSERT INTO mailboxes (account_id, name, role) VALUES (1, 'INBOX', 'inbox')");
        // The archive is synchronised by every whole run, so moved mail arrives there.
        exec_or_fail(db, "INSERT INTO mailboxes (account_id, name, role, sync_wanted) VALUES (1, 'Archive', 'archive', 1)");
    }

    // The counter runs on across calls: the first 120 mails are numbers 1 to 120, and the first
    // round's 15 are 121 to 135.
    void deliver(int count) {
        for (int i = 0; i < count; ++i) dovecot->deliver(kUser.email, "INBOX", mail(next++));
    }

    // The server's UIDs of a folder (all, or only those marked read).
    std::set<uint32_t> on_server(const std::string& folder, bool seen) {
        AccountInfo a;
        a.host = "127.0.0.1";
        a.port = dovecot->tls_port();
        auto s = open_imap_session(a, PasswordCredential{kUser.email, kUser.password});
        // ASSERT needs a void function, so a failed login is recorded with EXPECT and answered
        // with an empty set.
        EXPECT_TRUE(s.ok());
        if (!s.ok()) return {};
        EXPECT_TRUE((*s)->select(folder).ok());
        mailimap_search_key* key =
            seen ? mailimap_search_key_new(MAILIMAP_SEARCH_KEY_SEEN, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                           nullptr)
                 : mailimap_search_key_new_all();
        auto r = (*s)->uid_search(key);
        mailimap_search_key_free(key);
        (void)(*s)->logout();
        EXPECT_TRUE(r.ok());
        return r.ok() ? std::set<uint32_t>(r->begin(), r->end()) : std::set<uint32_t>{};
    }

    // The condition becomes part of the SQL text and may refer to m and b; the default 1 is true
    // for every row. A set compares directly with the result of on_server, whatever order the rows
    // come in.
    std::set<uint32_t> local(Db& db, const std::string& folder, const std::string& where = "1") {
        std::set<uint32_t> out;
        auto st = Stmt::prepare(db, "SELECT m.uid FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id WHERE b.name = ?1 AND " + where);
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind(1, folder).ok());
        while (*st->step()) out.insert(static_cast<uint32_t>(*st->get_i64(0)));
        return out;
    }

    // The user's changes between runs: read and unread marks and archiving, as the commands
    // record them (a new revision each time).
    void change_locally(std::mt19937& rng) {
        Db db = open_database(db_path).value();
        exec_or_fail(db, "PRAGMA foreign_keys = ON");
        auto ids = [&](const std::string& sql) {
            std::vector<int64_t> v;
            auto st = Stmt::prepare(db, sql);
            while (*st->step()) v.push_back(*st->get_i64(0));
            return v;
        };
        // Messages with an operation still queued are left out, so a move that a killed run left
        // behind is not chosen again. The fixed order lets the same random number pick the same
        // row from the same list.
        auto inbox = ids("SELECT m.id FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id WHERE b.name = 'INBOX' "
                         "AND NOT EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id) ORDER BY m.id");
        // With no candidates the modulo below would divide by zero.
        if (inbox.empty()) return;
        // The four draws are independent, so one message can be marked twice in a round. The last
        // mark then wins in the row and in wanted_seen alike.
        for (int i = 0; i < 4; ++i) {
            int64_t id = inbox[rng() % inbox.size()];
            const std::string msgid = query_text(db, "SELECT message_id FROM messages WHERE id = " + std::to_string(id));
            const bool seen = rng() % 2;
            exec_or_fail(db, "UPDATE messages SET seen = " + std::to_string(seen) +
                                 ", seen_dirty = 1, seen_revision = seen_revision + 1 WHERE id = " + std::to_string(id));
            wanted_seen[msgid] = seen;
        }
        // Drawn from the list read before the marks, so it can hit a message that was marked a
        // moment ago.
        int64_t id = inbox[rng() % inbox.size()];
        const std::string msgid = query_text(db, "SELECT message_id FROM messages WHERE id = " + std::to_string(id));
        exec_or_fail(db, "INSERT INTO message_ops (message_id, op, target_mailbox_id) SELECT " + std::to_string(id) +
                             ", 'archive', id FROM mailboxes WHERE name = 'Archive' ON CONFLICT(message_id) DO UPDATE "
                             "SET revision = revision + 1");
        archived.insert(msgid);
        wanted_seen.erase(msgid);  // its flag travels with it; only its place is checked
    }

    // What must hold whatever moment the run was killed at.
    void check_after_kill(int round) {
        Db db = open_database(db_path).value();
        // Reading the database lets SQLite recover from whatever the kill interrupted, so the
        // checks see the committed state from which the next run will start.
        EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok") << "round " << round;
        // This is an FTS5 command written as an insert. With external content, the value 1 is what
        // makes it compare the index with the content table as well as with itself.
        EXPECT_TRUE(db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1)").ok())
            << "round " << round;
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages_fts"), query_int(db, "SELECT COUNT(*) FROM messages"));
        // Every change is still queued, or done.
        for (const auto& [msgid, seen] : wanted_seen) {
            // Gives "seen,dirty", or x when the inbox no longer has the message. For a message
            // marked read, "1,1" is still waiting and "1,0" is done, while "0,0" means the mark
            // was dropped and fails.
            auto st = query_text(db, "SELECT COALESCE((SELECT seen || ',' || seen_dirty FROM messages m JOIN mailboxes b "
                                     "ON b.id = m.mailbox_id WHERE b.name = 'INBOX' AND m.message_id = '" + msgid + "'), 'x')");
            EXPECT_TRUE(st == "x" || st.back() == '1' || st.front() == (seen ? '1' : '0'))
                << msgid << " lost its mark in round " << round << ": " << st;
        }
        for (const auto& msgid : archived) {
            // A move may be unfinished or finished, but a message still in the inbox with no
            // queued operation has been forgotten.
            int64_t queued = query_int(db, "SELECT COUNT(*) FROM message_ops o JOIN messages m ON m.id = o.message_id "
                                           "WHERE m.message_id = '" + msgid + "'");
            int64_t in_inbox = query_int(db, "SELECT COUNT(*) FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id "
                                             "WHERE b.name = 'INBOX' AND m.message_id = '" + msgid + "'");
            EXPECT_TRUE(queued == 1 || in_inbox == 0) << msgid << " lost its move in round " << round;
        }
    }

    lunaro::testing::ScratchDir dir;
    std::unique_ptr<testsrv::Dovecot> dovecot;
    std::string db_path;
    int next = 1;
    // The last read mark chosen for each message, without those archived since. It spans all
    // rounds, so a mark made in round 0 is still checked in round 19.
    std::map<std::string, bool> wanted_seen;
    std::set<std::string> archived;
};

TEST_F(SyncCrash, KilledRunsLoseNothingAndTheNextRunMatchesTheServer) {
    // The fixed seed repeats the sequence of random numbers, but the moments of the kills still
    // vary with the measured duration.
    std::mt19937 rng(13);
    deliver(120);
    // One whole run first, to learn how long a run lasts here.
    auto started = std::chrono::steady_clock::now();
    int status = wait_child(start_child(db_path));
    auto full = std::chrono::steady_clock::now() - started;
    // A failed first run would give a useless duration and leave no local messages to change.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(full).count();

    for (int round = 0; round < kKills; ++round) {
        change_locally(rng);
        deliver(15);
        pid_t pid = start_child(db_path);
        // With a measured run of 800000 microseconds the delay is 0 to 799999. The measurement
        // includes starting the process, so a kill can also land before the synchronisation
        // begins.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % span));
        kill(pid, SIGKILL);
        // The status is ignored: a short run may have finished before the signal, and that round
        // is checked like the others.
        wait_child(pid);
        check_after_kill(round);
    }

    // The final comparison comes after two undisturbed runs, and both must succeed.
    for (int i = 0; i < 2; ++i) {
        status = wait_child(start_child(db_path));
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    Db db = open_database(db_path).value();
    // Nothing may be left pending, or the equal sets below could hide a change that never reached
    // the server.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE seen_dirty = 1"), 0);
    for (const char* folder : {"INBOX", "Archive"}) {
        EXPECT_EQ(local(db, folder), on_server(folder, false)) << folder;
        EXPECT_EQ(local(db, folder, "m.seen = 1"), on_server(folder, true)) << folder;
    }
    // With 20 rounds this is 120 + 15 * 20 = 420, counted over both folders, so a message that was
    // lost or stored twice shows up here.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages"), 120 + 15 * kKills);
    for (const auto& [msgid, seen] : wanted_seen)
        EXPECT_EQ(query_int(db, "SELECT seen FROM messages WHERE message_id = '" + msgid + "'"), seen ? 1 : 0) << msgid;
    // After the last runs a queued move is no longer enough: each archived message must have its
    // row in the archive.
    for (const auto& msgid : archived)
        EXPECT_EQ(query_text(db, "SELECT b.name FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id WHERE "
                                 "m.message_id = '" + msgid + "'"),
                  "Archive")
            << msgid;
}

}  // namespace
