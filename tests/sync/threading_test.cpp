/*
 * Exercises how messages are grouped into threads, first through the pure helpers that clean
 * message ids, collect reference ids and reduce subjects to keys, then through assign_thread
 * against a real database. The database tests share a fixture whose add stores a message row and
 * threads it at once, so the order of add calls is the arrival order under test. A new thread
 * takes the id of the message that opens it, which is why the expected values are message ids.
 * Results are then read back from the messages and thread_links tables.
 */
#include "sync/threading.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/migrations.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;

namespace {

class Threading : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own database, so fixed message ids and total row counts hold. Each
        // mailbox has the same id as its account, which add relies on.
        db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        ASSERT_TRUE(create_message_indexes(db).ok());
        lunaro::testing::exec_or_fail(db,
            "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', 'imap.x.dk', 993), (2, 'b@x.dk', 'imap.x.dk', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 2, 'INBOX', 'inbox');");
    }

    // Inserts message `id` and threads it, as a fetch worker does.
    int64_t add(int64_t id, std::string subject, std::string message_id, std::string in_reply_to = "",
                std::string refs = "", int64_t account = 1) {
        // ?1 fills both id and uid, and ?2 both account and mailbox, so a new account used here
        // needs a mailbox with the same id. The row has to exist before assign_thread runs,
        // because the tests later read the thread and subject key from it.
        auto st = Stmt::prepare(db,
            "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, message_id, in_reply_to, refs) "
            "VALUES (?1, ?2, ?2, ?1, ?3, ?4, ?5, ?6)");
        EXPECT_TRUE(st.ok());
        EXPECT_TRUE(st->bind_all(id, account, subject, message_id, in_reply_to, refs).ok());
        EXPECT_TRUE(st->run().ok());
        auto t = assign_thread(db, account, id, subject, message_id, in_reply_to, refs);
        EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().text);
        return t.ok() ? *t : -1;
    }

    int64_t thread_of(int64_t id) {
        return query_int(db, "SELECT thread_id FROM messages WHERE id = " + std::to_string(id));
    }
    // Gives -1 when the account has no link for the id, which no real thread here uses. The id is
    // passed bare, without angle brackets, as links are stored in normalised form.
    int64_t link_of(const std::string& msgid, int64_t account = 1) {
        auto st = Stmt::prepare(db, "SELECT thread_id FROM thread_links WHERE account_id = ?1 AND msgid = ?2");
        EXPECT_TRUE(st->bind_all(account, msgid).ok());
        auto row = st->step();
        if (!row.ok() || !*row) return -1;
        return *st->get_i64(0);
    }

    // Members are destroyed in reverse order, so db must stay below dir for the handle to go
    // before the directory that holds its file.
    ScratchDir dir;
    Db db;
};

TEST(MessageIdNormalisation, TrimsBracketsAndUnicodeSpace) {
    EXPECT_EQ(normalize_message_id("<m1.x>"), "m1.x");
    EXPECT_EQ(normalize_message_id("m1.x"), "m1.x");
    EXPECT_EQ(normalize_message_id("  <<m1.x>> "), "m1.x");
    EXPECT_EQ(normalize_message_id("\u00a0< m1.x >\u3000"), "m1.x");
    EXPECT_EQ(normalize_message_id("M1.X"), "M1.X");  // case matters
    EXPECT_EQ(normalize_message_id(" <> "), "");
    EXPECT_EQ(normalize_message_id(""), "");
}

TEST(ReferenceIds, OwnIdThenInReplyToThenLast64References) {
    std::string refs;
    for (int i = 0; i < 100; ++i) refs += "<r" + std::to_string(i) + ">\t ";
    // The references hold 101 words, r0 to r99 and then p1, so the last 64 start at r37. The
    // second <own> and the closing p1 add nothing, as each id is kept once at its first place.
    auto ids = thread_reference_ids("<own>", "<p1> <own>\u2003<p2>", refs + "<p1>");
    ASSERT_EQ(ids.size(), 3u + 63u);  // own, p1, p2, then r37..r99 (p1 is the 64th word and a repeat)
    EXPECT_EQ(ids[0], "own");
    EXPECT_EQ(ids[1], "p1");
    EXPECT_EQ(ids[2], "p2");
    EXPECT_EQ(ids[3], "r37");
    EXPECT_EQ(ids.back(), "r99");
}

TEST(SubjectKeys, ReplyPrefixesAreRemoved) {
    struct Case {
        const char* subject;
        const char* key;
        bool reply;
    };
    // A counter in square or round brackets may follow the prefix, and the colon is required, so
    // "Vedr. regning" stays whole. Keys are lower case beyond ASCII too, with runs of space made
    // one.
    const Case cases[] = {
        {"Re: Re: Fwd: Møde  i morgen", "møde i morgen", true},
        {"SV[2]: Tilbud", "tilbud", true},
        {"Re (3): Tilbud", "tilbud", true},
        {"VEDR: Regning", "regning", true},
        {"Aw: Hallo", "aw: hallo", false},
        {"[EXT] Re: Hallo", "[ext] re: hallo", false},
        {"Vedr. regning", "vedr. regning", false},
        {"Re:", "", true},
        {"", "", false},
        {"  MØDE\u00a0 ÆBLER ", "møde æbler", false},
        {"10:30 møde", "10:30 møde", false},
    };
    for (const auto& c : cases) {
        auto k = subject_key(c.subject);
        EXPECT_EQ(k.key, c.key) << c.subject;
        EXPECT_EQ(k.is_reply, c.reply) << c.subject;
    }
}

TEST_F(Threading, MessageWithoutAnythingOpensItsOwnThread) {
    EXPECT_EQ(add(7, "", ""), 7);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_links"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE id = 7 AND subject_key = '' AND subject_is_reply = 0"), 1);
}

TEST_F(Threading, ReplyBeforeOriginalAndTwoRepliesToAMissingParent) {
    // Two replies to a parent that was never fetched gather on the first reply's thread.
    EXPECT_EQ(add(10, "Re: Plan", "<r1@x>", "<parent@x>", "<parent@x>"), 10);
    // There is no In-Reply-To here, so only the references can lead to the link for parent@x that
    // message 10 left behind.
    EXPECT_EQ(add(11, "Re: Plan", "<r2@x>", "", "<parent@x>"), 10);
    EXPECT_EQ(link_of("parent@x"), 10);
    // The original arrives last and finds its own id already linked.
    EXPECT_EQ(add(12, "Plan", "<parent@x>"), 10);
    EXPECT_EQ(thread_of(12), 10);
    // The same ids in another account are another conversation.
    EXPECT_EQ(add(13, "Plan", "<parent@x>", "", "", 2), 13);
}

TEST_F(Threading, ReferencesNamingTwoThreadsMergeIntoTheSmaller) {
    EXPECT_EQ(add(20, "A", "<a@x>"), 20);
    EXPECT_EQ(add(21, "Re: A", "<a2@x>", "<a@x>"), 20);
    EXPECT_EQ(add(30, "B", "<b@x>"), 30);
    EXPECT_EQ(add(31, "Re: B", "<b2@x>", "<b@x>"), 30);
    // b2@x leads to thread 30 and a@x to thread 20, so this one message joins both and the lower
    // id wins.
    EXPECT_EQ(add(40, "Re: A og B", "<ab@x>", "<b2@x>", "<a@x> <b@x>"), 20);
    // Messages 30 and 31 were first given thread 30, so this shows that a merge rewrites stored
    // rows as well as links.
    for (int64_t id : {20, 21, 30, 31, 40}) EXPECT_EQ(thread_of(id), 20) << id;
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_links WHERE thread_id != 20"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_links"), 5);
}

TEST_F(Threading, LongReferenceChainLinksOnlyTheLast64) {
    std::string refs;
    for (int i = 0; i < 100; ++i) refs += "<c" + std::to_string(i) + "@x> ";
    // An early mail of the chain that is outside the window keeps its own thread.
    EXPECT_EQ(add(50, "Start", "<c0@x>"), 50);
    // Of c0 to c99 the last 64 are c36 to c99. With its own c100 that makes 65 links, and c0 is
    // not among them, so thread 50 is not joined.
    EXPECT_EQ(add(51, "Re: Start", "<c100@x>", "", refs), 51);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM thread_links WHERE thread_id = 51"), 65);
    EXPECT_EQ(link_of("c35@x"), -1);
    EXPECT_EQ(link_of("c36@x"), 51);
    EXPECT_EQ(link_of("c0@x"), 50);
}

TEST_F(Threading, SubjectJoinsOnlyThroughAReply) {
    EXPECT_EQ(add(60, "Tilbud", ""), 60);
    EXPECT_EQ(add(61, "tilbud", ""), 61);  // not a reply: does not join
    // Both 60 and 61 carry the key "tilbud", so the reply pulls them together under 60.
    EXPECT_EQ(add(62, "SV: Tilbud", ""), 60);  // a reply joins and merges both
    EXPECT_EQ(thread_of(61), 60);
    EXPECT_EQ(add(63, "Tilbud", ""), 60);  // now the thread holds a reply with that key
    // Mail with references is never matched by subject, and gets no key.
    EXPECT_EQ(add(64, "Re: Tilbud", "<t@x>", " ", "<other@x>"), 64);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE id = 64 AND subject_key = '' AND subject_is_reply = 0"), 1);
    // A reply mark with an empty key makes no subject lookup.
    EXPECT_EQ(add(65, "Re:", ""), 65);
}

TEST_F(Threading, UnthreadedMailIsNotMatchedBySubject) {
    lunaro::testing::exec_or_fail(db,
        "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, subject_key, subject_is_reply) "
        "VALUES (70, 1, 1, 70, 'Re: Hej', 'hej', 1)");
    // Message 70 is a reply with the matching key "hej", but it was inserted without going through
    // assign_thread and so offers no thread to join.
    EXPECT_EQ(add(71, "Hej", ""), 71);
}

}  // namespace
