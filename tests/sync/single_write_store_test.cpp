// A chunk's new rows are written once, with their subject key and thread number planned before
// the row exists. The store must end exactly as the former way left it (insert, then threading
// that updated the stored row): both run here over the same generated chunks, with replies,
// threads that merge, subject-only matches, empty ids and subjects, and UIDs stored twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "app/migrations.h"
#include "core/store/schema.h"
#include "sync/bulk_bills.h"
#include "sync/fetch_workers.h"
#include "sync/threading.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::ScratchDir;

namespace {

// A multiply-and-add generator that wraps modulo 2^64, so a given seed repeats the same draws.
// below() drops the low 33 bits, since the lowest bits of such a generator repeat after short
// cycles, and returns 0 to n - 1; n must not be zero. Each call moves the state on, so one draw
// added or removed changes everything generated after it.
struct Rng {
    uint64_t s;
    uint64_t below(uint64_t n) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return (s >> 33) % n;
    }
};

Db fresh_store(const std::filesystem::path& path) {
    auto opened = open_database(path);
    EXPECT_TRUE(opened.ok());
    Db db = std::move(opened).value();
    EXPECT_TRUE(apply_pragmas(db).ok());
    EXPECT_TRUE(create_schema(db).ok());
    EXPECT_TRUE(run_database_migrations(db).ok());
    // generated_chunks relies on these ids: mailboxes 1 and 2 belong to account 1, mailbox 3 to
    // account 2.
    EXPECT_TRUE(db.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.dk', 'imap.example.dk', 993),"
                        " (2, 'b@example.dk', 'imap.example.dk', 993);"
                        "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX'), (2, 1, 'Sent'), (3, 2, 'INBOX');")
                    .ok());
    return db;
}

struct Chunk {
    int64_t account, mailbox;
    std::vector<FetchedMessage> messages;
};

std::vector<Chunk> generated_chunks() {
    Rng r{99};
    std::vector<Chunk> chunks;
    // Shared by all mailboxes and both accounts, so a reply may name a message that lies in the
    // other account.
    std::vector<std::string> ids;  // message ids handed out so far
    // Highest UID handed out per mailbox, indexed by mailbox id 1 to 3; slot 0 stays unused.
    uint32_t uid[4] = {0, 0, 0, 0};
    const std::vector<std::string> subjects = {"Møde", "Re: Møde", "SV: møde", "Fwd: Re:  Møde", "Faktura 12",
                                               "", "Budget", "re: budget", "Tilbud nr. 7", "VS: Tilbud nr. 7"};
    for (int c = 0; c < 24; ++c) {
        const int64_t mailbox = 1 + static_cast<int64_t>(r.below(3));
        Chunk chunk{mailbox == 3 ? 2 : 1, mailbox, {}};
        for (int i = 0, n = 1 + static_cast<int>(r.below(30)); i < n; ++i) {
            FetchedMessage m;
            // Now and then a UID the folder holds already.
            m.uid = uid[mailbox] > 3 && r.below(12) == 0 ? uid[mailbox] - static_cast<uint32_t>(r.below(3)) : ++uid[mailbox];
            m.subject = subjects[r.below(subjects.size())];
            // Each body holds either "Faktura" or "Hej"; the search count at the end of the test
            // needs one of them in every row.
            m.body = r.below(4) == 0 ? "Faktura: 1.250 kr betales senest 1. marts" : "Hej";
            m.date = 1'700'000'000 + static_cast<int64_t>(r.below(1000)) * 60;
            // Once ids exist, 0-2 gives an own id only, 3-5 an own id and a parent, 6-7 a parent
            // but no own id, 8 references only, and 9 none of these.
            const uint64_t kind = r.below(10);
            if (kind < 6) m.message_id = "<m" + std::to_string(ids.size()) + "@example.dk>";
            if (!ids.empty() && kind >= 3 && kind < 8) {
                // Picks among the latest 20 ids at most: with 50 handed out, index 30 to 49.
                m.in_reply_to = ids[ids.size() - 1 - r.below(std::min<size_t>(ids.size(), 20))];
                // The older id and the parent may come from different threads, which is how one
                // message can join two.
                if (r.below(2) == 0) m.refs = ids[r.below(ids.size())] + " " + m.in_reply_to;
            }
            if (!ids.empty() && kind == 8) m.refs = ids[r.below(ids.size())] + "\n " + ids[r.below(ids.size())];
            // Added only after the reply fields are chosen, so no message refers to itself.
            if (!m.message_id.empty()) ids.push_back(m.message_id);
            // About a third carry an answer drawn at random; the test replaces it before storing,
            // and the rest leave the decision to the store.
            if (r.below(3) == 0) m.obligation = r.below(2) == 0;
            chunk.messages.push_back(std::move(m));
        }
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// The former store: the row, then its subject key and thread set by updates of the stored row.
void store_the_former_way(Db& db, const Chunk& chunk) {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.ok());
    // html_fetched is the literal 1 between ?12 and ?13, so 20 columns take 19 bound values, in
    // the order of bind_all below.
    auto insert = Stmt::prepare(db,
        "INSERT OR IGNORE INTO messages (account_id, mailbox_id, uid, subject, sender_name, sender_addr, date, seen, "
        "has_attachments, size, body, body_html, html_fetched, to_addrs, cc_addrs, message_id, refs, in_reply_to, "
        "bulk, obligation) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 1, ?13, ?14, ?15, ?16, ?17, "
        "?18, ?19)");
    ASSERT_TRUE(insert.ok());
    for (const auto& m : chunk.messages) {
        const bool obligation = looks_like_obligation(m.subject, m.body);
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        ASSERT_TRUE(insert->reset().ok());
        ASSERT_TRUE(insert->bind_all(chunk.account, chunk.mailbox, m.uid, m.subject, m.sender_name, m.sender_addr, m.date,
                                     m.seen, m.has_attachments, m.size, m.body, m.body_html, m.to_addrs, m.cc_addrs,
                                     m.message_id, m.refs, m.in_reply_to, m.bulk, obligation)
                        .ok());
        ASSERT_TRUE(insert->run().ok());
        // An ignored insert leaves last_insert_rowid at an earlier row, so going on would thread
        // the wrong message.
        if (db.changes() == 0) continue;
        ASSERT_TRUE(assign_thread(db, chunk.account, db.last_insert_rowid(), m.subject, m.message_id, m.in_reply_to, m.refs).ok());
    }
    *insert = Stmt();
    ASSERT_TRUE(tx->commit().ok());
}

// Turns each row into one string for comparison: 7, NULL and an empty text become "7|NULL|". The
// text is copied at once because SQLite's pointer does not outlast the next step.
std::vector<std::string> rows(Db& db, const std::string& sql) {
    auto st = Stmt::prepare(db, sql);
    EXPECT_TRUE(st.ok());
    std::vector<std::string> out;
    while (*st->step()) {
        std::string line;
        for (int i = 0; i < st->column_count(); ++i) {
            const unsigned char* v = sqlite3_column_text(st->handle(), i);
            line += (i ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("NULL"));
        }
        out.push_back(line);
    }
    return out;
}

TEST(SingleWriteStore, StoresEveryChunkExactlyAsTheFormerInsertAndUpdates) {
    ScratchDir dir;
    Db now = fresh_store(dir.path() / "now.db");
    Db former = fresh_store(dir.path() / "former.db");
    uint32_t stored = 0, skipped = 0;
    for (const auto& chunk : generated_chunks()) {
        // The former way decided bills in the store; precomputed answers must be the same.
        std::vector<FetchedMessage> messages = chunk.messages;
        // Only answers already set are replaced; unset ones stay unset, so both paths through the
        // store are compared.
        for (auto& m : messages)
            if (m.obligation) m.obligation = looks_like_obligation(m.subject, m.body);
        // A new sink per chunk, so sink.stored counts this chunk alone.
        FetchSink sink;
        sink.account.id = chunk.account;
        sink.mailbox_id = chunk.mailbox;
        Status st = store_fetched_chunk(now, sink, messages);
        ASSERT_TRUE(st.ok()) << st.error().text;
        ASSERT_EQ(sink.new_messages.size(), sink.stored);
        stored += sink.stored;
        skipped += static_cast<uint32_t>(messages.size()) - sink.stored;
        // Gets the untouched chunk, as it works out obligation itself. A failed ASSERT in there
        // ends only the helper, not this test.
        store_the_former_way(former, chunk);
    }
    // Ids are compared too, so both stores must number their rows alike even after skipped UIDs.
    const std::string messages_sql =
        "SELECT id, account_id, mailbox_id, uid, subject, message_id, thread_id, subject_key, subject_is_reply, obligation "
        "FROM messages ORDER BY id";
    const auto got = rows(now, messages_sql);
    EXPECT_EQ(got, rows(former, messages_sql));
    EXPECT_EQ(rows(now, "SELECT account_id, msgid, thread_id FROM thread_links ORDER BY account_id, msgid"),
              rows(former, "SELECT account_id, msgid, thread_id FROM thread_links ORDER BY account_id, msgid"));
    EXPECT_EQ(got.size(), stored);
    // The generated chunks reach what matters: skipped UIDs, merged threads, subject matches, bills.
    EXPECT_GT(skipped, 5u);
    EXPECT_GT(rows(now, "SELECT 1 FROM messages GROUP BY thread_id HAVING COUNT(*) > 3").size(), 2u);
    EXPECT_GT(rows(now, "SELECT 1 FROM messages WHERE subject_key != '' AND thread_id != id").size(), 5u);
    EXPECT_GT(rows(now, "SELECT 1 FROM messages WHERE obligation = 1").size(), 5u);
    // The search index holds every new row once.
    EXPECT_EQ(rows(now, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hej OR faktura'"),
              rows(now, "SELECT COUNT(*) FROM messages"));
}

}  // namespace
