// The application state every command, worker and thread reaches, and the handle to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/attachment_folder.h"
#include "core/error_model.h"
#include "core/login_credential.h"
#include "core/picked_paths.h"
#include "core/read_pool.h"
#include "core/sqlite.h"
#include "core/store/accounts.h"

namespace lunaro {

// A value behind its own mutex. A thread that fails while holding the lock releases it on unwind,
// so the value stays usable for the others.
template <typename T>
class Mutexed {
public:
    class Guard {
    public:
        Guard(std::mutex& m, T& v) : lock_(m), v_(&v) {}
        T& operator*() { return *v_; }
        T* operator->() { return v_; }
    private:
        std::unique_lock<std::mutex> lock_;
        T* v_;
    };

    Mutexed() = default;
    explicit Mutexed(T v) : v_(std::move(v)) {}
    Guard lock() { return Guard(m_, v_); }

private:
    std::mutex m_;
    T v_{};
};

struct AppState {
    std::filesystem::path db_path;
    // Where this run's attachment files lie: `attachment_folder`'s path, the scope of the asset
    // route and the opener.
    std::filesystem::path attachments_dir;
    // Set by start-up before the state is shared; none in a state built by hand that never asks
    // for an attachment.
    std::shared_ptr<AttachmentFolder> attachment_folder;
    Mutexed<Db> db;
    // Read-only connections for commands that only read; none where start-up did not open them
    // (a state built by hand, a database not in WAL mode): reads then take `db`. Set before the
    // state is shared, never changed after.
    std::shared_ptr<ReadPool> read_pool;
    Mutexed<std::unordered_set<int64_t>> syncing_accounts;
    // The number of each account's running synchronisation, from one count that only rises: a
    // request answered busy names the run it waits out, and each run's end is told by its number.
    // Read and changed only under `syncing_accounts`.
    struct SyncRuns {
        uint64_t last = 0;
        std::unordered_map<int64_t, uint64_t> running;  // account id -> its run
    };
    SyncRuns sync_runs;
    Mutexed<bool> focus_running{false};
    // The largest batch number of the operation queue handed out since start; read and raised
    // only under `db`, so that no number is issued twice in one run.
    std::atomic<int64_t> last_op_batch{0};
    // The queued operations that a running synchronisation has read for its replay: message id
    // -> the revision read. Read and changed only under `db`. Undo refuses them, as the server
    // may be carrying them out, and a message queued anew meanwhile gets a later revision than
    // the one the replay's outcome will clear.
    std::unordered_map<int64_t, int64_t> ops_in_flight;
    // Messages and attachments (by id) removed in this run because the server no longer has
    // them: asked for again, they are answered as the first call was. Read and changed only
    // under `db`.
    std::unordered_set<int64_t> gone_messages;
    std::unordered_set<int64_t> gone_attachments;
    // The mails being handed to their SMTP servers in this run: how many of each account, and
    // which drafts; and the drafts that went in this run (draft id -> its mail was sent, rather
    // than the draft deleted). A draft's id is never given out again. Taken after
    // `syncing_accounts` and before `db`, never the reverse: an account is removed with it held,
    // so that no send of it begins meanwhile.
    struct DraftSends {
        std::unordered_map<int64_t, int> accounts;
        std::unordered_set<int64_t> sending;
        std::unordered_map<int64_t, bool> gone;
    };
    Mutexed<DraftSends> draft_sends;
    // The login secret of an account, from its credential source (for a Microsoft account a fresh
    // access token). Set by start-up; areas below the accounts use this instead of the sources.
    // Never call it while holding `db`: it may go to the network.
    std::function<Result<LoginCredential>(const AccountInfo&)> load_credential;
    // What the host's dialogs answered during this run; the only paths files are saved to or
    // attached from.
    PickedPaths picked_paths;
};

// A connection for a command that only reads: one of the pool's, or `db` itself, held, where
// there is no pool. Never take `db` while holding one: a fallback holds it already.
class ReadConnection {
public:
    Db& operator*() { return lease_ ? **lease_ : **writer_; }
    Db* operator->() { return &**this; }
    bool is_read_only() const { return lease_.has_value(); }

private:
    friend ReadConnection read_connection(AppState& state);
    ReadConnection() = default;
    std::optional<ReadPool::Lease> lease_;
    std::optional<Mutexed<Db>::Guard> writer_;
};

ReadConnection read_connection(AppState& state);

// What the host provides to the back end: events to the page and desktop notifications.
// Every member may be called from any thread.
struct HostServices {
    // Payload keys keep their order, as records have a fixed key order.
    std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
    // Shows a desktop notification; `on_click` runs (on the main loop) when the user clicks it.
    std::function<Status(const std::string& title, const std::string& body, std::function<void()> on_click)> notify;
    // True while the main window is visible, not minimised and has the focus.
    std::function<bool()> window_has_focus;
    // Opens an http(s) URL in the user's default browser.
    std::function<Status(const std::string& url)> open_url;
    // Shows the main window, restores it from the minimised state and gives it the focus;
    // nothing without a window.
    std::function<void()> present_window;
    // Where the host's image route serves a mail's remote image: this text followed by the
    // image's URL, percent-encoded. Set by a host that serves one.
    std::function<std::string()> remote_image_base;
};

// The application handle: cheap to copy, shared by threads, reaches AppState and the host.
class AppHandle {
public:
    AppHandle() : shared_(std::make_shared<Shared>()) {}

    // Registers the state once, after start-up built it.
    void manage(std::shared_ptr<AppState> state) const;
    // The registered state; only valid after manage() (start-up registers it before any command runs).
    AppState& state() const;
    bool has_state() const;

    void set_host(HostServices host) const;
    void emit(const std::string& event, const nlohmann::ordered_json& payload) const;
    Status notify(const std::string& title, const std::string& body, std::function<void()> on_click) const;
    bool window_has_focus() const;
    // Fails with "ingen åbner" when the host has no opener.
    Status open_url(const std::string& url) const;
    void present_window() const;
    // The host's image route (see HostServices), or "" without one.
    std::string remote_image_base() const;

private:
    struct Shared {
        mutable std::mutex m;
        std::shared_ptr<AppState> state;
        HostServices host;
    };
    std::shared_ptr<Shared> shared_;
};

// Proof that an account is in `syncing_accounts`; releasing it removes the id exactly once.
class AccountSyncGuard {
public:
    AccountSyncGuard(const AccountSyncGuard&) = delete;
    AccountSyncGuard& operator=(const AccountSyncGuard&) = delete;
    AccountSyncGuard(AccountSyncGuard&& o) noexcept
        : handle_(o.handle_), account_id_(o.account_id_), run_(o.run_), active_(o.active_) {
        o.active_ = false;
    }
    AccountSyncGuard& operator=(AccountSyncGuard&&) = delete;
    ~AccountSyncGuard() { release(); }

    int64_t account_id() const { return account_id_; }
    // The run's number (AppState::sync_runs).
    uint64_t run() const { return run_; }
    void release();

private:
    // Only begin_account_sync makes one, so a guard always stands for a mark it set itself.
    friend std::optional<AccountSyncGuard> begin_account_sync(const AppHandle& handle, int64_t account_id,
                                                              uint64_t* running);
    AccountSyncGuard(AppHandle handle, int64_t account_id, uint64_t run)
        : handle_(std::move(handle)), account_id_(account_id), run_(run) {}
    AppHandle handle_;
    int64_t account_id_;
    uint64_t run_;
    bool active_ = true;
};

// Marks the account as being synchronised, or none when it already is; then `running`, when
// given, receives the number of the run that holds it (0 for a mark set by hand).
std::optional<AccountSyncGuard> begin_account_sync(const AppHandle& handle, int64_t account_id,
                                                   uint64_t* running = nullptr);
// Removes the mark; an id that is not there is ignored.
void end_account_sync(const AppHandle& handle, int64_t account_id);

}  // namespace lunaro
