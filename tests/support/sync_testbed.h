// One folder of one Dovecot user behind a real application state, for the folder
// synchronisation tests: the account and folder rows, the captured progress events, and the
// folder's UID state written back the way the local side stores it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "sync/mailbox_server.h"
#include "sync/session_pool.h"

namespace lunaro::testing {

class SyncTestbed {
public:
    SyncTestbed(const std::string& email, const std::string& password, uint16_t port,
                const std::string& folder = "INBOX", bool emit_progress = true);

    AppFixture& fixture() { return fixture_; }
    Db& db() { return fixture_.db(); }
    AccountInfo& account() { return account_; }
    MailboxRow& mailbox() { return mailbox_; }
    const LoginCredential& credential() const { return credential_; }
    // Runs take their sessions from this pool and leave them there (none: their own, logged out).
    void use_sessions(SessionPool* pool) { sessions_ = pool; }

    // One server-side synchronisation with a fresh sink and emitter; the sink's final state is kept.
    Result<ServerSyncOutcome> run(uint32_t parallelism, const std::vector<PendingSeen>& pending = {},
                                  const std::vector<QueuedOp>& ops = {});
    // Stores the outcome's UID state in the folder row and in mailbox().
    void apply(const ServerSyncOutcome& outcome);

    const FetchSink& last_sink() const { return last_sink_; }
    // The sync-progress payloads emitted so far, in order.
    std::vector<nlohmann::json> progress();
    void clear_progress();

    int64_t count(const std::string& where_sql = "1");  // messages of the folder WHERE ...
    int64_t message_row_id(uint32_t uid);

private:
    AppFixture fixture_;
    AccountInfo account_;
    MailboxRow mailbox_;
    LoginCredential credential_;
    bool emit_progress_;
    SessionPool* sessions_ = nullptr;
    FetchSink last_sink_;
    std::mutex events_m_;
    std::vector<nlohmann::json> events_;
};

}  // namespace lunaro::testing
