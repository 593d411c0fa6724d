// Folder roles from LIST answers, the role dedupe, and the stored folder list.
#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "sync/folders.h"

namespace lunaro {
namespace {

using testing::query_int;
using testing::query_text;

// The delimiter is "/" whatever the name, also for names that the table separates with a dot or a
// backslash. A role found for "INBOX.Sent" or "Mail\Papirkurv" therefore shows that the last part
// of a name is cut at any of the three characters, not at the delimiter the server reported.
ServerFolder classify(const std::string& name, std::vector<std::string> attrs = {}) {
    return classify_folder(ListedName{name, std::string("/"), std::move(attrs)});
}

// An attribute settles the role and makes it certain; without one, the last part of the name is
// compared with known folder names and the role is a guess. The inbox is the exception: it is
// recognised by its whole name in any letter case, and that counts as certain.
TEST(FolderRoles, ByAttributeNameAndLeaf) {
    struct Case {
        std::string name;
        std::vector<std::string> attrs;
        std::string role;
        bool certain;
        bool selectable;
    };
    // "Archive/INBOX" is no inbox, since the whole name must match. With \Drafts and \Sent
    // together the role is sent, although \Drafts comes first. A trailing separator, as in
    // "Sent/", leaves an empty last part and so no role. "UØNSKET POST" finds nothing where
    // "Uønsket post" is junk, because Ø is not folded to ø. Attributes match in any letter case,
    // so \sent and \NoSelect count; a folder that cannot be selected still keeps the role its name
    // gives.
    const std::vector<Case> cases = {
        {"INBOX.Sent", {}, "sent", false, true},
        {"Archive/INBOX", {}, "other", false, true},
        {"iNbOx", {}, "inbox", true, true},
        {"Whatever", {"\\HasNoChildren", "\\sent"}, "sent", true, true},
        {"Both", {"\\Drafts", "\\Sent"}, "sent", true, true},
        {"[Gmail]/All Mail", {"\\All"}, "all", true, true},
        {"Work/Kladder", {}, "drafts", false, true},
        {"Mail\\Papirkurv", {}, "trash", false, true},
        {"Sent/", {}, "other", false, true},
        {"Sent.", {}, "other", false, true},
        {"Sent\\", {}, "other", false, true},
        {"UØNSKET POST", {}, "other", false, true},
        {"Uønsket post", {}, "junk", false, true},
        {"&AMk-l&AOk-ments", {}, "other", false, true},
        {"[Gmail]", {"\\Noselect", "\\HasChildren"}, "other", false, false},
        {"Trash", {"\\NoSelect"}, "trash", false, false},
        {"Deleted Items", {}, "trash", false, true},
        {"Arkiv", {}, "archive", false, true},
    };
    for (const auto& c : cases) {
        ServerFolder f = classify(c.name, c.attrs);
        EXPECT_EQ(f.role, c.role) << c.name;
        EXPECT_EQ(f.role_certain, c.certain) << c.name;
        EXPECT_EQ(f.selectable, c.selectable) << c.name;
        // The name must come back exactly as listed, because the stored rows are keyed on it.
        EXPECT_EQ(f.name, c.name);
    }
    // A server may report no delimiter at all; that has to stay absent rather than turn into an
    // empty string or a default.
    EXPECT_FALSE(classify_folder(ListedName{"X", std::nullopt, {}}).delimiter.has_value());
}

// Outside the inbox a role may belong to one folder per account. A role from an attribute beats
// one guessed from a name, then the shorter name wins, then the earlier place in the list; the
// losers become "other" but stay in the list.
TEST(FolderRoles, DedupeKeepsCertainThenShorterThenFirst) {
    struct Case {
        std::vector<ServerFolder> folders;
        std::vector<std::string> roles_after;
    };
    // "Sent Items" wins over the shorter "Sent" in the first case because its attribute makes it
    // certain. Without the attribute "Sent" wins from second place. "Spam" and "Junk" have four
    // letters each, so the first listed wins. Of the three drafts folders, with 8, 7 and 6
    // characters, the last one is kept. Two spellings of the inbox both keep their role.
    const std::vector<Case> cases = {
        {{classify("Sent"), classify("Sent Items", {"\\Sent"})}, {"other", "sent"}},
        {{classify("Sent Items"), classify("Sent")}, {"other", "sent"}},
        {{classify("Spam"), classify("Junk")}, {"junk", "other"}},
        {{classify("INBOX"), classify("inbox")}, {"inbox", "inbox"}},
        {{classify("A/Drafts"), classify("Kladder"), classify("Udkast")}, {"other", "other", "drafts"}},
    };
    // Taken by value because dedupe_roles rewrites the roles in the vector it is given, and the
    // table is const.
    for (auto c : cases) {
        dedupe_roles(c.folders);
        for (size_t i = 0; i < c.folders.size(); ++i) EXPECT_EQ(c.folders[i].role, c.roles_after[i]) << c.folders[i].name;
    }
}

// Gives each test a new database with one account. The row in accounts and account_ describe the
// same account and must agree on id, address and mailbox: save_folder_list gets account_, while
// the checks read the database with account_id = 1.
class FolderStore : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = testing::open_fresh_database(dir_.path() / "lunaro.db");
        testing::exec_or_fail(db_, "INSERT INTO accounts (id, email, host, port, mailbox) VALUES (1, 'a@x.dk', 'h', 993, 'INBOX')");
        account_.id = 1;
        account_.email = "a@x.dk";
        account_.mailbox = "INBOX";
    }
    // The condition is pasted into the SQL as it stands, so a test can combine columns freely, and
    // "1" counts every row of the account, absent folders included.
    int64_t count(const std::string& where) {
        return query_int(db_, "SELECT COUNT(*) FROM mailboxes WHERE account_id = 1 AND " + where);
    }
    // Declared before db_ and so destroyed after it: the database handle is closed while its
    // directory object still exists.
    testing::ScratchDir dir_;
    Db db_;
    AccountInfo account_;
};

TEST_F(FolderStore, FoldersAreNeverDeletedAndReappear) {
    std::vector<ServerFolder> first = {classify("INBOX"), classify("Sent", {"\\Sent"}), classify("Old")};
    ASSERT_TRUE(save_folder_list(db_, account_, first).ok());
    // Non-zero values, so that a row which was deleted and inserted again, or had its state reset,
    // can be told from one left alone.
    testing::exec_or_fail(db_, "UPDATE mailboxes SET last_uid = 42, uidvalidity = 7 WHERE name = 'Old'");
    testing::exec_or_fail(db_,
                          "INSERT INTO messages (account_id, mailbox_id, uid, subject) SELECT 1, id, 1, 's' FROM mailboxes WHERE name = 'Old'");

    // Gone from the list once: the row is absent but keeps its mail and UID state, and the folder
    // new in the same list (the old one renamed) is to be fetched.
    std::vector<ServerFolder> second = {classify("INBOX"), classify("Sent", {"\\Sent"}), classify("Old 2")};
    ASSERT_TRUE(save_folder_list(db_, account_, second).ok());
    EXPECT_EQ(count("name = 'Old' AND present = 0 AND last_uid = 42 AND uidvalidity = 7"), 1);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages"), 1);
    // Exactly one folder is marked for fetching. INBOX and Sent were in both lists and are not
    // marked; the next check names the one that is.
    EXPECT_EQ(count("sync_wanted = 1"), 1);
    EXPECT_EQ(count("name = 'Old 2' AND sync_wanted = 1"), 1);

    // Gone from the next list too, and the server says it does not exist: now its mail leaves the
    // local copy; the row stays with its UIDVALIDITY.
    second = {classify("INBOX"), classify("Sent", {"\\Sent"}), classify("Old 2")};
    // The last argument holds the names the server has said do not exist. Being left out of the
    // list is not enough to remove mail, as the step before showed; this argument is what makes
    // the difference. last_uid then falls back to 0, so that a later fetch begins from the first
    // message.
    ASSERT_TRUE(save_folder_list(db_, account_, second, {"Old"}).ok());
    EXPECT_EQ(count("name = 'Old' AND present = 0 AND last_uid = 0 AND uidvalidity = 7"), 1);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages"), 0);

    // Back again: the same row, fetched anew from the start.
    std::vector<ServerFolder> third = {classify("INBOX"), classify("Old")};
    ASSERT_TRUE(save_folder_list(db_, account_, third).ok());
    EXPECT_EQ(count("name = 'Old' AND present = 1 AND last_uid = 0 AND uidvalidity = 7"), 1);
    // An absent folder keeps its role too, so Sent can return without being classified from
    // nothing.
    EXPECT_EQ(count("name = 'Sent' AND present = 0 AND role = 'sent'"), 1);
    // INBOX, Sent, Old and "Old 2": four names have been listed so far and none of the rows has
    // been removed, though two are absent now.
    EXPECT_EQ(count("1"), 4);

    // New folders with nothing vanished beside them wait until they are opened.
    std::vector<ServerFolder> fourth = {classify("INBOX"), classify("Old"), classify("Helt ny")};
    // Sent and "Old 2" are missing here as well, but they were already absent after the third
    // list. What counts is a folder vanishing in the same save, and none does.
    ASSERT_TRUE(save_folder_list(db_, account_, fourth).ok());
    EXPECT_EQ(count("name = 'Helt ny' AND sync_wanted = 0"), 1);
}

// accounts.sent_mailbox names the folder for sent mail. It is replaced when that folder was known
// and has now vanished from the list, and when the new list offers another folder with the sent
// role. Otherwise the stored name stays.
TEST_F(FolderStore, TheSentFolderFollowsTheServer) {
    struct Case {
        const char* stored;  // nullptr: the account has no Sent folder
        std::vector<ServerFolder> listed;
        const char* after;
    };
    // The first list of each round holds "Sendt post". In the first case it is still there, so the
    // certain "Sent" does not displace it. In the second it is gone and "Sent" takes over. With
    // only "Arkiv" beside the inbox there is no successor, so the name stays. An account without a
    // Sent folder is not given one, and "Aldrig set", which was in neither list, is left as it is.
    const std::vector<Case> cases = {
        {"Sendt post", {classify("INBOX"), classify("Sendt post"), classify("Sent", {"\\Sent"})}, "Sendt post"},
        {"Sendt post", {classify("INBOX"), classify("Sendt post 2025"), classify("Sent", {"\\Sent"})}, "Sent"},
        {"Sendt post", {classify("INBOX"), classify("Sendte")}, "Sendte"},
        {"Sendt post", {classify("INBOX"), classify("Arkiv")}, "Sendt post"},
        {nullptr, {classify("INBOX"), classify("Sent", {"\\Sent"})}, nullptr},
        {"Aldrig set", {classify("INBOX"), classify("Sent", {"\\Sent"})}, "Aldrig set"},
    };
    for (auto c : cases) {
        // Rows outlive the lists they came from, so folders from the case before would otherwise
        // count as known in this one.
        testing::exec_or_fail(db_, "DELETE FROM mailboxes");
        testing::exec_or_fail(db_, std::string("UPDATE accounts SET sent_mailbox = ") +
                                       (c.stored ? "'" + std::string(c.stored) + "'" : std::string("NULL")));
        // Makes "Sendt post" a known folder, so that its absence from the next list is a
        // disappearance.
        std::vector<ServerFolder> first = {classify("INBOX"), classify("Sendt post")};
        ASSERT_TRUE(save_folder_list(db_, account_, first).ok());
        ASSERT_TRUE(save_folder_list(db_, account_, c.listed).ok());
        const std::string after =
            query_text(db_, "SELECT COALESCE(sent_mailbox, '(ingen)') FROM accounts WHERE id = 1");
        // listed[1] serves as the label in a failure, so each case needs at least two listed
        // folders.
        EXPECT_EQ(after, c.after ? c.after : "(ingen)") << (c.stored ? c.stored : "(ingen)") << " -> " << c.listed[1].name;
    }
}

// An OK list that leaves folders out (a server under load, a proxy) must not cost their mail:
// a list without the inbox changes nothing, and a folder's mail goes only once the server says
// it does not exist, however many lists in a row left it out.
TEST_F(FolderStore, MailLeavesOnlyWithConfirmedAbsence) {
    struct Case {
        const char* what;
        std::vector<std::vector<ServerFolder>> lists;  // saved in turn after the first full list
        std::vector<std::string> confirmed_gone;        // given with the last list
        int64_t mail_left;                              // of 3 (one in each of INBOX, Drafts, Work)
        int64_t present;
        int64_t given_up;                               // of the one move queued into Work
    };
    const std::vector<ServerFolder> without_work = {classify("INBOX"), classify("Drafts")};
    // The lists without an inbox leave all three folders present, even when sent twice. "inbox" in
    // small letters does count as the inbox, so that list is accepted, and the two folders
    // confirmed gone lose their mail: 1 of 3 is left. Work missing three times is merely absent,
    // with its mail intact; confirmed gone, it costs one message and the queued move. In the last
    // case the list and the confirmation disagree, and the list wins.
    const std::vector<Case> cases = {
        {"empty", {{}}, {}, 3, 3, 0},
        {"empty twice", {{}, {}}, {}, 3, 3, 0},
        {"inbox left out", {{classify("Drafts")}, {classify("Drafts")}}, {}, 3, 3, 0},
        {"inbox in another case", {{classify("inbox")}}, {"Drafts", "Work"}, 1, 2, 1},
        {"missing once", {without_work}, {}, 3, 2, 0},
        {"missing once, then back", {{classify("INBOX")}, {classify("INBOX"), classify("Drafts"), classify("Work")}}, {}, 3, 3, 0},
        {"missing, then an empty list, then back", {without_work, {}, {classify("INBOX"), classify("Drafts"), classify("Work")}}, {}, 3, 3, 0},
        {"missing twice, still there", {without_work, without_work}, {}, 3, 2, 0},
        {"missing three times, still there", {without_work, without_work, without_work}, {}, 3, 2, 0},
        {"missing twice, then said not to exist", {without_work, without_work}, {"Work"}, 2, 2, 1},
        {"missing once, said not to exist", {without_work}, {"Work"}, 2, 2, 1},
        {"said not to exist but listed", {{classify("INBOX"), classify("Drafts"), classify("Work")}}, {"Work"}, 3, 3, 0},
    };
    for (const auto& c : cases) {
        // The counts below start from nothing in each case, which relies on messages and
        // message_ops going away together with their mailboxes rows.
        testing::exec_or_fail(db_, "DELETE FROM mailboxes; DELETE FROM given_up_ops");
        std::vector<ServerFolder> first = {classify("INBOX"), classify("Drafts", {"\\Drafts"}), classify("Work")};
        ASSERT_TRUE(save_folder_list(db_, account_, first).ok());
        // Each folder gets one message with the folder's name as its subject. The move belongs to
        // the message in INBOX and points at Work, so when Work goes, the message survives and it
        // is the target of the move that is lost.
        testing::exec_or_fail(db_, "INSERT INTO messages (account_id, mailbox_id, uid, subject) SELECT 1, id, 1, name FROM mailboxes;"
                                   "INSERT INTO message_ops (message_id, op, target_mailbox_id) SELECT m.id, 'move', "
                                   "(SELECT id FROM mailboxes WHERE name = 'Work') FROM messages m WHERE m.subject = 'INBOX'");
        for (size_t i = 0; i < c.lists.size(); ++i) {
            // A copy, since save_folder_list takes a list it may change and the cases are const.
            auto list = c.lists[i];
            ASSERT_TRUE(save_folder_list(db_, account_, list, i + 1 == c.lists.size() ? c.confirmed_gone
                                                                                       : std::vector<std::string>{})
                            .ok())
                << c.what;
        }
        EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages"), c.mail_left) << c.what;
        EXPECT_EQ(count("present = 1"), c.present) << c.what;
        EXPECT_EQ(count("name = 'INBOX' AND role = 'inbox' AND present = 1"), 1) << c.what;
        EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM given_up_ops"), c.given_up) << c.what;
        // The move is either still queued or listed as given up, never both and never neither.
        EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM message_ops"), 1 - c.given_up) << c.what;
    }
}

// A folder gone from the server takes with it what had not reached the server: each is listed,
// naming the folder as the folder list shows it.
TEST_F(FolderStore, ChangesDroppedWithAVanishedFolderAreListed) {
    // The stored name is in IMAP's modified UTF-7, where "&-" stands for a plain ampersand and
    // "&APg-" for ø. The text shown to the user must have it decoded, as in the sentence expected
    // below.
    std::vector<ServerFolder> first = {classify("INBOX"), classify("Kunder &- leverand&APg-rer")};
    ASSERT_TRUE(save_folder_list(db_, account_, first).ok());
    // One message for each kind of unsent change: a queued move, a read mark and an unread mark,
    // the last two flagged by seen_dirty. The role "other" picks the customer folder, as the only
    // other folder is the inbox.
    testing::exec_or_fail(db_,
                          "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, seen, seen_dirty) SELECT 1, 1, id, 1, "
                          "'Flyttes', 0, 0 FROM mailboxes WHERE role = 'other';"
                          "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, seen, seen_dirty) SELECT 2, 1, id, 2, "
                          "'Læst', 1, 1 FROM mailboxes WHERE role = 'other';"
                          "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, seen, seen_dirty) SELECT 3, 1, id, 3, "
                          "'Ulæst', 0, 1 FROM mailboxes WHERE role = 'other';"
                          "INSERT INTO message_ops (message_id, op, target_mailbox_id) SELECT 1, 'move', id FROM mailboxes "
                          "WHERE name = 'INBOX';");
    std::vector<ServerFolder> without = {classify("INBOX")};
    ASSERT_TRUE(save_folder_list(db_, account_, without, {"Kunder &- leverand&APg-rer"}).ok());
    const std::string gone = "mappen Kunder & leverandører findes ikke længere på serveren";
    std::vector<std::string> listed;
    auto st = Stmt::prepare(db_, "SELECT subject || ': ' || last_error FROM given_up_ops ORDER BY id");
    ASSERT_TRUE(st.ok());
    while (*st->step()) listed.push_back(*st->get_text(0));
    // The move gets the bare reason; a mark also says which state, read or unread, did not reach
    // the server.
    EXPECT_EQ(listed, (std::vector<std::string>{"Flyttes: " + gone, "Læst: " + gone + ", så markeringen som læst blev ikke udført",
                                                "Ulæst: " + gone + ", så markeringen som ulæst blev ikke udført"}));
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) FROM messages"), 0);
}

TEST_F(FolderStore, InboxRoleBelongsToTheConfiguredName) {
    // Must be set before the save, as the inbox is decided by comparing names with
    // account_.mailbox.
    account_.mailbox = "Indbakke";
    std::vector<ServerFolder> list = {classify("INBOX"), classify("Spam"), classify("Junk")};
    ASSERT_TRUE(save_folder_list(db_, account_, list).ok());
    EXPECT_EQ(query_text(db_, "SELECT role FROM mailboxes WHERE name = 'INBOX'"), "other");
    // "Indbakke" is not in the list, yet it gets a row with the inbox role and can be selected, so
    // the configured inbox exists locally regardless of what was listed.
    EXPECT_EQ(query_text(db_, "SELECT role FROM mailboxes WHERE name = 'Indbakke'"), "inbox");
    EXPECT_EQ(query_int(db_, "SELECT selectable FROM mailboxes WHERE name = 'Indbakke'"), 1);
    EXPECT_EQ(query_text(db_, "SELECT role FROM mailboxes WHERE name = 'Spam'"), "junk");
    EXPECT_EQ(query_text(db_, "SELECT role FROM mailboxes WHERE name = 'Junk'"), "other");
    EXPECT_EQ(list[2].role, "other");  // the dedupe changed the list it was given
}

TEST_F(FolderStore, FailedWriteStoresNothing) {
    std::vector<ServerFolder> first = {classify("INBOX"), classify("A")};
    ASSERT_TRUE(save_folder_list(db_, account_, first).ok());
    // Makes the insert of one folder fail in the middle of a save. "A" is missing from that same
    // list, so if part of the save were kept, "A" could end up absent.
    testing::exec_or_fail(db_,
                          "CREATE TRIGGER refuse BEFORE INSERT ON mailboxes WHEN NEW.name = 'Bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
    std::vector<ServerFolder> second = {classify("INBOX"), classify("Bad")};
    EXPECT_FALSE(save_folder_list(db_, account_, second).ok());
    EXPECT_EQ(count("name = 'A' AND present = 1"), 1);
    // The connection is usable afterwards: no transaction was left open.
    std::vector<ServerFolder> third = {classify("INBOX")};
    EXPECT_TRUE(save_folder_list(db_, account_, third).ok());
}

}  // namespace
}  // namespace lunaro
