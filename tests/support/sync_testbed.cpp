/*
 * Sets up one account and one inbox in a test application and runs the server side of a folder
 * synchronisation against them. The constructor installs the event capture and inserts both rows,
 * so their ids are known before the first run. A run reads the folder state held in memory but
 * does not store its outcome. Tests call apply() between runs when the next one is to continue
 * from there; otherwise it starts from the same state again.
 */
#include "support/sync_testbed.h"

#include <gtest/gtest.h>

namespace lunaro::testing {

SyncTestbed::SyncTestbed(const std::string& email, const std::string& password, uint16_t port,
                         const std::string& folder, bool emit_progress)
    : credential_(PasswordCredential{email, password}), emit_progress_(emit_progress) {
    HostServices host;
    host.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
        if (name != "sync-progress") return;
        // The lock lets events be emitted on one thread while a test reads them on another.
        std::lock_guard<std::mutex> l(events_m_);
        // Dumping and parsing turns the ordered JSON into the plain type that tests compare, where
        // key order does not matter.
        events_.push_back(nlohmann::json::parse(payload.dump()));
    };
    fixture_.app().set_host(std::move(host));
    Db& d = db();
    auto st = Stmt::prepare(d, "INSERT INTO accounts (email, host, port) VALUES (?1, '127.0.0.1', ?2)");
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(st->bind_all(email, static_cast<int64_t>(port)).ok());
    EXPECT_TRUE(st->run().ok());
    // Must be read before the mailbox insert, which changes the last row id. The checks are EXPECT
    // because ASSERT cannot be used in a constructor.
    account_.id = d.last_insert_rowid();
    account_.email = email;
    account_.host = "127.0.0.1";
    account_.port = port;
    auto mb = Stmt::prepare(d, "INSERT INTO mailboxes (account_id, name, role) VALUES (?1, ?2, 'inbox')");
    EXPECT_TRUE(mb.ok());
    EXPECT_TRUE(mb->bind_all(account_.id, folder).ok());
    EXPECT_TRUE(mb->run().ok());
    mailbox_.id = d.last_insert_rowid();
    mailbox_.account_id = account_.id;
    mailbox_.name = folder;
    mailbox_.role = "inbox";
}

Result<ServerSyncOutcome> SyncTestbed::run(uint32_t parallelism, const std::vector<PendingSeen>& pending,
                                           const std::vector<QueuedOp>& ops) {
    Mutexed<FetchSink> sink(FetchSink{&fixture_.state(), account_, mailbox_.id, 0, {}, {}, 0});
    sink.lock()->sessions = sessions_;
    Mutexed<ProgressEmitter> emitter(ProgressEmitter{emit_progress_, fixture_.app(), account_, mailbox_.id, mailbox_.name});
    RunSession session(account_, credential_, sessions_);
    auto r = sync_mailbox_on_server(fixture_.state(), account_, credential_, mailbox_, pending, ops, sink, emitter,
                                    parallelism, session);
    // Copied whether or not the run succeeded, so tests can inspect the sink after an error too.
    last_sink_ = *sink.lock();
    return r;
}

void SyncTestbed::apply(const ServerSyncOutcome& o) {
    auto st = Stmt::prepare(db(),
                            "UPDATE mailboxes SET uidvalidity = ?2, last_uid = ?3, history_uid = ?4, history_done = ?5, "
                            "remote_total = ?6 WHERE id = ?1");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind_all(mailbox_.id, o.uidvalidity, o.last_uid, o.history_uid, o.history_done, o.remote_total).ok());
    ASSERT_TRUE(st->run().ok());
    // Reached only when the row was updated, so memory does not run ahead of the database.
    // remote_total is kept in the row alone.
    mailbox_.uidvalidity = o.uidvalidity;
    mailbox_.last_uid = o.last_uid;
    mailbox_.history_uid = o.history_uid;
    mailbox_.history_done = o.history_done;
}

std::vector<nlohmann::json> SyncTestbed::progress() {
    std::lock_guard<std::mutex> l(events_m_);
    return events_;
}

void SyncTestbed::clear_progress() {
    std::lock_guard<std::mutex> l(events_m_);
    events_.clear();
}

// The condition is inserted as written. The parentheses keep "uid = 1 OR uid = 2" inside this
// mailbox, since AND binds tighter than OR.
int64_t SyncTestbed::count(const std::string& where_sql) {
    return query_int(db(), "SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(mailbox_.id) + " AND (" +
                               where_sql + ")");
}

// An unknown UID fails the test and returns -1, through query_int.
int64_t SyncTestbed::message_row_id(uint32_t uid) {
    return query_int(db(), "SELECT id FROM messages WHERE mailbox_id = " + std::to_string(mailbox_.id) +
                               " AND uid = " + std::to_string(uid));
}

}  // namespace lunaro::testing
