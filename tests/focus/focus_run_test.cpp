#include "focus/focus_run.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::ScratchDir;

namespace {

class FocusRun : public ::testing::Test {
protected:
    void SetUp() override {
        Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        auto state = std::make_shared<AppState>();
        *state->db.lock() = std::move(db);
        app.manage(state);
    }
    void settings(const char* sql) { exec_or_fail(*app.state().db.lock(), sql); }
    bool running() { return *app.state().focus_running.lock(); }

    ScratchDir dir;
    AppHandle app;
};

TEST_F(FocusRun, SwitchedOffOrUnreadableMeansNoRun) {
    for (const char* sql : {"UPDATE focus_settings SET enabled = 0", "UPDATE focus_settings SET enabled = 'ja'",
                            "DELETE FROM focus_settings", "DROP TABLE focus_settings"}) {
        settings(sql);
        start_focus_run(app);
        EXPECT_FALSE(running()) << sql;
    }
}

TEST_F(FocusRun, RunInProgressIsNotJoinedByASecond) {
    settings("UPDATE focus_settings SET enabled = 1");
    *app.state().focus_running.lock() = true;
    start_focus_run(app);
    EXPECT_TRUE(running());
    finish_focus_run(app);
    EXPECT_FALSE(running());
}

// Until the classification run exists a started run is not observable; what matters is that the
// flag never stays set, or every later request would be refused.
TEST_F(FocusRun, EnabledRequestsNeverLeaveTheFlagSet) {
    settings("UPDATE focus_settings SET enabled = 1");
    for (int round = 0; round < 2; ++round) {
        start_focus_run(app);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(running()) << "round " << round;
    }
}

}  // namespace
