#include "sync/sync_commands.h"

#include <exception>
#include <string>
#include <utility>

namespace lunaro {

namespace {

CommandError crashed(const char* what) {
    CommandError e;
    e.cls = ErrorClass::Local;
    e.detail = std::string("synkroniseringen brød sammen: ") + what;
    return e;
}

CommandResult<nlohmann::ordered_json> answer(CommandResult<SyncResult> r) {
    if (!r.ok()) return std::move(r.error());
    return to_json(r.value());
}

}  // namespace

CommandResult<SyncResult> run_guarded_sync(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                           const SyncRunEnv& env) {
    auto guard = begin_account_sync(app, account_id);
    if (!guard) {
        CommandError e;
        e.cls = ErrorClass::Busy;
        e.detail = "kontoen synkroniseres allerede i baggrunden";
        return e;
    }
    // The guard's destructor releases the mark on every way out, the catches included.
    try {
        return perform_sync(app, account_id, mailbox_id, true, env);
    } catch (const std::exception& e) {
        return crashed(e.what());
    } catch (...) {
        return crashed("ukendt fejl");
    }
}

CommandResult<nlohmann::ordered_json> sync_account_command(const AppHandle& app, int64_t account_id) {
    return answer(run_guarded_sync(app, account_id, std::nullopt));
}

CommandResult<nlohmann::ordered_json> sync_mailbox_command(const AppHandle& app, int64_t account_id, int64_t mailbox_id) {
    return answer(run_guarded_sync(app, account_id, mailbox_id));
}

}  // namespace lunaro
