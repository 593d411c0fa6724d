// The database connection settings and the schema every start brings the database to.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "core/sqlite.h"

namespace lunaro {

inline constexpr int kBusyTimeoutMs = 5000;

// journal_mode WAL, synchronous NORMAL, foreign_keys ON, in that order.
extern const std::string_view kPragmaBatch;

// Every table, index, FTS5 table and insert/delete trigger, all IF NOT EXISTS; safe at every start.
extern const std::string_view kSchemaBatch;

// Created by start-up after the migrations, not by the schema batch.
extern const std::string_view kIndexMessagesMailboxDate;  // idx_messages_mailbox_date
extern const std::string_view kIndexMessagesThread;       // idx_messages_thread
extern const std::string_view kIndexMessagesSubjectKey;   // idx_messages_subject_key

// The list indexes: each holds every column its statement reads of the message rows, so that a
// list walks the index alone and never the rows, whose bodies push later columns into overflow
// pages. Created by a numbered migration step.
extern const std::string_view kIndexMessagesMailboxSeen;    // idx_messages_mailbox_seen: folder counts
extern const std::string_view kIndexMessagesMailboxTime;    // idx_messages_mailbox_time: flat list order
extern const std::string_view kIndexMessagesMailboxThread;  // idx_messages_mailbox_thread: conversations (the plain
                                                            // date, as this SQLite reads no expression from an index)
// The hiding rule reads server_deleted, the last column of a row: these carry it, so that counts,
// pages and the newest-first walk of conversations never leave the index. An index on an
// expression is covering here only when it also holds the plain columns the expression reads.
extern const std::string_view kIndexMessagesMailboxUnread;  // idx_messages_mailbox_unread: folder counts
extern const std::string_view kIndexMessagesMailboxNewest;  // idx_messages_mailbox_newest: flat pages, conversation walk

// The search index's update trigger: dropped and recreated at every start so an older
// definition is corrected.
extern const std::string_view kDropUpdateTrigger;    // DROP TRIGGER IF EXISTS messages_au;
extern const std::string_view kCreateUpdateTrigger;  // CREATE TRIGGER messages_au ...

// The FTS5 table and its insert/delete triggers exactly as in the schema batch (for rebuilds).
extern const std::string_view kCreateMessagesFts;
extern const std::string_view kCreateInsertTrigger;  // messages_ai
extern const std::string_view kCreateDeleteTrigger;  // messages_ad
// The same index with word-prefix indexes of two and three characters, so that a short prefix
// reads one list of rows instead of merging those of every word it begins.
extern const std::string_view kCreateMessagesFtsWithPrefixes;

// Opens (creating if needed) with read-write, create, URI names, no SQLite mutex and extended
// result codes, then sets the busy timeout. Pragmas and schema are separate steps, so the
// caller can add its own context text to each. A path holding a NUL or invalid UTF-8 is refused.
Result<Db> open_database(const std::filesystem::path& path);
Status apply_pragmas(Db& db);
Status create_schema(Db& db);

}  // namespace lunaro
