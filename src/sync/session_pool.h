// Logged-in IMAP sessions an account's synchronisation leaves open for its next run: a backfill
// of many runs then logs in once, not five times per run. A session idle for longer than the
// pool's limit (three minutes) is logged out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"
#include "platform/imap_session.h"

namespace lunaro {

class SessionPool {
public:
    static SessionPool& shared();

    explicit SessionPool(std::chrono::milliseconds idle_limit = std::chrono::minutes(3));
    ~SessionPool();  // logs out every idle session
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // A session of this account's server, logged in with this very credential, that was given
    // back and has not been idle too long; else none. It may have a folder selected, and it may
    // have died meanwhile: its first command tells.
    ImapSession take(const AccountInfo& account, const LoginCredential& credential);
    // Keeps a session in good order (no refused answer) for a later take.
    void give_back(const AccountInfo& account, const LoginCredential& credential, ImapSession session);
    // Logs out every idle session now.
    void close_all();
    size_t idle_count();

private:
    struct Idle {
        int64_t account_id;
        std::string host;
        uint16_t port;
        LoginCredential credential;
        ImapSession session;
        std::chrono::steady_clock::time_point since;
    };
    void reap();

    const std::chrono::milliseconds idle_limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Idle> idle_;
    bool stopping_ = false;
    std::thread reaper_;
};

// A session with the folder selected: an idle one from the pool when its SELECT succeeds, else
// a new one. Errors as for open_imap_session, and "kunne ikke vælge postkassen {name}".
Result<ImapSession> open_selected_session(SessionPool* pool, const AccountInfo& account,
                                          const LoginCredential& credential, const std::string& folder,
                                          ImapSelectInfo* info = nullptr);

// Gives the session back to the pool, or logs it out when there is no pool.
void finish_session(SessionPool* pool, const AccountInfo& account, const LoginCredential& credential,
                    ImapSession session);

}  // namespace lunaro
