/*
 * Takes one account through a synchronisation run: its row and login are loaded, the folder list
 * is refreshed when no single folder was asked for, and the chosen folders are fetched one after
 * another and summed. The database lock is held in short scopes and let go before the folder list
 * is fetched and before the folder loop, so neither the listing nor a retry pause runs under a
 * lock taken here. One session is created before the listing and passed on to each folder and each
 * retry. A failed folder does not stop those after it.
 */
#include "sync/account_sync.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "sync/folders.h"
#include "sync/mailbox_local.h"
#include "sync/session_pool.h"

namespace lunaro {

namespace {

// Each folder starts from this number again; a rate limit lowers it for the rest of that folder's
// attempts.
constexpr unsigned kStartParallelism = 4;
// Attempts in total, the first included, so a folder is paused for at most twice.
constexpr int kAttempts = 3;

// The error's text and each cause's, joined by ": " (the form of diagnostic lines).
std::string diagnostic_text(const Error& e) {
    std::string text = e.text;
    for (auto c = e.cause; c; c = c->cause) text += ": " + c->text;
    return text;
}

CommandError local_error(std::string detail) {
    CommandError e;
    e.cls = ErrorClass::Local;
    e.detail = std::move(detail);
    return e;
}

// An id that names nothing: a wrong argument, not a fault of the local disk.
CommandError wrong_argument_error(std::string detail) {
    CommandError e;
    e.cls = ErrorClass::Unknown;
    e.detail = std::move(detail);
    return e;
}

// The classes worth another attempt. Any other class, MailboxGone among them, ends the folder at
// its first failure.
bool retried(ErrorClass c) {
    return c == ErrorClass::Network || c == ErrorClass::RateLimit || c == ErrorClass::Busy;
}

// The folders every account run covers, and with it the background synchronisation.
constexpr std::string_view kDueCondition =
    "present = 1 AND selectable = 1 AND (role = 'inbox' OR uidvalidity IS NOT NULL OR sync_wanted = 1)";

// Shares its condition with folder_is_due, so the two agree on which folders a run covers. A role
// that is NULL or not listed matches no WHEN and sorts last as 7; folders of equal rank go by
// name.
const std::string kDueFoldersSql =
    "SELECT " + std::string(kMailboxColumns) + " FROM mailboxes WHERE account_id = ?1 AND " + std::string(kDueCondition) +
    " ORDER BY CASE role WHEN 'inbox' THEN 0 WHEN 'drafts' THEN 1 WHEN 'sent' THEN 2 WHEN 'archive' THEN 3"
    " WHEN 'junk' THEN 4 WHEN 'trash' THEN 5 WHEN 'all' THEN 6 ELSE 7 END, name";

Result<std::vector<MailboxRow>> due_folders(Db& db, int64_t account_id) {
    auto st = LUNARO_TRY(Stmt::prepare(db, kDueFoldersSql));
    LUNARO_TRY(st.bind(1, account_id));
    // The rows are gathered in full before returning, so the caller can release the database
    // before it starts fetching.
    std::vector<MailboxRow> rows;
    while (LUNARO_TRY(st.step())) rows.push_back(LUNARO_TRY(map_mailbox_row(st)));
    return rows;
}

// A folder synchronised with its retries; the error carries the folder's name.
CommandResult<SyncResult> sync_folder_with_retries(const AppHandle& app, const AccountInfo& account,
                                                   const LoginCredential& credential, const MailboxRow& folder,
                                                   bool emit_progress, const SyncRunEnv& env, RunSession& session) {
    unsigned parallelism = kStartParallelism;
    for (int attempt = 1;; ++attempt) {
        auto r = env.sync_folder(app, account, credential, folder, emit_progress, parallelism, session);
        if (r.ok()) return r;
        CommandError e = std::move(r.error());
        if (!retried(e.cls) || attempt >= kAttempts) {
            // The run returns a single error for many folders, so the text has to say which folder
            // it came from.
            e.detail = folder.name + ": " + e.detail;
            e.during_setup = false;
            return e;
        }
        // The pause follows the class of the latest failure: 1 s then 2 s, or 5 s then 10 s under
        // a rate limit. A network error followed by a rate limit therefore waits 1 s, then 10 s.
        // The third failure has already returned above, without a pause.
        int wait = attempt == 1 ? 1 : 2;
        if (e.cls == ErrorClass::RateLimit) {
            wait = attempt == 1 ? 5 : 10;
            // Halved but never below one: two rate limits in a row give 4, 2, 1. Other retried
            // classes keep the current number.
            parallelism = std::max(1u, parallelism / 2);
        }
        std::fprintf(stderr, "%s: forsøg %d slog fejl (%s); venter %d s med %u forbindelser\n", folder.name.c_str(),
                     attempt, e.detail.c_str(), wait, parallelism);
        env.pause(std::chrono::seconds(wait));
    }
}

}  // namespace

bool folder_is_due(Db& db, int64_t mailbox_id) {
    // The lambda gives LUNARO_TRY a Result to return into, so a failed prepare, bind or step ends
    // up in `due` instead of leaving this function, which returns a plain bool.
    auto due = [&]() -> Result<bool> {
        auto st = LUNARO_TRY(Stmt::prepare(db, "SELECT 1 FROM mailboxes WHERE id = ?1 AND " + std::string(kDueCondition)));
        LUNARO_TRY(st.bind(1, mailbox_id));
        return st.step();
    }();
    // An error counts as due; an id without a matching row gives false.
    return !due.ok() || *due;
}

// ordered_json keeps keys in the order they are inserted, so the order of these assignments is the
// order in the output.
nlohmann::ordered_json to_json(const SyncResult& r) {
    nlohmann::ordered_json j;
    j["fetched"] = r.fetched;
    j["stored"] = r.stored;
    j["new_subjects"] = r.new_subjects;
    j["resynced"] = r.resynced;
    j["mailboxes"] = r.mailboxes;
    j["html_backfilled"] = r.html_backfilled;
    j["elapsed_ms"] = r.elapsed_ms;
    j["bytes_header"] = r.bytes_header;
    j["bytes_body"] = r.bytes_body;
    j["ms_structural"] = r.ms_structural;
    j["ms_body"] = r.ms_body;
    j["fetches_structural"] = r.fetches_structural;
    j["fetches_body"] = r.fetches_body;
    j["connections"] = r.connections;
    return j;
}

void add_folder_result(SyncResult& run, const SyncResult& f) {
    run.fetched += f.fetched;
    run.stored += f.stored;
    run.new_subjects.insert(run.new_subjects.end(), f.new_subjects.begin(), f.new_subjects.end());
    run.resynced = run.resynced || f.resynced;
    // Counts the call, not `f.mailboxes`, so the total is right whatever a folder's own result
    // holds there.
    run.mailboxes += 1;
    run.html_backfilled += f.html_backfilled;
    run.bytes_header += f.bytes_header;
    run.bytes_body += f.bytes_body;
    run.ms_structural += f.ms_structural;
    run.ms_body += f.ms_body;
    run.fetches_structural += f.fetches_structural;
    run.fetches_body += f.fetches_body;
    // Folders run in turn, so their connections are not open side by side: folders using 4, 2 and
    // 3 give 4, not 9.
    run.connections = std::max(run.connections, f.connections);
}

uint64_t whole_milliseconds(std::chrono::steady_clock::duration d) {
    // Tested before the cast, since a negative count turned unsigned would become a huge number. A
    // positive 1,999,999 ns gives 1.
    if (d.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void emit_sync_ended(const AppHandle& app, int64_t account_id, uint64_t run, bool whole,
                     const CommandResult<SyncResult>& outcome) {
    try {
        nlohmann::ordered_json payload;
        payload["account_id"] = account_id;
        payload["run"] = run;
        payload["whole"] = whole;
        // The payload carries either `summary` or `error`, never both, so a receiver can tell the
        // outcome by which key is present.
        if (outcome.ok()) payload["summary"] = to_json(outcome.value());
        else payload["error"] = serialize_command_error(outcome.error());
        app.emit("account-sync-ended", payload);
    } catch (...) {
        // A page that misses it is told by the next run's end.
    }
}

SyncRunEnv default_sync_run_env() {
    SyncRunEnv env;
    env.now = [] { return std::chrono::steady_clock::now(); };
    env.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    env.sync_folder = sync_one_mailbox;
    env.sessions = &SessionPool::shared();
    return env;
}

CommandResult<SyncResult> perform_sync(const AppHandle& app, int64_t account_id, std::optional<int64_t> mailbox_id,
                                       bool emit_progress, const SyncRunEnv& env) {
    // Read before anything else, so `elapsed_ms` also covers waiting for the database, the login
    // lookup, the folder list and the retry pauses.
    const auto started = env.now();
    AppState& state = app.state();

    AccountInfo account;
    {
        auto db = state.db.lock();
        auto loaded = load_account(*db, account_id);
        // Two different answers: the read itself failed, or it succeeded and found no such
        // account.
        if (!loaded) return describe_error(std::move(loaded).error());
        if (!*loaded) return wrong_argument_error("ingen konto med id " + std::to_string(account_id));
        account = std::move(**loaded);
    }

    if (!state.load_credential) return local_error("loginoplysningerne kan ikke hentes");
    auto credential_r = state.load_credential(account);
    if (!credential_r) return describe_error(std::move(credential_r).error());
    const LoginCredential credential = std::move(credential_r).value();

    RunSession session(account, credential, env.sessions);
    if (!mailbox_id) {
        // Read before the server is asked, in a scope of its own, because confirm_gone below talks
        // over the session and must not do so under the database lock.
        std::vector<std::string> holding;
        {
            auto db = state.db.lock();
            auto names = folders_holding_changes(*db, account_id);
            if (!names) return describe_error(std::move(names).error());
            holding = std::move(names).value();
        }
        std::vector<std::string> gone;
        // Failing to get a session and failing to list both end up in `folders`, so they are
        // handled in one place below.
        auto folders = [&]() -> Result<std::vector<ServerFolder>> {
            ImapConnection* s = LUNARO_TRY(session.get());
            auto listed = list_server_folders(*s);
            if (!listed) {
                // The session is retired with the error that broke it before the folders below get
                // to use it.
                session.retire(listed.error());
                return listed;
            }
            gone = confirm_gone(session, account, *listed, holding);
            return listed;
        }();
        if (!folders) {
            // A failed listing does not end the run: it goes on with the folders already stored.
            // Failing to save a list that did arrive does end it.
            std::fprintf(stderr, "kunne ikke opdatere mappelisten: %s\n", diagnostic_text(folders.error()).c_str());
        } else {
            auto db = state.db.lock();
            Status saved = save_folder_list(*db, account, *folders, gone);
            if (!saved) return describe_error(std::move(saved).error());
        }
    }

    // Chosen after the list is saved, so a folder that has just appeared can be picked in this
    // same run. With no folder due the loop is skipped and the totals stay zero.
    std::vector<MailboxRow> picked;
    {
        auto db = state.db.lock();
        if (mailbox_id) {
            auto row = load_mailbox(*db, *mailbox_id);
            if (!row) return describe_error(std::move(row).error());
            // A folder of another account would have this account's mail written into it, or
            // its own deleted, so it is refused as if it did not exist.
            if (!*row || (*row)->account_id != account_id)
                return wrong_argument_error("ingen mappe med id " + std::to_string(*mailbox_id));
            picked.push_back(std::move(**row));
        } else {
            auto rows = due_folders(*db, account_id);
            if (!rows) return describe_error(std::move(rows).error());
            picked = std::move(rows).value();
        }
    }

    SyncResult totals;
    std::optional<CommandError> failure;
    for (const auto& folder : picked) {
        auto r = sync_folder_with_retries(app, account, credential, folder, emit_progress, env, session);
        if (r.ok()) {
            add_folder_result(totals, r.value());
        } else if (!mailbox_id && r.error().cls == ErrorClass::MailboxGone) {
            // Renamed or deleted by another client while the run was under way: the next folder
            // list settles its fate, and the other folders are answered for.
            std::fprintf(stderr, "%s\n", r.error().detail.c_str());
        } else if (!failure) {
            // The first failure is kept: if the second and fourth of five folders fail, all five
            // are still tried and the second's error is returned.
            failure = std::move(r.error());
        }
    }
    // A single kept failure makes the whole run an error, and the totals of the folders that
    // succeeded are not returned.
    if (failure) return *failure;
    totals.elapsed_ms = whole_milliseconds(env.now() - started);
    return totals;
}

}  // namespace lunaro
