#include "sync/session_pool.h"

#include <algorithm>
#include <utility>

#include "core/error_model.h"

namespace lunaro {

namespace {

// Whether a session logged in with `kept` serves a run holding `current`: the same login name
// and kind, and for a password the same password. A Microsoft access token is fresh at every
// credential load while the sign-in behind it stays the same, so tokens are not compared.
bool serves(const LoginCredential& kept, const LoginCredential& current) {
    if (kept.index() != current.index()) return false;
    if (credential_user(kept) != credential_user(current)) return false;
    if (const auto* p = std::get_if<PasswordCredential>(&kept)) return p->password == std::get<PasswordCredential>(current).password;
    return true;
}

void log_out(std::vector<ImapSession>& sessions) {
    for (auto& s : sessions)
        if (s && !s->input_refused()) (void)s->logout();
    sessions.clear();
}

}  // namespace

SessionPool& SessionPool::shared() {
    // Never destroyed: its reaper thread must not outlive the objects static destruction frees.
    static SessionPool* pool = new SessionPool();
    return *pool;
}

SessionPool::SessionPool(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {
    reaper_ = std::thread([this] { reap(); });
}

SessionPool::~SessionPool() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    reaper_.join();
    std::vector<ImapSession> left;
    for (auto& i : doomed_) left.push_back(std::move(i.session));
    doomed_.clear();
    log_out(left);
    close_all();
}

std::vector<SessionPool::Idle> SessionPool::remove_account_locked(int64_t account_id) {
    std::vector<Idle> out;
    for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->account_id == account_id) {
            out.push_back(std::move(*it));
            it = idle_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

ImapSession SessionPool::take(const AccountInfo& account, const LoginCredential& credential) {
    ImapSession found;
    std::vector<ImapSession> stale;
    {
        std::lock_guard<std::mutex> lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        // The most recently given back first: the least likely to have been dropped by the server.
        for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
            if (it->account_id != account.id) continue;
            if (it->host == account.host && it->port == account.port && serves(it->credential, credential) &&
                now - it->since < idle_limit_) {
                found = std::move(it->session);
                idle_.erase(std::next(it).base());
                break;
            }
        }
        if (!found) {
            // None serves: the account's others are of a credential or server no longer current.
            for (auto& i : remove_account_locked(account.id)) stale.push_back(std::move(i.session));
        }
    }
    log_out(stale);  // outside the lock: LOGOUT waits for the server
    return found;
}

void SessionPool::give_back(const AccountInfo& account, const LoginCredential& credential, ImapSession session) {
    if (!session || !session->connected() || session->input_refused()) return;
    std::vector<ImapSession> surplus;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_ || closed_) {
            surplus.push_back(std::move(session));
        } else {
            // Sessions of a credential or server the account no longer uses make room for this one.
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (it->account_id == account.id &&
                    (it->host != account.host || it->port != account.port || !serves(it->credential, credential))) {
                    surplus.push_back(std::move(it->session));
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
            const size_t held = static_cast<size_t>(std::count_if(
                idle_.begin(), idle_.end(), [&](const Idle& i) { return i.account_id == account.id; }));
            if (held >= kMostKeptPerAccount) {
                surplus.push_back(std::move(session));
            } else {
                idle_.push_back(Idle{account.id, account.host, account.port, credential, std::move(session),
                                     std::chrono::steady_clock::now()});
            }
        }
    }
    wake_.notify_all();
    log_out(surplus);
}

void SessionPool::discard(int64_t account_id) {
    std::vector<ImapSession> gone;
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& i : remove_account_locked(account_id)) gone.push_back(std::move(i.session));
    }
    log_out(gone);
}

void SessionPool::discard_later(int64_t account_id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& i : remove_account_locked(account_id)) doomed_.push_back(std::move(i));
    }
    wake_.notify_all();
}

void SessionPool::close_all() {
    std::vector<ImapSession> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        closed_ = true;
        for (auto& i : idle_) all.push_back(std::move(i.session));
        idle_.clear();
    }
    log_out(all);
}

size_t SessionPool::idle_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
}

size_t SessionPool::idle_count(int64_t account_id) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.account_id == account_id; }));
}

void SessionPool::reap() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        std::vector<ImapSession> ending;
        for (auto& i : doomed_) ending.push_back(std::move(i.session));
        doomed_.clear();
        if (ending.empty()) {
            if (idle_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto oldest =
                std::min_element(idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) { return a.since < b.since; })
                    ->since;
            if (wake_.wait_until(lock, oldest + idle_limit_) == std::cv_status::no_timeout) continue;
            const auto now = std::chrono::steady_clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                if (now - it->since >= idle_limit_) {
                    ending.push_back(std::move(it->session));
                    it = idle_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        lock.unlock();
        log_out(ending);
        lock.lock();
    }
}

Result<ImapSession> open_selected_session(SessionPool* pool, const AccountInfo& account,
                                          const LoginCredential& credential, const std::string& folder,
                                          ImapSelectInfo* info) {
    if (pool) {
        if (ImapSession kept = pool->take(account, credential)) {
            auto selected = kept->select(folder);
            if (selected.ok()) {
                if (info) *info = std::move(*selected);
                return kept;
            }
            // Dropped by the server while idle, or the folder is gone: a new session says which.
            // A live one is logged out before the new one opens, so the two never both count.
            if (kept->connected() && !kept->input_refused() && classify_error(selected.error()) != ErrorClass::Network)
                (void)kept->logout();
        }
    }
    ImapSession session = LUNARO_TRY(open_imap_session(account, credential));
    ImapSelectInfo selected = LUNARO_TRY_CTX(session->select(folder), "kunne ikke vælge postkassen " + folder);
    if (info) *info = std::move(selected);
    return session;
}

void finish_session(SessionPool* pool, const AccountInfo& account, const LoginCredential& credential,
                    ImapSession session) {
    if (!session) return;
    if (pool) pool->give_back(account, credential, std::move(session));
    else (void)session->logout();
}

RunSession::RunSession(const AccountInfo& account, const LoginCredential& credential, SessionPool* kept)
    : account_(account), credential_(credential), kept_(kept) {}

RunSession::~RunSession() {
    if (session_ && !session_->input_refused()) (void)session_->logout();
}

Result<ImapConnection*> RunSession::get() {
    if (session_) return session_.get();
    if (refused_) return Error(*refused_);
    auto opened = open_imap_session(account_, credential_);
    if (!opened) {
        const ErrorClass cls = classify_error(opened.error());
        if (cls != ErrorClass::Network) {
            // The server answered the login: kept sessions may be of a password it no longer
            // takes, and over a connection limit they are what stands in the way.
            if (kept_) kept_->discard(account_.id);
            if (cls == ErrorClass::Auth) refused_ = opened.error();
        }
        return std::move(opened).error();
    }
    session_ = std::move(opened).value();
    selected_.clear();
    return session_.get();
}

Result<ImapSelectInfo> RunSession::select(const std::string& folder) {
    ImapConnection* s = LUNARO_TRY(get());
    selected_.clear();
    ImapSelectInfo info = LUNARO_TRY(s->select(folder));
    selected_ = folder;
    return info;
}

void RunSession::retire(const Error& why) {
    if (!session_) return;
    ImapSession s = std::move(session_);
    selected_.clear();
    // A lost or silent connection would only make LOGOUT wait for its own time-out.
    if (s->connected() && !s->input_refused() && classify_error(why) != ErrorClass::Network) (void)s->logout();
}

}  // namespace lunaro
