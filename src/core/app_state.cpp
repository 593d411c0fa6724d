/*
 * Keeps one mutex-guarded block, shared by the copies of a handle, with the state pointer and the
 * host's callbacks. A host callback is copied out under that mutex and run after the unlock. An
 * account's synchronisation begins in begin_account_sync, whose guard carries the run number, and
 * ends in end_account_sync; both change the mark and the number under the same lock.
 */
#include "core/app_state.h"

#include <cassert>

namespace lunaro {

void AppHandle::manage(std::shared_ptr<AppState> state) const {
    std::lock_guard<std::mutex> l(shared_->m);
    shared_->state = std::move(state);
}

AppState& AppHandle::state() const {
    std::lock_guard<std::mutex> l(shared_->m);
    assert(shared_->state);
    return *shared_->state;
}

bool AppHandle::has_state() const {
    std::lock_guard<std::mutex> l(shared_->m);
    return shared_->state != nullptr;
}

void AppHandle::set_host(HostServices host) const {
    std::lock_guard<std::mutex> l(shared_->m);
    shared_->host = std::move(host);
}

// The callback runs with the mutex released, so it may use this handle itself; under the lock such
// a call would block on the non-recursive mutex.
void AppHandle::emit(const std::string& event, const nlohmann::ordered_json& payload) const {
    std::function<void(const std::string&, const nlohmann::ordered_json&)> f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.emit;
    }
    if (f) f(event, payload);
}

Status AppHandle::notify(const std::string& title, const std::string& body, std::function<void()> on_click) const {
    decltype(HostServices::notify) f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.notify;
    }
    // Without a notifier the call succeeds and `on_click` is dropped, whereas open_url answers an
    // error.
    if (!f) return {};
    return f(title, body, std::move(on_click));
}

bool AppHandle::window_has_focus() const {
    std::function<bool()> f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.window_has_focus;
    }
    return f ? f() : false;
}

Status AppHandle::open_url(const std::string& url) const {
    decltype(HostServices::open_url) f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.open_url;
    }
    if (!f) return Error::message("ingen åbner");
    return f(url);
}

void AppHandle::present_window() const {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.present_window;
    }
    if (f) f();
}

std::string AppHandle::remote_image_base() const {
    std::function<std::string()> f;
    {
        std::lock_guard<std::mutex> l(shared_->m);
        f = shared_->host.remote_image_base;
    }
    return f ? f() : std::string();
}

ReadConnection read_connection(AppState& state) {
    ReadConnection c;
    if (state.read_pool) {
        // A connection that could not be reopened leaves the read to `db`.
        if (auto lease = state.read_pool->acquire()) {
            c.lease_.emplace(std::move(*lease));
            return c;
        }
    }
    // `db` stays locked for as long as the ReadConnection lives, so a caller that already holds
    // `db` would block on itself here.
    c.writer_.emplace(state.db.lock());
    return c;
}

void AccountSyncGuard::release() {
    if (!active_) return;
    // Cleared first, so that a second release or the destructor cannot erase the mark of a newer
    // run of the same account.
    active_ = false;
    end_account_sync(handle_, account_id_);
}

std::optional<AccountSyncGuard> begin_account_sync(const AppHandle& handle, int64_t account_id, uint64_t* running) {
    AppState& state = handle.state();
    auto set = state.syncing_accounts.lock();
    if (!set->insert(account_id).second) {
        if (running) {
            auto it = state.sync_runs.running.find(account_id);
            *running = it == state.sync_runs.running.end() ? 0 : it->second;
        }
        return std::nullopt;
    }
    // Numbers start at 1, which leaves 0 free to mean a mark without a run.
    const uint64_t run = ++state.sync_runs.last;
    state.sync_runs.running[account_id] = run;
    // `set` is still locked here. Moving the temporary guard into the optional makes it inactive;
    // otherwise its destructor would lock `syncing_accounts` again and block.
    return std::optional<AccountSyncGuard>(AccountSyncGuard(handle, account_id, run));
}

void end_account_sync(const AppHandle& handle, int64_t account_id) {
    AppState& state = handle.state();
    auto set = state.syncing_accounts.lock();
    set->erase(account_id);
    state.sync_runs.running.erase(account_id);
}

}  // namespace lunaro
