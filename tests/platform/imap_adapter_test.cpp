// The IMAP adapter against scripted servers: what libetpan makes of a connection that ends
// where it must not, and of answers it would otherwise take at their word.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "core/error_model.h"
#include "platform/imap_adapter.h"
#include "support/imap_servers.h"
#include "support/watchdog.h"

namespace lunaro {
namespace {

using testsrv::FakeImap;
using Clock = std::chrono::steady_clock;

// Sets other network time-outs for as long as the object lives. The destructor puts the old ones
// back, so a test that an ASSERT ends early still does not leave its short idle time to the tests
// after it.
class ShortTimeouts {
public:
    explicit ShortTimeouts(std::chrono::milliseconds idle) : saved_(net_timeouts()) {
        set_net_timeouts({std::chrono::milliseconds(5000), std::chrono::milliseconds(5000), idle});
    }
    ~ShortTimeouts() { set_net_timeouts(saved_); }

private:
    NetTimeouts saved_;
};

// Each mode runs twice, as named and with "-clean" added, and all six runs must end alike: a
// Network error whose detail says the connection was closed, reached before the idle time-out
// could have caused it.
TEST(ImapAdapter, ConnectionEndingInsideALiteralFailsAsNetwork) {
    const std::chrono::milliseconds idle(3000);
    ShortTimeouts timeouts(idle);
    struct Case {
        const char* mode;
        std::function<Status(ImapConnection&)> call;  // after connect and login; null: the login itself
    };
    const Case cases[] = {
        {"cut-greeting", nullptr},
        {"cut-list", [](ImapConnection& c) -> Status {
             auto r = c.list("", "*");
             if (r.ok()) return {};
             return std::move(r).error();
         }},
        {"cut-fetch", [](ImapConnection& c) -> Status {
             LUNARO_TRY(c.select("INBOX"));
             // Allocated only after the select that may return early, and freed before the result
             // is looked at, so no path leaves the list behind.
             mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
             mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
             mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_bodystructure());
             auto r = c.uid_fetch({{7, 7}}, ft);
             mailimap_fetch_type_free(ft);
             if (r.ok()) return {};
             return std::move(r).error();
         }},
    };
    for (const auto& c : cases) {
        for (const char* suffix : {"", "-clean"}) {
            const std::string mode = std::string(c.mode) + suffix;
            FakeImap fake(mode);
            const auto start = Clock::now();
            Status st = test::within(std::chrono::seconds(20), mode, [&]() -> Status {
                // An error from connect leaves the lambda here and counts as the result too, so
                // cut-greeting may fail at either step.
                auto conn = LUNARO_TRY(ImapConnection::connect("127.0.0.1", fake.port()));
                Status login = conn->login("a@b.test", "pw");
                if (!c.call || !login.ok()) return login;
                return c.call(*conn);
            });
            const auto took = Clock::now() - start;
            ASSERT_FALSE(st.ok()) << mode;
            EXPECT_EQ(classify_error(st.error()), ErrorClass::Network) << mode << ": " << describe_error(st.error()).detail;
            EXPECT_NE(describe_error(st.error()).detail.find("closed the connection"), std::string::npos)
                << mode << ": " << describe_error(st.error()).detail;
            // Less than the 3 s idle time: the end of the stream itself was noticed, not a wait
            // that ran out.
            EXPECT_LT(took, idle) << mode;
        }
    }
}

// Frees a whole key tree with the strings in it, which is why the cases hand over strdup copies
// and never the literals.
struct SearchKeyFree {
    void operator()(mailimap_search_key* k) const { mailimap_search_key_free(k); }
};
using SearchKeyPtr = std::unique_ptr<mailimap_search_key, SearchKeyFree>;

// A line break inside a search string would end the command, and a server would read the rest, "A9
// DELETE INBOX", as a command of its own. The cases put one in both header strings, under NOT, in
// the second half of OR and in a list, so a check of the top key alone is not enough.
TEST(ImapAdapter, SearchKeysWithLineBreaksAreRefusedUnsent) {
    const char* evil = "x\r\nA9 DELETE INBOX";
    struct Case {
        const char* what;
        std::function<mailimap_search_key*()> make;
    };
    const Case cases[] = {
        {"subject", [&] { return mailimap_search_key_new_subject(strdup(evil)); }},
        {"header value", [&] { return mailimap_search_key_new_header(strdup("X-Tag"), strdup(evil)); }},
        {"header name", [&] { return mailimap_search_key_new_header(strdup("X\nDELETE"), strdup("v")); }},
        {"keyword under NOT", [&] { return mailimap_search_key_new_not(mailimap_search_key_new_keyword(strdup(evil))); }},
        {"second half of OR", [&] {
             return mailimap_search_key_new_or(mailimap_search_key_new_from(strdup("a@b.test")),
                                               mailimap_search_key_new_text(strdup(evil)));
         }},
        {"one of several", [&] {
             mailimap_search_key* all = mailimap_search_key_new_multiple_empty();
             mailimap_search_key_multiple_add(all, mailimap_search_key_new_all());
             mailimap_search_key_multiple_add(all, mailimap_search_key_new_body(strdup(evil)));
             return all;
         }},
    };
    FakeImap fake("ok");
    auto conn = ImapConnection::connect("127.0.0.1", fake.port());
    ASSERT_TRUE(conn.ok()) << describe_error(conn.error()).detail;
    ASSERT_TRUE((*conn)->login("a@b.test", "pw").ok());
    ASSERT_TRUE((*conn)->select("INBOX").ok());
    for (const auto& c : cases) {
        SearchKeyPtr key(c.make());
        auto r = (*conn)->uid_search(key.get());
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(classify_error(r.error()), ErrorClass::Protocol) << c.what << ": " << describe_error(r.error()).detail;
    }
    // A clean key still goes out, on the same connection.
    SearchKeyPtr fine(mailimap_search_key_new_subject(strdup("Tilbud")));
    EXPECT_TRUE((*conn)->uid_search(fine.get()).ok());
    auto lines = fake.received();
    for (const auto& l : lines) {
        EXPECT_EQ(l.find("DELETE"), std::string::npos) << l;
        // True only for a UID SEARCH line without the clean key's word, so a refused search that
        // got out in part is caught even if DELETE is not in it.
        EXPECT_EQ(l.find("UID SEARCH") != std::string::npos && l.find("Tilbud") == std::string::npos, false) << l;
    }
    // conn is still open, so no logout can have been sent after the search and the last line must
    // be it.
    EXPECT_NE(lines.back().find("UID SEARCH SUBJECT Tilbud"), std::string::npos) << lines.back();
}

// Runs in a child process, because the default action of SIGPIPE ends the process and would take
// the whole test run with it; the parent judges by the wait status alone.
TEST(ImapAdapter, PeerThatClosedDoesNotKillTheProcessWithSigpipe) {
    FakeImap fake("bye-close");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As in a process that has not set SIGPIPE aside: writing to the closed peer must not end it.
        signal(SIGPIPE, SIG_DFL);
        {
            // The inner scope destroys the connection before _exit, which runs no destructors;
            // otherwise its closing writes would go untested.
            auto conn = ImapConnection::connect("127.0.0.1", fake.port());
            if (conn.ok()) {
                (void)(*conn)->login("a@b.test", "pw");   // meets the reset
                (void)(*conn)->login("a@b.test", "pw");   // writes again
            }
        }  // and the TLS close on the way out
        _exit(0);  // not exit(): the test CA belongs to the parent
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace lunaro
