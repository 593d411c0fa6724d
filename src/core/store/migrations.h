// Start-up migrations: bring whatever database a start finds to the current schema, and move the
// former application's data into place. Every step is idempotent and runs at every start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

// `path` with `suffix` appended to its last component ("lunaro.db" + "-wal" = "lunaro.db-wal").
std::filesystem::path append_path_suffix(const std::filesystem::path& path, std::string_view suffix);

// Renames without ever replacing an existing target (0, or -1 with errno).
using RenameNoReplace = int (*)(const char* from, const char* to);
int rename_no_replace(const char* from, const char* to);

// Moves a legacy vemba.db (data folder first, then the former identifier's folder beside it) and
// its -wal/-shm companions to `db_path`, by renaming, else by copying. Never replaces an existing
// file and never leaves a companion without its database: when the database itself cannot be
// moved, the companions go back. A move cut short after the log finishes. An error means a legacy
// database is there and was not moved: start-up must not create a new database in its place.
// Called only when `db_path` does not exist.
Status migrate_legacy_database(const std::filesystem::path& data_dir, const std::filesystem::path& db_path,
                               RenameNoReplace rename = rename_no_replace);

// Copies `from` into a temporary file beside `to` and links it into place without replacing an
// existing `to`; a partial copy is removed.
Status copy_file_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether `table` has a column named exactly `column` (a missing table has none).
Result<bool> has_column(Db& db, std::string_view table, std::string_view column);
// Adds every column of the known list that a table lacks.
Status ensure_columns(Db& db);
// value "ON" or "OFF".
Status set_foreign_keys(Db& db, std::string_view value);
// A folder row named after each account's `mailbox`, carrying the one-folder era's UID state.
Status insert_legacy_inbox_rows(Db& db);
// Rebuilds a `messages` table from before folders existed into the folder model.
Status rebuild_messages_for_mailboxes(Db& db);
// Drops and recreates the search index's update trigger.
Status refresh_update_trigger(Db& db);
// Removes the retired server columns of `drafts`.
Status drop_draft_server_columns(Db& db);
// The three message indexes created after the migrations.
Status create_message_indexes(Db& db);

// One numbered upgrade of the schema: taken once, in number order. Its statements and the new
// number (the store's user_version) are written in one transaction, so a start cut short during a
// long step leaves the store as it was and takes the step again at the next start.
//
// A step too long for one transaction is resumable instead: it commits its work in parts, each
// leaving a mark of how far it got, finds the mark at the next start and goes on from there; its
// last part writes the new number. `part` receives one Danish line of how far it got.
using ResumableStep = std::function<Status(Db& db, int64_t number, const std::function<void(const std::string& part)>& part)>;
struct NumberedStep {
    int64_t number;
    std::string_view what;  // Danish, for the progress lines
    std::vector<std::string_view> statements;
    ResumableStep resumable = nullptr;
};
// The steps of this version of the program, ascending.
const std::vector<NumberedStep>& numbered_steps();
// Receives one line of progress (no line end) for each statement of a step taken.
using MigrationProgress = std::function<void(const std::string& line)>;
// Takes every step above the store's user_version; `progress` defaults to standard error.
Status run_numbered_steps(Db& db, const std::vector<NumberedStep>& steps, const MigrationProgress& progress = {});
// Recreates the search index with its prefix indexes and fills it from every message, `chunk`
// messages per transaction, marking in `search_index_fill` the next message id to index; a start
// cut short goes on from the mark. The last part drops the mark and sets user_version `number`.
Status rebuild_search_index(Db& db, int64_t number, const std::function<void(const std::string& part)>& part,
                            int64_t chunk = 5000);
// Refreshes the planner's statistics where they went stale (SQLite's advice for long-lived
// connections: after large changes and at close). The read connections open anew to load them.
Status refresh_statistics(Db& db);

// Sets an empty smtp_host from the IMAP host ("imap." becomes "smtp.").
Status fill_smtp_hosts(Db& db);



}  // namespace lunaro
