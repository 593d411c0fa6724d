// A python-dbusmock notification server on the test's session bus, and what it was asked to show.
// The test's thread owns the default main context while the server runs (libnotify answers clicks
// there).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lunaro::testsrv {

struct ShownNotification {
    std::string summary, body;
    std::vector<std::string> actions;
};

class MockNotificationServer {
public:
    MockNotificationServer() = default;
    MockNotificationServer(const MockNotificationServer&) = delete;
    MockNotificationServer& operator=(const MockNotificationServer&) = delete;
    // Closes what it showed (a later server numbers its notifications from 1 again), stops the
    // mock and waits until the bus name is free.
    ~MockNotificationServer();

    // Waits until no earlier server owns the name, then starts the mock and waits until it owns
    // the name and libnotify has seen the change. Use inside ASSERT_NO_FATAL_FAILURE.
    void start();

    // Every Notify call the mock received, in order.
    std::vector<ShownNotification> shown();
    // What the desktop sends when the user clicks notification `id`.
    void click(guint32 id, const char* action = "default");
    // Serves the main context until `done` or the time is up.
    void iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20));

private:
    guint32 owner_pid();
    GVariant* mock_call(const char* method, GVariant* args, const char* type);

    GDBusConnection* bus_ = nullptr;
    GPid pid_ = 0;
    bool context_ = false;
};

}  // namespace lunaro::testsrv
