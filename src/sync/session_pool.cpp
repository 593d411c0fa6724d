#include "sync/session_pool.h"

#include <algorithm>
#include <utility>

namespace lunaro {

namespace {

bool same_credential(const LoginCredential& a, const LoginCredential& b) {
    if (a.index() != b.index()) return false;
    if (const auto* p = std::get_if<PasswordCredential>(&a)) {
        const auto& q = std::get<PasswordCredential>(b);
        return p->user == q.user && p->password == q.password;
    }
    const auto& p = std::get<OAuth2Credential>(a);
    const auto& q = std::get<OAuth2Credential>(b);
    return p.user == q.user && p.access_token == q.access_token;
}

// More than one run keeps at once: the calling session and four workers, with room to spare.
constexpr size_t kMostIdlePerAccount = 8;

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
    close_all();
}

ImapSession SessionPool::take(const AccountInfo& account, const LoginCredential& credential) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // The most recently given back first: the least likely to have been dropped by the server.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->account_id != account.id || it->host != account.host || it->port != account.port ||
            !same_credential(it->credential, credential) || now - it->since >= idle_limit_)
            continue;
        ImapSession s = std::move(it->session);
        idle_.erase(std::next(it).base());
        return s;
    }
    return nullptr;
}

void SessionPool::give_back(const AccountInfo& account, const LoginCredential& credential, ImapSession session) {
    if (!session || !session->connected() || session->input_refused()) return;
    ImapSession surplus;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) {
            surplus = std::move(session);
        } else {
            const size_t held = static_cast<size_t>(std::count_if(
                idle_.begin(), idle_.end(), [&](const Idle& i) { return i.account_id == account.id; }));
            if (held >= kMostIdlePerAccount) {
                surplus = std::move(session);
            } else {
                idle_.push_back(Idle{account.id, account.host, account.port, credential, std::move(session),
                                     std::chrono::steady_clock::now()});
            }
        }
    }
    wake_.notify_all();
    if (surplus) (void)surplus->logout();  // outside the lock: LOGOUT waits for the server
}

void SessionPool::close_all() {
    std::vector<Idle> all;
    {
        std::lock_guard<std::mutex> lock(mu_);
        all.swap(idle_);
    }
    for (auto& i : all) (void)i.session->logout();
}

size_t SessionPool::idle_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.size();
}

void SessionPool::reap() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stopping_) {
        if (idle_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const auto oldest = std::min_element(idle_.begin(), idle_.end(),
                                             [](const Idle& a, const Idle& b) { return a.since < b.since; })->since;
        if (wake_.wait_until(lock, oldest + idle_limit_) == std::cv_status::no_timeout) continue;
        const auto now = std::chrono::steady_clock::now();
        std::vector<Idle> expired;
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - it->since >= idle_limit_) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        lock.unlock();
        for (auto& i : expired) (void)i.session->logout();
        expired.clear();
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

}  // namespace lunaro
