// Desktop notifications through libnotify against a mock notification server on a private bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "host/services.h"
#include "support/notification_mock.h"

using namespace lunaro::host;

namespace {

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
    EXPECT_TRUE(s[0].actions.empty());
}

}  // namespace
