// Logged-in IMAP sessions an account's synchronisation leaves open for its next folder run: the
// fetch workers' sessions, so that a backfill of many runs, and a run of many folders, logs its
// workers in once. A session idle for longer than the pool's limit (three minutes) is logged
// out. An account never holds more than one run uses: its kept sessions, the running workers'
// and the run's own together are at most 1 + kMostKeptPerAccount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"
#include "platform/imap_session.h"

namespace lunaro {

// The most fetch connections one folder run opens, and so the most sessions an account keeps.
inline constexpr size_t kMostKeptPerAccount = 4;

class SessionPool {
public:
    static SessionPool& shared();

    explicit SessionPool(std::chrono::milliseconds idle_limit = std::chrono::minutes(3));
    ~SessionPool();  // logs out every idle session
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // A session of this account logged in as the credential's user at the account's server, that
    // was given back and has not been idle too long; else none. A Microsoft access token is new at
    // every credential load, so the token does not decide; a password does. The account's other
    // kept sessions (another password, server or user) are logged out first, so that the new
    // session the caller then opens takes their place. It may have a folder selected, and it may
    // have died meanwhile: its first command tells.
    ImapSession take(const AccountInfo& account, const LoginCredential& credential);
    // Keeps a session in good order (no refused answer) for a later take; beyond the account's
    // share, and once the pool is closed, it is logged out.
    void give_back(const AccountInfo& account, const LoginCredential& credential, ImapSession session);
    // Logs out the account's kept sessions now (a refused login: they may be of a password the
    // server no longer takes).
    void discard(int64_t account_id);
    // The same without waiting: the pool's own thread logs them out (a removed account, from the
    // event loop).
    void discard_later(int64_t account_id);
    // Logs out every idle session now; sessions given back from here on are logged out too.
    void close_all();
    size_t idle_count();
    size_t idle_count(int64_t account_id);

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
    std::vector<Idle> remove_account_locked(int64_t account_id);

    const std::chrono::milliseconds idle_limit_;
    std::mutex mu_;
    std::condition_variable wake_;
    std::vector<Idle> idle_;
    std::vector<Idle> doomed_;  // for the reaper to log out
    bool stopping_ = false;
    bool closed_ = false;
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

// The session a synchronisation run carries from folder to folder for the folder list and each
// folder's SELECT, pushes, replays, searches and HTML look-ahead: opened when first asked for, so
// a run logs in once, and logged out at the run's end, so a password changed at the server shows
// at the next run. A refused login logs out the account's kept sessions; a refused password or
// token (class auth) is answered again for the rest of the run without a new attempt.
class RunSession {
public:
    // `kept`: the pool whose sessions of the account a refused login logs out (none: no pool).
    RunSession(const AccountInfo& account, const LoginCredential& credential, SessionPool* kept = nullptr);
    ~RunSession();  // LOGOUT
    RunSession(const RunSession&) = delete;
    RunSession& operator=(const RunSession&) = delete;

    // The open session; errors as for open_imap_session.
    Result<ImapConnection*> get();
    // SELECT on the open session (opened first when needed); the folder is remembered.
    Result<ImapSelectInfo> select(const std::string& folder);
    // The folder the last SELECT chose ("" for none).
    const std::string& selected() const { return selected_; }
    // A command on it failed: it is logged out (dropped when the connection was lost or its
    // answer refused), and the next get opens a new one, so the next folder starts clean.
    void retire(const Error& why);
    // Where the run's fetch workers take their sessions from and leave them.
    SessionPool* kept() const { return kept_; }

private:
    const AccountInfo& account_;
    const LoginCredential& credential_;
    SessionPool* kept_;
    ImapSession session_;
    std::string selected_;
    std::optional<Error> refused_;
};

}  // namespace lunaro
