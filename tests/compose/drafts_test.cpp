// list_drafts and delete_draft through the dispatcher, with drafts saved by save_draft.
#include <gtest/gtest.h>

#include "compose/draft_sends.h"
#include "compose/send_message.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using nlohmann::json;

namespace {

class DraftList : public ::testing::Test {
protected:
    void SetUp() override {
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993)");
        f.exec("INSERT INTO accounts (id, email, host, port) VALUES (2, 'bo@example.dk', 'imap.example.dk', 993)");
    }
    int64_t save(json draft) {
        if (!draft.contains("id")) draft["id"] = nullptr;
        auto id = f.value("save_draft", json{{"draft", draft}});
        return id.is_number_integer() ? id.get<int64_t>() : -1;
    }
    AppFixture f;
};

TEST_F(DraftList, NewestSaveFirstWithSummaries) {
    const int64_t a = save({{"account_id", 1}, {"subject", "Første"}, {"to_addrs", "bo@example.dk"}, {"body", "kort"}});
    const int64_t b = save({{"account_id", 1}, {"subject", "Anden"}, {"attachments", {"/home/anna/a.pdf"}}});
    const int64_t c = save({{"account_id", 1}, {"subject", "Tredje"}});
    const int64_t other = save({{"account_id", 2}, {"subject", "Bos"}});
    EXPECT_NE(a, b);  // a null id always makes a new draft
    // b and c saved in the same second: the higher id first; a older.
    f.exec("UPDATE drafts SET updated_at = 100 WHERE id = " + std::to_string(a));
    f.exec("UPDATE drafts SET updated_at = 200 WHERE id IN (" + std::to_string(b) + ", " + std::to_string(c) + ")");

    auto list = f.value("list_drafts", json{{"accountId", 1}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], c);
    EXPECT_EQ(list[1]["id"], b);
    EXPECT_EQ(list[2]["id"], a);
    EXPECT_EQ(list[2].dump(), "{\"id\":" + std::to_string(a) +
                                  R"(,"account_id":1,"subject":"Første","to_addrs":"bo@example.dk","preview":"kort",)"
                                  R"("updated_at":100,"has_attachments":false,"sending":false,"maybe_sent":false})");
    EXPECT_EQ(list[1]["has_attachments"], true);
    EXPECT_EQ(f.value("list_drafts", json{{"accountId", 2}}).size(), 1u);
    EXPECT_EQ(f.value("list_drafts", json{{"accountId", 2}})[0]["id"], other);
    EXPECT_EQ(f.value("list_drafts", json{{"accountId", 99}}), json::array());
}

TEST_F(DraftList, PreviewIsTheFirst200CharactersOnOneLine) {
    // Far more than 200 characters, Danish letters (two bytes each) and both kinds of line break.
    std::string body = "æ\r\nø\nå";  // 7 characters
    while (body.size() < 400) body += "ÆØÅabc\n";
    save({{"account_id", 1}, {"body", body}});
    auto list = f.value("list_drafts", json{{"accountId", 1}});
    ASSERT_EQ(list.size(), 1u);
    const std::string preview = list[0]["preview"];
    // Expected: the first 200 characters with every CR and LF as one space.
    std::string want;
    size_t count = 0;
    for (size_t i = 0; i < body.size() && count < 200; ++count) {
        unsigned char c = body[i];
        size_t n = c < 0x80 ? 1 : 2;
        want += (c == '\r' || c == '\n') ? std::string(" ") : body.substr(i, n);
        i += n;
    }
    EXPECT_EQ(preview, want);
    EXPECT_EQ(preview.substr(0, 9), "æ  ø å");  // CR LF gives two spaces
}

TEST_F(DraftList, DeleteDraft) {
    const int64_t a = save({{"account_id", 1}, {"subject", "x"}});
    EXPECT_EQ(f.value("delete_draft", json{{"id", a}}), nullptr);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM drafts"), 0);
    EXPECT_EQ(f.value("delete_draft", json{{"id", a}}), nullptr);  // gone already: no error
    EXPECT_EQ(f.value("get_draft", json{{"id", a}}), nullptr);
    // A save under the deleted id (a second page's autosave, say) never brings it back, and a
    // new draft takes an id never given out before, though the highest one is free again.
    auto refused = f.error("save_draft", json{{"draft", {{"id", a}, {"account_id", 1}, {"subject", "igen"}}}});
    EXPECT_EQ(refused["detail"], "kladden er slettet") << refused.dump();
    EXPECT_EQ(refused["action"], "Kladden er slettet et andet sted.");
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM drafts"), 0);
    const int64_t b = save({{"account_id", 1}, {"subject", "ny"}});
    EXPECT_GT(b, a);
    EXPECT_EQ(f.value("list_drafts", json{{"accountId", 1}}).size(), 1u);
    EXPECT_EQ(f.value("list_drafts", json{{"accountId", 1}})[0]["subject"], "ny");
}

TEST_F(DraftList, StoreErrorsAreLocal) {
    f.exec("DROP TABLE drafts");
    for (const char* cmd : {"list_drafts", "delete_draft"}) {
        SCOPED_TRACE(cmd);
        auto e = f.error(cmd, std::string(cmd) == "list_drafts" ? json{{"accountId", 1}} : json{{"id", 1}});
        ASSERT_TRUE(e.is_object());
        EXPECT_EQ(e["class"], "local");
        EXPECT_NE(e["detail"].get<std::string>().find("no such table: drafts"), std::string::npos) << e.dump();
    }
    EXPECT_EQ(f.error("list_drafts", json::object()), "invalid args `accountId` for command `list_drafts`: command list_drafts missing required key accountId");
}

}  // namespace

namespace {

// Only a send known not to have reached the server leaves an ordinary draft: one that broke down
// on the way may have handed its mail over, and Send must ask before it goes again.
TEST(DraftSendOutcome, OnlyAMailKnownNotToHaveLeftIsUnsent) {
    const auto failed = [](std::string detail) {
        CommandError e;
        e.detail = std::move(detail);
        return CommandResult<nlohmann::ordered_json>(std::move(e));
    };
    struct Case {
        const char* what;
        CommandResult<nlohmann::ordered_json> answer;
        DraftSendOutcome outcome;
    };
    const Case cases[] = {
        {"delivered", CommandResult<nlohmann::ordered_json>(nlohmann::ordered_json::object()), DraftSendOutcome::Sent},
        {"delivered, its copy not saved", failed(std::string(kCopyMissingDetail) + "Sendt"), DraftSendOutcome::Sent},
        {"taken whole, never answered", failed(std::string(kMaybeSentDetail)), DraftSendOutcome::MaybeSent},
        {"broke down on the way", failed(std::string(kSendCrashedDetail) + "std::bad_alloc"), DraftSendOutcome::MaybeSent},
        {"refused", failed("kunne ikke sende: 550 5.1.1 ukendt modtager"), DraftSendOutcome::NotSent},
    };
    for (const auto& c : cases) EXPECT_EQ(draft_send_outcome(c.answer), c.outcome) << c.what;
}

}  // namespace
