// The two-stage fetch and the storing of a chunk, against a private Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "core/error_model.h"
#include "platform/imap_session.h"
#include "support/imap_servers.h"
#include "support/mail_corpus.h"
#include "support/scratch_dir.h"
#include "support/sync_testbed.h"
#include "sync/fetch_workers.h"
#include "sync/mailbox_local.h"
#include "sync/parse/message_text.h"

namespace lunaro {
namespace {

using testing::MessageShape;
using testing::MessageSpec;
using testsrv::Dovecot;
using testing::query_int;
using testing::query_text;

// Fetches messages over IMAP in chunks and stores them in a database, checking both halves and the
// path between them. Most tests deliver made-up messages to a real Dovecot, open a session with
// INBOX selected and pass UIDs to fetch_uid_chunk; the store tests then hand the result to
// store_fetched_chunk, which reports through a FetchSink. Answer sequences that a real server
// gives only by chance come from scripted FakeImap servers. The Dovecot is shared by the whole
// process, so each test that uses it has a mail user of its own.
const std::string kPassword = "hemmelig";
// Each number from 0 to 6 belongs to one test. Sharing one would mix the deliveries of two tests
// and shift the UIDs they expect.
std::string user(int n) { return "fetch" + std::to_string(n) + "@example.test"; }

Dovecot& dovecot() {
    // Started on the first call and kept for all later ones, so mail delivered in one test is
    // still there in the next.
    static Dovecot d([] {
        std::vector<testsrv::MailUser> users;
        // Covers user(0) to user(6); a test that takes user(7) needs a higher bound here.
        for (int i = 0; i < 7; ++i) users.push_back({user(i), kPassword});
        return users;
    }());
    return d;
}

AccountInfo account_for(uint16_t port) {
    AccountInfo a;
    a.host = "127.0.0.1";
    a.port = port;
    return a;
}

// Null when the login fails, so callers assert on the session before using it. The checks are
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value. A failed
// SELECT is only recorded, and the session is still returned.
ImapSession selected_session(const std::string& email) {
    auto s = open_imap_session(account_for(dovecot().tls_port()), PasswordCredential{email, kPassword});
    EXPECT_TRUE(s.ok());
    if (!s.ok()) return nullptr;
    EXPECT_TRUE((*s)->select("INBOX").ok());
    return std::move(*s);
}

// The order is part of the first test: shape i gets the numbers i + 1 and i + 8, and the checks
// find a shape by its offset from base, as base + 4 for the attachment. A new shape goes at the
// end, and the counts of 7 and 14 change with it.
const std::vector<MessageShape> kShapes = {MessageShape::Plain,          MessageShape::HtmlOnly,
                                           MessageShape::Alternative,    MessageShape::WithAttachment,
                                           MessageShape::Forwarded,      MessageShape::TwoPlainOneHtml,
                                           MessageShape::ImageOnly};

TEST(FetchChunk, EveryShapeGetsItsTextHeaderFieldsAndAttachments) {
    const std::string email = user(0);
    // Two of each shape: UIDs 1..7 and 8..14.
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < kShapes.size(); ++i) {
            MessageSpec s;
            s.shape = kShapes[i];
            s.number = static_cast<int>(round * kShapes.size() + i + 1);
            // Number 9 is round 1, index 1 (7 + 1 + 1), the second HtmlOnly message. It answers
            // number 2, whose id is expected below in both in_reply_to and refs.
            if (s.number == 9) s.in_reply_to = testing::corpus_message_id(2);
            dovecot().deliver(email, "INBOX", testing::make_message(s));
        }
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    FetchStats stats;
    std::vector<uint32_t> uids;
    // Asked for in descending order, so nothing may depend on an ascending list.
    for (uint32_t u = 14; u >= 1; --u) uids.push_back(u);
    auto r = fetch_uid_chunk(*session, uids, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 14u);
    // Dovecot numbers delivered files in its own order: messages are known by their subjects.
    std::map<uint32_t, FetchedMessage> by_uid;
    std::set<uint32_t> uids_seen;
    for (auto& m : *r) {
        uids_seen.insert(m.uid);
        ASSERT_EQ(m.subject.rfind("Besked ", 0), 0u) << m.subject;
        // The key is the number in the subject, not the UID, whatever the map is called: "Besked
        // 12" is cut after its 7-character prefix and filed under 12. The prefix is asserted first
        // because std::stoul throws on text without a number.
        by_uid[static_cast<uint32_t>(std::stoul(m.subject.substr(7)))] = m;
    }
    // A set drops duplicates, so 14 entries mean that no UID was returned twice.
    EXPECT_EQ(uids_seen.size(), 14u);

    // Structure and header fields for all 14 messages come from a single command.
    EXPECT_EQ(stats.fetches_structural, 1u);
    // One text fetch per group of like-shaped messages, not per message; the image needs none.
    EXPECT_GE(stats.fetches_body, 3u);
    // Six of the seven shapes have text to fetch, so six is one fetch per shape. Fetching per
    // message would take 12.
    EXPECT_LE(stats.fetches_body, 6u);
    EXPECT_GT(stats.bytes_header, 14u * 100);
    EXPECT_GT(stats.bytes_body, 0u);

    // base is 0 and then 7, so both messages of every shape go through the same checks.
    for (int round = 0; round < 2; ++round) {
        const uint32_t base = static_cast<uint32_t>(round * kShapes.size());
        const std::string n1 = std::to_string(base + 1), n2 = std::to_string(base + 2), n3 = std::to_string(base + 3);
        const FetchedMessage& plain = by_uid[base + 1];
        EXPECT_EQ(plain.subject, "Besked " + n1);
        // The sender repeats every seven numbers: 1 and 8 both come from sender1.
        EXPECT_EQ(plain.sender_addr, "sender" + std::to_string((base + 1) % 7) + "@example.test");
        EXPECT_EQ(plain.message_id, testing::corpus_message_id(static_cast<int>(base + 1)));
        EXPECT_TRUE(plain.date.has_value());
        EXPECT_EQ(plain.to_addrs, "alice@example.test");
        EXPECT_NE(plain.body.find("Tekst nummer " + n1), std::string::npos) << plain.body;
        // Even the Plain shape must come out with an HTML body.
        EXPECT_FALSE(plain.body_html.empty());
        EXPECT_FALSE(plain.has_attachments);
        EXPECT_FALSE(plain.seen);
        EXPECT_GT(plain.size, 0u);

        const FetchedMessage& html = by_uid[base + 2];
        EXPECT_NE(html.body_html.find("<p>HTML nummer " + n2 + "</p>"), std::string::npos);
        EXPECT_NE(html.body.find("HTML nummer " + n2), std::string::npos);
        // The text is derived from the HTML part, and no tag may survive in it.
        EXPECT_EQ(html.body.find('<'), std::string::npos);

        const FetchedMessage& alt = by_uid[base + 3];
        EXPECT_NE(alt.body.find("Tekst nummer " + n3), std::string::npos);
        // Where a message has both forms, the plain part alone gives the text; the HTML is not
        // added to it.
        EXPECT_EQ(alt.body.find("HTML nummer"), std::string::npos);
        EXPECT_NE(alt.body_html.find("<p>HTML nummer " + n3 + "</p>"), std::string::npos);

        const FetchedMessage& att = by_uid[base + 4];
        EXPECT_TRUE(att.has_attachments);
        ASSERT_EQ(att.attachments.size(), 1u);
        EXPECT_EQ(att.attachments[0].filename, "faktura-" + std::to_string(base + 4) + ".pdf");
        EXPECT_EQ(att.attachments[0].mime, "application/pdf");
        // IMAP numbers the parts of a multipart from 1, so this is the part after the text.
        EXPECT_EQ(path_text(att.attachments[0].path), "2");

        const FetchedMessage& two = by_uid[base + 6];
        const std::string n6 = std::to_string(base + 6);
        // The two plain parts are joined in order with a line break between them. The HTML part
        // that stands in the middle goes to body_html only.
        EXPECT_EQ(two.body.rfind("Foerste " + n6, 0), 0u) << two.body;
        const size_t third = two.body.find("Tredje " + n6);
        ASSERT_NE(third, std::string::npos) << two.body;
        EXPECT_EQ(two.body[third - 1], '\n');
        EXPECT_NE(two.body_html.find("Midten " + n6), std::string::npos);
        EXPECT_EQ(two.body.find("Midten"), std::string::npos);

        const FetchedMessage& image = by_uid[base + 7];
        EXPECT_TRUE(image.body.empty());
        EXPECT_TRUE(image.body_html.empty());
    }
    EXPECT_EQ(by_uid[9].in_reply_to, testing::corpus_message_id(2));
    EXPECT_EQ(by_uid[9].refs, testing::corpus_message_id(2));
    // Nothing was marked read by fetching.
    EXPECT_EQ(dovecot().doveadm({"-f", "flow", "search", "-u", email, "mailbox", "INBOX", "SEEN"}), "");
}

TEST(FetchChunk, LargeTextIsCountedInFullAndDecodedUpToTheCap) {
    const std::string email = user(1);
    MessageSpec s;
    s.number = 1;
    s.body_bytes = 5 * 1024 * 1024;
    dovecot().deliver(email, "INBOX", testing::make_message(s));
    // The spec is reused, so the second message keeps the 5 MiB body and differs in number and
    // shape only.
    s.number = 2;
    s.shape = MessageShape::Alternative;
    dovecot().deliver(email, "INBOX", testing::make_message(s));
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    FetchStats stats;
    auto r = fetch_uid_chunk(*session, {1, 2}, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 2u);
    // Counts what the server sent for both messages, at least 2 x 5 MiB, and not what was kept
    // after the cap.
    EXPECT_GT(stats.bytes_body, 10u * 1024 * 1024);
    for (const auto& m : *r) {
        // The extra 1024 bytes leave room for a little text beyond the cap. The lower bound below
        // shows that a long text is cut and not dropped.
        EXPECT_LE(m.body.size(), MAX_TEXT_PART_BYTES + 1024) << m.uid;
        EXPECT_GT(m.body.size(), MAX_TEXT_PART_BYTES / 2) << m.uid;
        EXPECT_GT(m.size, 5u * 1024 * 1024);
    }
}

TEST(FetchChunk, UidsNoLongerThereGiveNothingAndAnEmptyListSendsNothing) {
    const std::string email = user(2);
    dovecot().deliver(email, "INBOX", testing::make_message({}));
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    FetchStats stats;
    auto gone = fetch_uid_chunk(*session, {500, 501}, stats);
    ASSERT_TRUE(gone.ok()) << error_chain_text(gone.error());
    EXPECT_TRUE(gone->empty());
    // The structural fetch has to be sent to learn that the UIDs are gone; with no message found,
    // no text fetch follows.
    EXPECT_EQ(stats.fetches_structural, 1u);
    EXPECT_EQ(stats.fetches_body, 0u);
    FetchStats none;
    auto empty = fetch_uid_chunk(*session, {}, none);
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());
    // Equal to fresh counters: not even the structural fetch was counted.
    EXPECT_EQ(none, FetchStats{});
}

// A pushed FETCH (a flag change) for a UID of the chunk, or for another UID, is no message.
TEST(FetchChunk, PushedFlagAnswersAreNoMessages) {
    testsrv::FakeImap fake("unsolicited");
    auto s = open_imap_session(account_for(fake.port()), PasswordCredential{"x@example.test", "pw"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->select("INBOX").ok());
    FetchStats stats;
    auto r = fetch_uid_chunk(**s, {5}, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    // The pushed answers are neither an error nor a message, so the result is ok and empty.
    EXPECT_TRUE(r->empty());
}

// Answers for one UID are merged: flag answers before, between and after the text add nothing
// and take nothing away, and sections split over two answers all count.
TEST(FetchChunk, PushedFlagsNeverWipeTextAndSplitSectionsComeOutWhole) {
    testsrv::FakeImap fake("unsolicited-first");
    auto s = open_imap_session(account_for(fake.port()), PasswordCredential{"x@example.test", "pw"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->select("INBOX").ok());
    FetchStats stats;
    auto r = fetch_uid_chunk(**s, {5}, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].body, "first\nattachment!");
    EXPECT_NE((*r)[0].body_html.find("<p>right</p>"), std::string::npos) << (*r)[0].body_html;
    // "first" is 5 bytes, "<p>right</p>" 12 and "attachment!" 11. The line break that joins the
    // two texts is not from the server and is not counted.
    EXPECT_EQ(stats.bytes_body, 5u + 12u + 11u);
}

// A message expunged during the fetch (reported by sequence number) or answered with nothing but
// \Deleted is no message: never an empty row.
TEST(FetchChunk, MessagesLeavingDuringTheFetchAreNotReturned) {
    testsrv::FakeImap fake("gone-mid-fetch");
    auto s = open_imap_session(account_for(fake.port()), PasswordCredential{"x@example.test", "pw"});
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE((*s)->select("INBOX").ok());
    FetchStats stats;
    // Of the three only 5 survives. The other two must go without failing the chunk.
    auto r = fetch_uid_chunk(**s, {5, 6, 7}, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].uid, 5u);
    EXPECT_EQ((*r)[0].subject, "mail5");
    EXPECT_EQ((*r)[0].body, "hello!");
    // Which of the chunk the folder still holds was asked once, for the UIDs not known gone.
    int searches = 0;
    for (const auto& line : fake.received())
        if (line.find("UID SEARCH") != std::string::npos) {
            ++searches;
            // UID 7 is already known to be gone and is left out of the question; 5 and 6 remain
            // and are written as a range.
            EXPECT_NE(line.find("UID 5:6"), std::string::npos) << line;
        }
    EXPECT_EQ(searches, 1);
}

// Between the worker's SELECT and its fetch another client expunges a message: it is not stored.
TEST(FetchChunk, ExpungedByAnotherClientAfterTheSelectIsNotStored) {
    const std::string email = user(6);
    for (int i = 1; i <= 3; ++i) {
        MessageSpec spec;
        spec.number = i;
        spec.shape = i == 2 ? MessageShape::Alternative : MessageShape::Plain;
        dovecot().deliver(email, "INBOX", testing::make_message(spec));
    }
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    // Must come after the session has selected INBOX. Done earlier, the SELECT would already show
    // two messages and the case would not arise.
    dovecot().doveadm({"expunge", "-u", email, "mailbox", "INBOX", "uid", "2"});
    FetchStats stats;
    auto r = fetch_uid_chunk(*session, {3, 2, 1}, stats);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    std::vector<uint32_t> uids;
    for (const auto& m : *r) {
        uids.push_back(m.uid);
        // An expunged message must not show up as a row without text either.
        EXPECT_FALSE(m.body.empty()) << m.uid;
    }
    // Sorted because the order of the answers is not what is tested here.
    std::sort(uids.begin(), uids.end());
    EXPECT_EQ(uids, (std::vector<uint32_t>{1, 3}));
}

TEST(StoreChunk, StoresOnceWithAttachmentsAndThreadsAndSkipsKnownUids) {
    const std::string email = user(3);
    for (int i = 1; i <= 4; ++i) {
        MessageSpec s;
        s.number = i;
        s.shape = i == 2 ? MessageShape::WithAttachment : MessageShape::Plain;
        // The reply to message 1 is what puts 1 and 3 in one thread below, while 2 stays in
        // another.
        if (i == 3) s.in_reply_to = testing::corpus_message_id(1);
        // A payment word together with a date, which makes this the one message stored as an
        // obligation. Its subject replaces "Besked 4".
        if (i == 4) s.subject = "Faktura: betal senest 1. januar";
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
    testing::SyncTestbed bed(email, kPassword, dovecot().tls_port());
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    FetchStats stats;
    auto r = fetch_uid_chunk(*session, {4, 3, 2, 1}, stats);
    ASSERT_TRUE(r.ok());
    // Filled by position, so a change in the order of FetchSink's fields must be followed here.
    // The same sink serves both store calls below, and its counters and lists carry over.
    FetchSink sink{&bed.fixture().state(), bed.account(), bed.mailbox().id, 0, {}, {}, 0};
    sink.announce = true;  // a folder synchronised before, every UID above its last one
    ASSERT_TRUE(store_fetched_chunk(bed.db(), sink, *r).ok());
    EXPECT_EQ(sink.stored, 4u);
    // In the order of the server's answers, each with its own row.
    std::vector<std::string> answered;
    for (const auto& m : *r) answered.push_back(m.subject);
    EXPECT_EQ(sink.new_subjects, answered);
    ASSERT_EQ(sink.new_messages.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(sink.new_messages[i].subject, answered[i]);
        // Each announced id must be that of the row stored for the same UID, not merely some new
        // row.
        EXPECT_EQ(sink.new_messages[i].id, bed.message_row_id((*r)[i].uid));
    }
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(query_text(bed.db(), "SELECT path || ' ' || filename || ' ' || mime FROM attachments"),
              "2 faktura-2.pdf application/pdf");
    // Threads are assigned as part of storing, so no row is left at 0 afterwards.
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM messages WHERE thread_id = 0"), 0);
    EXPECT_EQ(query_int(bed.db(), "SELECT thread_id FROM messages WHERE subject = 'Besked 3'"),
              query_int(bed.db(), "SELECT thread_id FROM messages WHERE subject = 'Besked 1'"));
    EXPECT_NE(query_int(bed.db(), "SELECT thread_id FROM messages WHERE subject = 'Besked 2'"),
              query_int(bed.db(), "SELECT thread_id FROM messages WHERE subject = 'Besked 1'"));
    EXPECT_EQ(query_int(bed.db(), "SELECT has_attachments FROM messages WHERE subject = 'Besked 2'"), 1);
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM messages WHERE html_fetched = 1"), 4);
    EXPECT_EQ(query_int(bed.db(), "SELECT obligation FROM messages WHERE subject LIKE 'Faktura%'"), 1);
    EXPECT_EQ(query_int(bed.db(), "SELECT obligation FROM messages WHERE subject = 'Besked 1'"), 0);

    // The same chunk again: nothing inserted, no second attachment row, no new subjects.
    ASSERT_TRUE(store_fetched_chunk(bed.db(), sink, *r).ok());
    // The sink still holds the 4 of the first call; 8 would mean that known UIDs were counted
    // again.
    EXPECT_EQ(sink.stored, 4u);
    EXPECT_EQ(sink.new_subjects.size(), 4u);
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM attachments"), 1);
    EXPECT_EQ(bed.count(), 4);
}

// The user's own copies expected in the folder are not new mail: matched by the UID the server
// named, else by Message-ID, else by sender, date, size and subject; one that differs in any of
// them is new.
TEST(StoreChunk, ExpectedCopiesAreMatchedByUidMessageIdOrFingerprint) {
    const std::string email = user(5);
    for (int i = 1; i <= 5; ++i) {
        MessageSpec s;
        s.number = i;
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
    testing::SyncTestbed bed(email, kPassword, dovecot().tls_port());
    ImapSession session = selected_session(email);
    ASSERT_TRUE(session);
    FetchStats stats;
    auto r = fetch_uid_chunk(*session, {1, 2, 3, 4, 5}, stats);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 5u);
    std::map<uint32_t, const FetchedMessage*> by_uid;
    // The map points into the fetched vector, so r must stay alive and unchanged while by_uid or
    // the fingerprint lambda is used.
    for (const auto& m : *r) by_uid[m.uid] = &m;
    // Builds the fingerprint from the fetched fields themselves, so it matches exactly unless
    // size_delta moves the size, as for message 4.
    auto fingerprint = [&](uint32_t uid, int64_t size_delta = 0) {
        const FetchedMessage& m = *by_uid.at(uid);
        return arrival_fingerprint(m.sender_addr, m.date, int64_t{m.size} + size_delta, m.subject);
    };
    const int64_t box = bed.mailbox().id;
    ASSERT_TRUE(expect_arrival(bed.db(), box, 1u, "", "").ok());                          // COPYUID
    ASSERT_TRUE(expect_arrival(bed.db(), box, std::nullopt, by_uid.at(2)->message_id, "").ok());
    ASSERT_TRUE(expect_arrival(bed.db(), box, std::nullopt, "", fingerprint(3)).ok());  // no Message-ID
    ASSERT_TRUE(expect_arrival(bed.db(), box, std::nullopt, "", fingerprint(4, 1)).ok());  // another size
    // The fingerprint fits message 5, but the UID named is 99. A UID that is given outranks the
    // fingerprint, so message 5 counts as new.
    ASSERT_TRUE(expect_arrival(bed.db(), box, 99u, "", fingerprint(5)).ok());  // the UID decides
    FetchSink sink{&bed.fixture().state(), bed.account(), box, 0, {}, {}, 0};
    ASSERT_TRUE(store_fetched_chunk(bed.db(), sink, *r).ok());
    // Expected copies are stored like all others; they are only kept out of the new subjects.
    EXPECT_EQ(sink.stored, 5u);
    EXPECT_EQ(sink.new_subjects, (std::vector<std::string>{by_uid.at(4)->subject, by_uid.at(5)->subject}));
    // Five were expected and three matched; a match uses up its row, which leaves those for
    // messages 4 and 5.
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM expected_arrivals"), 2);  // the two that matched nothing
}

// The page, the look-ahead and on-demand fetches hold message ids across round trips: an id,
// once given, is never given to another message, though the newest rows are removed (an expunge
// elsewhere, a message gone) and the store is closed and opened again.
TEST(StoreChunk, IdsAreNeverGivenAgain) {
    // Declared before the databases, so it is destroyed after they are closed.
    testing::ScratchDir dir;
    const auto file = dir.path() / "lunaro.db";
    // Builds the messages in memory, without a server. A failed ASSERT in here leaves only the
    // lambda, and the test goes on to its next check.
    auto store = [&](Db& db, std::vector<uint32_t> uids) {
        std::vector<FetchedMessage> chunk;
        for (uint32_t uid : uids) {
            FetchedMessage m;
            m.uid = uid;
            m.subject = "Besked " + std::to_string(uid);
            m.message_id = "<id-" + std::to_string(uid) + "@example.test>";
            chunk.push_back(std::move(m));
        }
        FetchSink sink;
        // Account 1 and mailbox 1 are the rows inserted by hand below.
        sink.account.id = 1;
        sink.mailbox_id = 1;
        sink.announce = false;
        ASSERT_TRUE(store_fetched_chunk(db, sink, chunk).ok());
    };
    auto id_of = [](Db& db, uint32_t uid) { return query_int(db, "SELECT id FROM messages WHERE uid = " + std::to_string(uid)); };
    {
        Db db = testing::open_fresh_database(file);
        testing::exec_or_fail(db, "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', 'h', 993)");
        testing::exec_or_fail(db, "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox')");
        store(db, {1, 2, 3});
        EXPECT_EQ(id_of(db, 3), 3);
        // Removes the newest row. Numbering by the highest id still present would now give 3 a
        // second time; UID 4 must get 4.
        testing::exec_or_fail(db, "DELETE FROM messages WHERE uid = 3");
        store(db, {4});
        EXPECT_EQ(id_of(db, 4), 4);
        // Leaves only id 1, so a count taken from the rows after reopening would go on at 2
        // instead of 5.
        testing::exec_or_fail(db, "DELETE FROM messages WHERE uid >= 2");
    }
    // Opened again, as at a restart: the mark was kept in the file.
    Db db = testing::open_fresh_database(file);
    store(db, {5, 6});
    EXPECT_EQ(id_of(db, 5), 5);
    EXPECT_EQ(id_of(db, 6), 6);
    // With the table empty, a count taken from the rows would start again at 1; the next id must
    // still be 7.
    testing::exec_or_fail(db, "DELETE FROM messages");
    store(db, {7});
    EXPECT_EQ(id_of(db, 7), 7);
}

TEST(FetchWorkers, ProgressOffAndAMissingFolder) {
    const std::string email = user(4);
    for (int i = 1; i <= 3; ++i) {
        MessageSpec s;
        s.number = i;
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
    // The last argument turns progress off: three messages are fetched and stored, yet no progress
    // is recorded.
    testing::SyncTestbed quiet(email, kPassword, dovecot().tls_port(), "INBOX", false);
    auto r = quiet.run(4);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    EXPECT_EQ(r->fetched, 3u);
    EXPECT_EQ(quiet.count(), 3);
    EXPECT_TRUE(quiet.progress().empty());

    // This folder does not exist on the server. The run must end in an error that names it, and
    // the text is compared in full, so a new wording has to be changed here too.
    testing::SyncTestbed missing(email, kPassword, dovecot().tls_port(), "Findes ikke");
    auto m = missing.run(1);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text, "kunne ikke vælge postkassen Findes ikke");
}

}  // namespace
}  // namespace lunaro
