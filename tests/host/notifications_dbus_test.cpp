// Desktop notifications through libnotify against a mock notification server on a private bus,
// and what a new mail's notice puts on that bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/services.h"
#include "support/notification_mock.h"
#include "sync/new_mail_notifications.h"

using namespace lunaro::host;

namespace {

// Runs the libnotify notifier against a mock server that each test starts afresh, then compares
// what the server recorded with the expected texts. Calls go out through notify, directly or by
// way of the app's host hooks, and come back as entries of server.shown(). Clicks and worker
// threads also need the test thread to iterate the main loop.
class NotificationServer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(server.start()); }
    lunaro::testsrv::MockNotificationServer server;
};

TEST_F(NotificationServer, ShowsMailTextsAsPlainTextAndReportsTheClick) {
    auto notifier = make_libnotify_notifier("Lunaro");
    std::atomic<int> clicks{0};
    ASSERT_TRUE(notifier->notify("Ny post fra A & B", "<b>Faktura</b> & <a href=\"x\">link</a>", [&] { clicks++; }).ok());

    auto s = server.shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].summary, "Ny post fra A & B");
    // Only the body is escaped; the summary above keeps its bare ampersand.
    EXPECT_EQ(s[0].body, "&lt;b&gt;Faktura&lt;/b&gt; &amp; &lt;a href=&quot;x&quot;&gt;link&lt;/a&gt;");
    EXPECT_EQ(s[0].actions, (std::vector<std::string>{"default", "Åbn"}));

    ASSERT_NO_FATAL_FAILURE(server.click(1));
    server.iterate_until([&] { return clicks.load() > 0; });
    EXPECT_EQ(clicks.load(), 1);
}

TEST_F(NotificationServer, WorkerThreadsNotifyThroughTheMainLoop) {
    auto notifier = make_libnotify_notifier("Lunaro");
    std::atomic<bool> finished{false};
    bool ok = false;
    // The test thread must iterate the loop before it joins: a notify that waits for the main loop
    // would otherwise never return. The plain bool ok is written before finished is set and read
    // after the join, so it needs no atomic.
    std::thread worker([&] {
        ok = notifier->notify("Lunaro", "2 nye beskeder", nullptr).ok();
        finished = true;
    });
    server.iterate_until([&] { return finished.load(); });
    worker.join();
    EXPECT_TRUE(ok);
    auto s = server.shown();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body, "2 nye beskeder");
    // A null click callback yields no action, so no button is offered.
    EXPECT_TRUE(s[0].actions.empty());
}

// Subjects come from mail: what reaches the bus is cleaned, cut, then escaped as plain text.
TEST_F(NotificationServer, NewMailSubjectsReachTheBusCleanedCutAndEscaped) {
    auto notifier = make_libnotify_notifier("Lunaro");
    lunaro::AppHandle app;
    lunaro::HostServices h;
    // Captures notifier by reference, which holds because notifier is declared before app and so
    // outlives it.
    h.notify = [&](const std::string& t, const std::string& b, std::function<void()> c) {
        return notifier->notify(t, b, std::move(c));
    };
    h.window_has_focus = [] { return false; };
    app.set_host(std::move(h));

    struct Case {
        std::string subject, body;
    };
    // The cut counts characters before escaping: 120 '<' stay whole and become 480 characters of
    // "&lt;", with no entity split.
    std::string escaped_120_lt;
    for (int i = 0; i < 120; ++i) escaped_120_lt += "&lt;";
    // Cleaning drops the escape character but keeps the printable "[31m" after it; a subject left
    // empty gets the placeholder.
    const std::vector<Case> cases = {
        {"Faktura\x07 nr.\x1b[31m 7\x7f\u0090", "\u2022 Faktura nr.[31m 7"},
        {"\u202eexe.pdf\u202c \u2066x\u2069\u200f", "\u2022 exe.pdf x"},
        {std::string(10 * 1024, 's'), "\u2022 " + std::string(120, 's') + "\u2026"},
        {"<b>Tilbud</b> & \"mere\"", "\u2022 &lt;b&gt;Tilbud&lt;/b&gt; &amp; &quot;mere&quot;"},
        {std::string(10 * 1024, '<'), "\u2022 " + escaped_120_lt + "\u2026"},
        {"\x01\x02\u202a", "\u2022 (intet emne)"},
    };
    // One call per subject, so that s[i] below pairs with cases[i]; ids run from 1.
    for (size_t i = 0; i < cases.size(); ++i) {
        lunaro::NewMessage m;
        m.subject = cases[i].subject;
        m.id = static_cast<int64_t>(i + 1);
        lunaro::show_new_mail_toast(app, 1, "a@x.dk", 1, {m});
    }
    auto s = server.shown();
    ASSERT_EQ(s.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(s[i].summary, "Ny mail");
        EXPECT_EQ(s[i].body, cases[i].body) << cases[i].subject.substr(0, 40);
    }
}

}  // namespace
