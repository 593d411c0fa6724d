/*
 * Runs a synchronisation for one account, or one of its folders, while holding the account's mark,
 * and hands the outcome to the page as JSON. Both commands go through run_guarded_sync, which
 * wraps guarded_run between taking and releasing the mark. Exceptions from perform_sync become
 * ordinary errors there, so one path releases the mark and announces the end. A busy account
 * returns earlier, with no end announced.
 */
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

// Only a success is turned into JSON; an error passes through with its class and detail unchanged.
CommandResult<nlohmann::ordered_json> answer(CommandResult<SyncResult> r) {
    if (!r.ok()) return std::move(r.error());
    return to_json(r.value());
}

CommandResult<SyncResult> guarded_run(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                      const SyncRunEnv& env) {
    try {
        auto r = perform_sync(app, account_id, mailbox_id, true, env);
        // A folder the background leaves out is fetched again only when the user opens it again.
        if (!r.ok() && mailbox_id && (r.error().cls == ErrorClass::Network || r.error().cls == ErrorClass::RateLimit)) {
            // The lambda keeps the database lock to this one lookup, so it is not held while the
            // advice is built.
            const bool due = [&] {
                auto db = app.state().db.lock();
                return folder_is_due(*db, *mailbox_id);
            }();
            if (!due)
                return with_manual_retry_advice(std::move(r.error()),
                                                {"Mappen blev ikke hentet. Tjek din internetforbindelse, og åbn mappen igen.",
                                                 "Serveren beder os vente. Vent lidt, og åbn mappen igen."});
        }
        return r;
    } catch (const std::exception& e) {
        return crashed(e.what());
    } catch (...) {
        return crashed("ukendt fejl");
    }
}

}  // namespace

CommandResult<SyncResult> run_guarded_sync(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                           const SyncRunEnv& env) {
    uint64_t holder = 0;
    auto guard = begin_account_sync(app, account_id, &holder);
    if (!guard) {
        CommandError e;
        e.cls = ErrorClass::Busy;
        e.detail = "kontoen synkroniseres allerede i baggrunden";
        e.busy_run = holder;
        return e;
    }
    // guarded_run answers on every way out; the guard's destructor would release the mark even so.
    CommandResult<SyncResult> r = guarded_run(app, account_id, mailbox_id, env);
    // The run number is read while the guard still holds it, since the event needs it after the
    // release. Releasing first means that a listener which starts another run on this event does
    // not find this run's mark in its way.
    const uint64_t run = guard->run();
    guard->release();
    emit_sync_ended(app, account_id, run, !mailbox_id, r);
    return r;
}

CommandResult<nlohmann::ordered_json> sync_account_command(const AppHandle& app, int64_t account_id) {
    return answer(run_guarded_sync(app, account_id, std::nullopt));
}

CommandResult<nlohmann::ordered_json> sync_mailbox_command(const AppHandle& app, int64_t account_id, int64_t mailbox_id) {
    return answer(run_guarded_sync(app, account_id, mailbox_id));
}

}  // namespace lunaro
