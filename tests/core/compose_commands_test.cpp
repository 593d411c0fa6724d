// attachment_report, get_draft, save_draft and set_signature through the dispatcher.
#include "compose/compose_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "base/unicode.h"
#include "platform/digest.h"

#include "support/command_fixture.h"
#include "support/watchdog.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(AttachmentReport, NamesAreTheLastComponent) {
    // Only the text of the path counts here. Trailing slashes and a final "." are skipped, so
    // "/home/anna/rapport.pdf/." gives "rapport.pdf". Where no usable last component is left, as
    // with "/", "" or a path ending in "..", the whole path is shown as it was given.
    const std::pair<const char*, const char*> cases[] = {
        {"/home/anna/Billeder/ferie.jpg", "ferie.jpg"},
        {"/home/anna/Billeder/", "Billeder"},
        {"/home/anna/Billeder//", "Billeder"},
        {"/home/anna/rapport.pdf/.", "rapport.pdf"},
        {"rapport.pdf", "rapport.pdf"},
        {"/", "/"},
        {"//", "//"},
        {"", ""},
        {".", "."},
        {"/home/anna/..", "/home/anna/.."},
        {"/home/anna/../", "/home/anna/../"},
        {"C:\\Users\\anna\\a.txt", "C:\\Users\\anna\\a.txt"},  // a backslash is an ordinary character here
        {"/tmp/a\\b.txt", "a\\b.txt"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(attachment_display_name(path), name) << path;
}

TEST(AttachmentReport, MeasuresFilesFollowingLinks) {
    AppFixture f;
    const fs::path a = f.dir() / "a.txt", b = f.dir() / "b b.bin", link = f.dir() / "link";
    lunaro::testing::write_file(a, "hello");
    lunaro::testing::write_file(b, std::string(1000, 'x'));
    fs::create_symlink(b, link);
    const std::string gone = (f.dir() / "slettet.pdf").string();
    // The deleted file and the folder are remembered too. Otherwise they would be reported missing
    // merely for not being picked, and the test would not reach the measuring.
    for (const std::string& p : {a.string(), gone, link.string(), f.dir().string() + "/"})
        f.state().picked_paths.remember(PickKind::Read, p);  // as the open dialog answered
    // a.txt is given twice and gets two entries, at 0 and 3. The report keeps the order and the
    // repeats of the request, so its size is also counted twice in the total.
    auto v = f.value("attachment_report", json{{"paths", {a.string(), gone, link.string(), a.string(), f.dir().string() + "/"}}});
    ASSERT_EQ(v["files"].size(), 5u);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(v["files"][0].dump(), "{\"path\":\"" + a.string() + R"(","name":"a.txt","bytes":5,"missing":false})");
    EXPECT_EQ(v["files"][1]["name"], "slettet.pdf");
    EXPECT_EQ(v["files"][1]["bytes"], 0);
    EXPECT_EQ(v["files"][1]["missing"], true);
    EXPECT_EQ(v["files"][2]["bytes"], 1000);
    // The size is that of the file the link leads to, but the name stays that of the link.
    EXPECT_EQ(v["files"][2]["name"], "link");
    // A folder is no attachment: sending refuses it, so it counts as missing.
    EXPECT_EQ(v["files"][4]["missing"], true);
    EXPECT_EQ(v["files"][4]["bytes"], 0);
    EXPECT_EQ(v["total"], 5 + 1000 + 5);
    EXPECT_EQ(v["limit"], 18874368);
    EXPECT_EQ(v.dump().find("{\"files\":"), 0u);

    auto empty = f.value("attachment_report", json{{"paths", json::array()}});
    EXPECT_EQ(empty.dump(), R"({"files":[],"total":0,"limit":18874368})");
    // A NUL in a path is refused while the arguments are decoded, so the error is a plain string
    // and not an object with class and detail. Only the start is compared, as the rest quotes the
    // temporary path.
    EXPECT_EQ(f.error("attachment_report", json{{"paths", {a.string() + std::string(1, '\0')}}}).get<std::string>().rfind(
                  "invalid args `paths` for command `attachment_report`: invalid value: string ", 0),
              0u);
}

// The four commands that touch a file for the user, each given a path no dialog answered, a
// relative one, one swapped for a link to another file after the pick, one the other dialog
// answered, and one whose folder was swapped for a link to another folder after the pick: each
// refuses (the report tells nothing of the file), and nothing outside is changed. A FIFO or a
// folder picked is no file: the saves refuse it at once, off the main loop, with nobody reading
// the FIFO; the report calls it missing.
TEST(PickedPaths, CommandsTouchOnlyWhatTheDialogsAnswered) {
    AppFixture f;
    // The file a swapped link leads to. It lies outside what was picked, and its content is
    // checked after each case.
    const fs::path secret = f.dir() / "hemmelig.txt";
    lunaro::testing::write_file(secret, "privat indhold");
    // An attachment already in the cache, so that a save gets as far as writing.
    const std::string cached = "vedhæftningens indhold";
    fs::create_directories(f.state().attachments_dir);
    const fs::path cache_file = f.state().attachments_dir / "vedhaeftning-1.bin";
    lunaro::testing::write_file(cache_file, cached);
    // The rows go in from the account down to the cached attachment, each naming ids inserted
    // before it.
    f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.test', '127.0.0.1', 1)");
    f.exec("INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX')");
    f.exec("INSERT INTO messages (id, account_id, mailbox_id, uid) VALUES (1, 1, 1, 1)");
    f.exec("INSERT INTO attachments (id, message_id, path, filename) VALUES (1, 1, '2', 'a.bin')");
    // Size and digest are computed from the same string that was written to the cache file, so the
    // row and the file agree. size() counts bytes, not letters.
    f.exec("INSERT INTO attachment_cache (attachment_id, path, bytes, mime, accessed_at, sha256) VALUES (1, '" +
           cache_file.string() + "', " + std::to_string(cached.size()) + ", 'application/octet-stream', 1, '" +
           sha256_hex(cached) + "')");
    PickedPaths& picked = f.state().picked_paths;
    enum class Use { Read, Write };
    // What the loop needs to know of a command: its name, which dialog's picks it accepts, and how
    // to put a path into its arguments.
    struct Command {
        const char* name;
        Use use;
        std::function<json(const std::string&)> args;
    };
    const Command commands[] = {
        {"save_diagnostics", Use::Write, [](const std::string& p) { return json{{"path", p}}; }},
        {"save_attachment", Use::Write, [](const std::string& p) { return json{{"attachmentId", 1}, {"destination", p}}; }},
        {"send_message", Use::Read, [](const std::string& p) {
             // Account 99 does not exist, so a send that gets past the path check stops at the
             // account lookup and no mail leaves the test.
             return json{{"accountId", 99}, {"to", "bo@example.test"}, {"cc", ""}, {"bcc", ""}, {"subject", ""},
                         {"body", ""}, {"inReplyTo", ""}, {"refs", ""}, {"attachments", {p}}};
         }},
        {"attachment_report", Use::Read, [](const std::string& p) { return json{{"paths", {p}}}; }},
    };
    // Picked is the control: there every command must go ahead. Without it, a command that refused
    // everything would pass the other cases.
    enum class Case { Unpicked, Relative, SwappedForLink, WrongDirection, FolderSwapped, Fifo, Folder, Picked };
    const std::pair<Case, const char*> cases[] = {{Case::Unpicked, "unpicked"},
                                                  {Case::Relative, "relative"},
                                                  {Case::SwappedForLink, "swapped for a link"},
                                                  {Case::WrongDirection, "picked by the other dialog"},
                                                  {Case::FolderSwapped, "its folder swapped for a link"},
                                                  {Case::Fifo, "a FIFO"},
                                                  {Case::Folder, "a folder"},
                                                  {Case::Picked, "picked"}};
    int n = 0;
    for (const Command& c : commands) {
        for (const auto& [which, what] : cases) {
            SCOPED_TRACE(std::string(c.name) + ": " + what);
            const std::string name = c.name;
            const PickKind own = c.use == Use::Read ? PickKind::Read : PickKind::Write;
            const PickKind other = c.use == Use::Read ? PickKind::Write : PickKind::Read;
            // The number goes up once per case and names both folders, so a folder renamed or
            // replaced by a link in one case cannot disturb the next.
            const fs::path folder = f.dir() / ("mappe-" + std::to_string(++n));
            const fs::path elsewhere = f.dir() / ("andetsteds-" + std::to_string(n));
            fs::create_directories(folder);
            fs::create_directories(elsewhere);
            // It has the same file name as the user's file, so that after the folder swap the old
            // path leads to a file that really exists.
            lunaro::testing::write_file(elsewhere / "fil.txt", "en andens fil");
            std::string path = (folder / "fil.txt").string();
            if (which == Case::Fifo) {
                ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            } else if (which == Case::Folder) {
                fs::create_directory(path);
            } else {
                lunaro::testing::write_file(path, "brugerens fil");
            }
            switch (which) {
                case Case::Unpicked: break;
                case Case::Relative:
                    // The relative path leads to the same file and is even remembered as picked,
                    // yet it must be refused: being in the list is not enough.
                    path = fs::relative(path, fs::current_path()).string();
                    picked.remember(own, path);
                    break;
                case Case::SwappedForLink:
                    // The pick has to come before the swap. The path text stays the same, and only
                    // what it leads to has changed since the dialog answered.
                    picked.remember(own, path);
                    fs::remove(path);
                    fs::create_symlink(secret, path);
                    break;
                case Case::WrongDirection: picked.remember(other, path); break;
                case Case::FolderSwapped:
                    picked.remember(own, path);
                    // The user's file moves along with the renamed folder, which is why it is
                    // looked up under the name ending in -flyttet further down.
                    fs::rename(folder, folder.string() + "-flyttet");
                    fs::create_directory_symlink(elsewhere, folder);
                    break;
                case Case::Fifo:
                case Case::Folder:
                case Case::Picked: picked.remember(own, path); break;
            }
            // A save that waited for a reader of the FIFO would never end.
            auto out = lunaro::test::within(std::chrono::seconds(60), name + " of " + what,
                                            [&] { return f.call(c.name, c.args(path)); });
            ASSERT_TRUE(out.reply.has_value());
            const CommandReply& r = *out.reply;
            if (c.use == Use::Write) {
                // This holds for refused saves as well as for successful ones, since the check
                // stands before the split by outcome.
                EXPECT_FALSE(out.answered_before_return) << "saves run off the main loop";
            }
            if (name == "attachment_report") {
                // The report does not fail for a path it may not touch. It answers as if the file
                // were missing, with 0 bytes, so an unpicked file that exists looks the same as
                // one that does not.
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.value["files"][0]["missing"], which != Case::Picked);
                // 13 is the length of "brugerens fil", the content written above.
                EXPECT_EQ(r.value["files"][0]["bytes"], which == Case::Picked ? 13 : 0);
            } else if (which == Case::Picked || (c.use == Use::Read && (which == Case::Fifo || which == Case::Folder))) {
                // Past the check: what happens now is the command's own next step (sending
                // refuses what is not a file when it reads it).
                if (name == "save_diagnostics") {
                    EXPECT_TRUE(r.ok) << r.error.dump();
                    // The file held "brugerens fil" before, so this start shows that the save
                    // replaced the old content.
                    EXPECT_EQ(lunaro::testing::read_file(path).rfind("Lunaro-diagnose\n", 0), 0u);
                } else if (name == "save_attachment") {
                    // The command answers with the number of bytes saved.
                    EXPECT_EQ(r.value, cached.size()) << r.error.dump();
                    EXPECT_EQ(lunaro::testing::read_file(path), cached);
                } else if (name == "send_message") {
                    // Reaching the account error proves that the path was accepted. For a FIFO or
                    // a folder it also shows that the path check of a send does not look at the
                    // type of file.
                    EXPECT_EQ(r.error["detail"], "ingen konto med id 99");
                }
            } else {
                ASSERT_FALSE(r.ok);
                // The message shows the path as repair_utf8 gives it, so the expected text has to
                // pass through the same function.
                const std::string shown = unicode::repair_utf8(path);
                // Only the two saves get here with a FIFO or a folder; the report and the send
                // were dealt with in the branches above.
                if (which == Case::Fifo || which == Case::Folder) {
                    EXPECT_EQ(r.error["detail"],
                              "der kan kun gemmes i en almindelig fil, ikke i en mappe, en enhed eller en kanal: " + shown);
                    EXPECT_EQ(r.error["action"],
                              "Lunaro gemmer kun i almindelige filer. Gem igen, og vælg en fil eller et nyt navn i dialogen.");
                    // symlink_status does not follow links, so this looks at the entry itself: the
                    // refused save must not have put an ordinary file in its place.
                    EXPECT_EQ(fs::symlink_status(path).type(),
                              which == Case::Fifo ? fs::file_type::fifo : fs::file_type::directory);
                } else {
                    EXPECT_EQ(r.error["detail"],
                              c.use == Use::Write ? "der kan kun gemmes et sted, du har valgt i Lunaros gem-dialog: " + shown
                                                  : "der kan kun vedhæftes filer, du har valgt i Lunaros dialog: " + shown +
                                                        " — vælg filen igen med Vedhæft");
                    // The path was refused before any storage problem could arise, so the advice
                    // must not send the user looking at the disk.
                    EXPECT_EQ(r.error["action"].get<std::string>().find("disk"), std::string::npos) << r.error.dump();
                }
                EXPECT_EQ(r.error["class"], "local");
                if (which == Case::FolderSwapped) {
                    EXPECT_EQ(lunaro::testing::read_file(folder.string() + "-flyttet/fil.txt"), "brugerens fil");
                } else if (which != Case::SwappedForLink && which != Case::Fifo && which != Case::Folder) {
                    // The cases left out cannot be read this way: the swapped path now leads to
                    // the secret file, reading a FIFO would wait for a writer, and a folder has no
                    // content.
                    EXPECT_EQ(lunaro::testing::read_file(path), "brugerens fil");
                }
            }
            EXPECT_EQ(lunaro::testing::read_file(secret), "privat indhold");
            EXPECT_EQ(lunaro::testing::read_file(elsewhere / "fil.txt"), "en andens fil");
            // Exactly one entry means that no save left a new or temporary file behind in the
            // folder the link leads to.
            EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
        }
    }
}

// Every test gets its own AppFixture, and with it account 1, which a draft must refer to because
// of the foreign key.
class Drafts : public ::testing::Test {
protected:
    void SetUp() override {
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993)");
    }
    AppFixture f;
};

TEST_F(Drafts, SaveThenReopen) {
    // Asking for a draft that does not exist answers null and is not an error.
    EXPECT_EQ(f.value("get_draft", json{{"id", 5}}), nullptr);
    json draft = {{"id", nullptr}, {"account_id", 1}, {"to_addrs", "bo@example.dk"}, {"subject", "Hej"},
                  {"body", "Linje 1\nLinje 2"}, {"attachments", {"  /home/anna/a b.pdf ", "", "   "}}};
    auto id = f.value("save_draft", json{{"draft", draft}});
    ASSERT_TRUE(id.is_number_integer());
    // The list is stored as one text. Paths are trimmed and blank entries dropped, so three
    // entries leave one.
    EXPECT_EQ(query_text(f.db(), "SELECT attachments FROM drafts"), "/home/anna/a b.pdf");
    // In SQL, joining with NULL gives NULL, so the result "||" shows that the keys left out were
    // stored as empty text and not as NULL.
    EXPECT_EQ(query_text(f.db(), "SELECT in_reply_to || '|' || refs || '|' || cc_addrs FROM drafts"), "||");

    auto d = f.value("get_draft", json{{"id", id}});
    // The time differs from run to run, so it is read first, only bounded from below, and then put
    // into the expected text.
    const int64_t updated = d["updated_at"];
    EXPECT_GT(updated, 1700000000);
    EXPECT_EQ(d.dump(), "{\"id\":" + id.dump() +
                            R"(,"account_id":1,"to_addrs":"bo@example.dk","cc_addrs":"","bcc_addrs":"","subject":"Hej",)"
                            R"("body":"Linje 1\nLinje 2","in_reply_to":"","refs":"","attachments":["/home/anna/a b.pdf"],)"
                            R"("updated_at":)" + std::to_string(updated) + R"(,"sending":false,"maybe_sent":null})");

    // With the id filled in, the next save updates that draft: the same id comes back and there is
    // still one row.
    draft["id"] = id;
    draft["subject"] = "Hej igen";
    draft["attachments"] = json::array({"/a", "/b"});
    EXPECT_EQ(f.value("save_draft", json{{"draft", draft}}), id);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM drafts"), 1);
    auto again = f.value("get_draft", json{{"id", id}});
    EXPECT_EQ(again["subject"], "Hej igen");
    EXPECT_EQ(again["attachments"], json::array({"/a", "/b"}));

    // An id that no draft has (gone before this run) is refused, and nothing is stored under it.
    auto gone = f.error("save_draft", json{{"draft", {{"id", 77}, {"account_id", 1}}}});
    EXPECT_EQ(gone.dump(), R"({"class":"unknown","retryable":false,"action":"Kladden er sendt eller slettet et andet sted.",)"
                           R"("detail":"kladden findes ikke længere"})");
    EXPECT_EQ(f.value("get_draft", json{{"id", 77}}), nullptr);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM drafts"), 1);
}

TEST_F(Drafts, StoredAttachmentTextSplitsAtLineFeeds) {
    EXPECT_EQ(split_draft_attachments(""), std::vector<std::string>{});
    // "/a" loses its carriage return and "/b" its spaces. The empty line and the one holding only
    // a no-break space, C2 A0 in UTF-8, are blank after trimming and vanish.
    EXPECT_EQ(split_draft_attachments("/a\r\n /b \n\n\xC2\xA0\n/c"), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(join_draft_attachments({" /a ", "", "\t", "/b"}), "/a\n/b");
}

TEST_F(Drafts, RefusedDraftsStoreNothing) {
    // A missing field is caught while decoding, so the answer is a plain string; the failures
    // below come from the save itself and are objects with a class.
    auto missing = f.error("save_draft", json{{"draft", {{"subject", "x"}}}});
    EXPECT_EQ(missing, "invalid args `draft` for command `save_draft`: missing field `account_id`");
    // The foreign key of drafts: an account that does not exist.
    auto e = f.error("save_draft", json{{"draft", {{"account_id", 999}}}});
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["class"], "local");
    // Only the start is compared, as what follows the dash is the cause of the failure and is not
    // pinned here.
    EXPECT_EQ(e["detail"].get<std::string>().rfind("kunne ikke gemme kladden — ", 0), 0u) << e.dump();
    // A path with a line break would come back as two other files.
    for (const char* path : {"/home/anna/a\nb.pdf", "/home/anna/a\rb.pdf"}) {
        // "/ok" alone would be accepted. One bad path refuses the whole draft, and the count of 0
        // below shows that it is not stored without that path.
        auto broken = f.error("save_draft", json{{"draft", {{"account_id", 1}, {"attachments", {"/ok", path}}}}});
        ASSERT_TRUE(broken.is_object());
        EXPECT_EQ(broken["class"], "local");
        EXPECT_EQ(broken["detail"].get<std::string>().rfind("kunne ikke gemme kladden", 0), 0u) << broken.dump();
    }
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM drafts"), 0);
    // A trailing line break is white space and is trimmed like any other.
    EXPECT_TRUE(f.value("save_draft", json{{"draft", {{"account_id", 1}, {"attachments", {"/ok\n"}}}}}).is_number_integer());
}

TEST_F(Drafts, SetSignature) {
    // The signature is kept to the byte, including the final line break, unlike attachment paths,
    // which are trimmed.
    EXPECT_EQ(f.value("set_signature", json{{"accountId", 1}, {"signature", "Anna\nBerg\n"}}), nullptr);
    EXPECT_EQ(query_text(f.db(), "SELECT signature FROM accounts WHERE id = 1"), "Anna\nBerg\n");
    EXPECT_EQ(f.value("set_signature", json{{"accountId", 1}, {"signature", ""}}), nullptr);
    EXPECT_EQ(query_text(f.db(), "SELECT signature FROM accounts WHERE id = 1"), "");
    // Setting a signature for an account that does not exist changes nothing and still answers
    // null, like a success.
    EXPECT_EQ(f.value("set_signature", json{{"accountId", 42}, {"signature", "x"}}), nullptr);
    // The trigger makes the database refuse the update, and its text must come back after the dash
    // in the detail below.
    f.exec("CREATE TRIGGER no_signature BEFORE UPDATE OF signature ON accounts BEGIN SELECT RAISE(ABORT, 'låst'); END;");
    auto e = f.error("set_signature", json{{"accountId", 1}, {"signature", "x"}});
    EXPECT_EQ(e["class"], "local");
    EXPECT_EQ(e["detail"], "kunne ikke gemme signaturen — låst");
}

}  // namespace
