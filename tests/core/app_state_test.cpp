/*
 * Pins the rule that an account has at most one sync at a time, and that its mark goes away
 * however the sync ends. begin_account_sync puts the id in the shared set syncing_accounts and
 * hands back an optional guard, empty when the id is already there; the end of the guard takes the
 * id out. The tests read that set under its lock. The last test covers the lock wrapper itself
 * when its holder throws.
 */
#include "core/app_state.h"

#include <atomic>
#include <cerrno>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace lunaro;

namespace {

AppHandle make_handle() {
    AppHandle h;
    h.manage(std::make_shared<AppState>());
    return h;
}

bool is_syncing(const AppHandle& h, int64_t id) {
    auto set = h.state().syncing_accounts.lock();
    return set->count(id) != 0;
}

Status guarded_failure(const AppHandle& h, int64_t id) {
    auto guard = begin_account_sync(h, id);
    if (!guard) return Error::classified(ErrorClass::Busy, "kontoen synkroniseres allerede i baggrunden");
    return Error::io(ECONNRESET, "connection reset").context("synkronisering fejlede");
}

// ASSERT_TRUE only returns from this helper, so with no guard nothing is thrown and the caller's
// EXPECT_THROW fails too.
void guarded_throw(const AppHandle& h, int64_t id) {
    auto guard = begin_account_sync(h, id);
    ASSERT_TRUE(guard.has_value());
    throw std::runtime_error("unexpected");
}

}  // namespace

TEST(AccountSyncGuard, SecondRunOfOneAccountIsRefused) {
    AppHandle h = make_handle();
    auto a = begin_account_sync(h, 1);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->account_id(), 1);
    EXPECT_FALSE(begin_account_sync(h, 1).has_value());
    // Another account is not blocked.
    auto b = begin_account_sync(h, 2);
    EXPECT_TRUE(b.has_value());
    a.reset();
    EXPECT_FALSE(is_syncing(h, 1));
    EXPECT_TRUE(is_syncing(h, 2));
    // The temporary guard dies with this statement, so account 1 is free again afterwards.
    EXPECT_TRUE(begin_account_sync(h, 1).has_value());
}

TEST(AccountSyncGuard, EndOfAnUnknownIdChangesNothing) {
    AppHandle h = make_handle();
    auto a = begin_account_sync(h, 1);
    ASSERT_TRUE(a.has_value());
    end_account_sync(h, 99);
    EXPECT_TRUE(is_syncing(h, 1));
    EXPECT_EQ(h.state().syncing_accounts.lock()->size(), 1u);
}

TEST(AccountSyncGuard, ReleasedOnEveryWayOut) {
    AppHandle h = make_handle();
    Status st = guarded_failure(h, 1);
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(is_syncing(h, 1));

    EXPECT_THROW(guarded_throw(h, 1), std::runtime_error);
    EXPECT_FALSE(is_syncing(h, 1));

    // A failure unwinding through a thread body that catches everything.
    std::thread t([&] {
        // An exception that leaves a thread body ends the whole process, so it has to be caught in
        // here.
        try {
            guarded_throw(h, 2);
        } catch (...) {
        }
    });
    t.join();
    EXPECT_FALSE(is_syncing(h, 2));
    EXPECT_TRUE(begin_account_sync(h, 2).has_value());
}

TEST(AccountSyncGuard, ReleasesExactlyOnce) {
    AppHandle h = make_handle();
    {
        auto first = begin_account_sync(h, 1);
        ASSERT_TRUE(first.has_value());
        // Moving out of *first leaves the optional engaged with a moved-from guard, whose
        // destructor then runs at first.reset() below.
        AccountSyncGuard moved = std::move(*first);
        moved.release();
        EXPECT_FALSE(is_syncing(h, 1));
        // Another run takes the account; neither the released guard nor the moved-from one
        // may take that mark away when they end.
        auto second = begin_account_sync(h, 1);
        ASSERT_TRUE(second.has_value());
        moved.release();
        first.reset();
        EXPECT_TRUE(is_syncing(h, 1));
        EXPECT_FALSE(begin_account_sync(h, 1).has_value());
    }
    EXPECT_FALSE(is_syncing(h, 1));
}

TEST(AccountSyncGuard, ConcurrentRequestsNeverRunTogether) {
    AppHandle h = make_handle();
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    std::atomic<int> running[2] = {0, 0};
    std::atomic<int> overlaps{0};
    std::atomic<int> runs{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Threads with an even and an odd t start on different accounts and swap each
                // round, so both accounts stay contended.
                const int64_t account = (t + i) % 2;
                auto guard = begin_account_sync(h, account);
                if (!guard) {
                    ++refused;
                    continue;
                }
                // fetch_add gives the count before the add; anything but 0 means another thread
                // was inside with a guard for the same account.
                if (running[account].fetch_add(1) != 0) ++overlaps;
                ++runs;
                std::this_thread::yield();
                // Must come before the guard ends at the close of the loop body, or the next
                // holder could still see 1 and count a false overlap.
                running[account].fetch_sub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(runs.load(), 0);
    EXPECT_EQ(runs.load() + refused.load(), kThreads * kRounds);
    EXPECT_TRUE(h.state().syncing_accounts.lock()->empty());
}

TEST(AccountSyncGuard, BusyWhileAnotherThreadHoldsIt) {
    AppHandle h = make_handle();
    std::promise<void> taken, done;
    std::thread background([&] {
        auto guard = begin_account_sync(h, 5);
        ASSERT_TRUE(guard.has_value());
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_FALSE(begin_account_sync(h, 5).has_value());
    done.set_value();
    // After set_value the other thread may still hold its guard; only the join proves that its
    // body, and so the guard, has ended.
    background.join();
    EXPECT_TRUE(begin_account_sync(h, 5).has_value());
}

TEST(Mutexed, LockIsReleasedWhenAHolderFails) {
    Mutexed<int> value(1);
    std::thread t([&] {
        try {
            auto g = value.lock();
            *g = 2;
            throw std::runtime_error("fails while holding the lock");
        } catch (...) {
        }
    });
    t.join();
    auto g = value.lock();
    // The write made before the throw is kept, and the lock can be taken again: a failed holder
    // does not spoil the value.
    EXPECT_EQ(*g, 2);
}
