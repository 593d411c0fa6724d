// A draft's send cut by the end of the program itself: the real `lunaro --no-window`, quit
// (SIGTERM) or killed (SIGKILL) while the SMTP server holds its answer to the whole mail, then
// started again on the same data folder. The draft says what the program knows, that the mail
// may have been sent, and nothing hands it over again until it is asked to.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "accounts/credentials.h"
#include "compose/draft_sends.h"
#include "core/sqlite.h"
#include "support/imap_servers.h"
#include "support/lunaro_process.h"
#include "support/scratch_dir.h"
#include "support/smtp_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testing::BridgeClient;
using testing::LunaroProcess;

const std::string kAnna = "anna@example.test";

json reply(const std::optional<std::string>& line) {
    EXPECT_TRUE(line.has_value()) << "no reply";
    return line ? json::parse(*line) : json();
}

size_t count(const testsrv::FakeSmtp& smtp, const std::string& event) {
    size_t n = 0;
    for (const auto& e : smtp.events()) n += e.at("event") == event;
    return n;
}

TEST(SendAcrossARestart, AMailCutByTheProgramsEndIsMaybeSentAfterTheNextStart) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        // An entry without a data folder: the first program to use it takes it over.
        ASSERT_TRUE(credential_source_for("app_password").save(kAnna, "app-kode").ok());
        testing::ScratchDir dir;
        testsrv::FakeSmtp smtp;
        smtp.script({{"at", "dot"}, {"then", "hold"}});
        int64_t id = 0;
        {
            LunaroProcess first(dir.path());
            ASSERT_TRUE(first.wait_serving()) << first.standard_error();
            {
                auto db = Db::open((dir.path() / "data" / "dk.lunaro.app" / "lunaro.db").string());
                ASSERT_TRUE(db.ok());
                testing::exec_or_fail(*db, "INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port) VALUES (1, '" +
                                               kAnna + "', '127.0.0.1', " + std::to_string(testsrv::closed_port()) +
                                               ", '127.0.0.1', " + std::to_string(smtp.port()) + ")");
            }
            BridgeClient page(*first.launch());
            ASSERT_TRUE(page.open_stream());
            id = reply(page.call("save_draft", R"({"draft":{"account_id":1,"to_addrs":"bo@example.test","subject":"Tilbud"}})"))
                     .at("value")
                     .get<int64_t>();
            // The page that sent it is gone with the program: its call is never answered.
            std::thread sending([&] {
                BridgeClient sender(*first.launch());
                if (!sender.open_stream()) return;
                (void)sender.call("send_message",
                                  R"({"accountId":1,"to":"bo@example.test","cc":"","bcc":"","subject":"Tilbud","body":"Hej",)"
                                  R"("inReplyTo":"","refs":"","attachments":[],"draftId":)" + std::to_string(id) + "}",
                                  60);
            });
            for (int i = 0; i < 800 && count(smtp, "dot") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
            EXPECT_EQ(count(smtp, "dot"), 1u);
            first.signal(sig);
            EXPECT_TRUE(first.wait_exit().has_value());
            sending.join();
        }
        LunaroProcess next(dir.path());
        ASSERT_TRUE(next.wait_serving()) << next.standard_error();
        BridgeClient page(*next.launch());
        ASSERT_TRUE(page.open_stream());
        const json draft = reply(page.call("get_draft", R"({"id":)" + std::to_string(id) + "}")).at("value");
        ASSERT_TRUE(draft.is_object()) << draft.dump();
        EXPECT_EQ(draft["subject"], "Tilbud");
        EXPECT_EQ(draft["sending"], false);
        EXPECT_EQ(draft["maybe_sent"], json({{"class", "unknown"}, {"retryable", false},
                                             {"action", "Mailen er måske sendt. Spørg modtageren, før du sender den igen."},
                                             {"detail", std::string(kSendCutDetail)}}));
        EXPECT_EQ(reply(page.call("list_drafts", R"({"accountId":1})")).at("value").at(0).at("maybe_sent"), true);
        // Nothing sends it again by itself.
        EXPECT_EQ(count(smtp, "connect"), 1u);
        EXPECT_EQ(count(smtp, "message"), 1u);

        // Sent again on purpose (the page asks first): it goes out, and the draft with it, for good.
        smtp.script(json::object());
        const json again = reply(page.call("send_message",
                                           R"({"accountId":1,"to":"bo@example.test","cc":"","bcc":"","subject":"Tilbud",)"
                                           R"("body":"Hej","inReplyTo":"","refs":"","attachments":[],"draftId":)" +
                                               std::to_string(id) + "}",
                                           30));
        EXPECT_EQ(again["ok"], true) << again.dump();
        EXPECT_EQ(count(smtp, "message"), 2u);
        EXPECT_TRUE(reply(page.call("get_draft", R"({"id":)" + std::to_string(id) + "}")).at("value").is_null());
        const json back = reply(page.call("save_draft", R"({"draft":{"id":)" + std::to_string(id) +
                                                            R"(,"account_id":1,"subject":"Tilbud"}})"));
        EXPECT_EQ(back["ok"], false);
        EXPECT_EQ(back["error"]["detail"], std::string(kDraftSentDetail)) << back.dump();
    }
}

}  // namespace
}  // namespace lunaro
