#include "sync/background_sync.h"

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::ScratchDir;

namespace {

TEST(BackgroundSyncCycle, UnreadableAccountsGiveOneLineAndNoEvent) {
    ScratchDir dir;
    Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
    exec_or_fail(db, "INSERT INTO accounts (email, host, port) VALUES ('a@x.dk', 'imap.x.dk', 'ikke et tal')");
    auto state = std::make_shared<AppState>();
    *state->db.lock() = std::move(db);
    AppHandle app;
    app.manage(state);
    int events = 0;
    app.set_host(HostServices{[&](const std::string&, const nlohmann::json&) { ++events; }, nullptr, nullptr});

    ::testing::internal::CaptureStderr();
    background_sync_cycle(app);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("baggrundssynk kunne ikke læse konti: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    EXPECT_EQ(events, 0);
    EXPECT_FALSE(*state->focus_running.lock());
}

}  // namespace
