// Two data folders with an account of one address, each served by the real program, in one real
// keyring (gnome-keyring in the test's own D-Bus session, dbus-session.sh): each keeps its own
// secret, removing the account in one leaves the other's, and an entry of an earlier version is
// taken over by the folder that uses it first.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/digest.h"
#include "platform/imap_session.h"
#include "platform/keyring.h"
#include "support/imap_servers.h"
#include "support/lunaro_process.h"
#include "support/scratch_dir.h"

namespace lunaro {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BridgeClient;
using testing::LunaroProcess;
using testing::ScratchDir;

const std::string kAlice = "alice@delt.test";
const std::string kBob = "bob@delt.test";

testsrv::Dovecot& dovecot() {
    static testsrv::Dovecot d({{kAlice, "alice-1"}, {kBob, "bob-1"}});
    return d;
}

// A new password for the address at the provider, once the server logs in with it.
void change_password(const std::string& email, const std::string& password) {
    dovecot().set_password(email, password);
    AccountInfo at;
    at.host = "127.0.0.1";
    at.port = dovecot().tls_port();
    for (int i = 0; i < 200; ++i) {
        auto probe = open_imap_session(at, PasswordCredential{email, password});
        if (probe.ok()) {
            (void)(*probe)->logout();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto probe = open_imap_session(at, PasswordCredential{email, password});
    ADD_FAILURE() << "the server never took the new password: " << (probe.ok() ? "ok" : error_chain_text(probe.error()));
}

// One data folder's program, with a page on its bridge.
struct Program {
    explicit Program(const fs::path& root) : process(root), data(root / "data" / LUNARO_APP_ID) {
        EXPECT_TRUE(process.wait_serving()) << process.standard_error();
        if (process.launch()) {
            page.emplace(*process.launch());
            EXPECT_TRUE(page->open_stream());
        }
    }
    // The reply's JSON ({"id":…,"ok":…,"value"|"error":…}), null when none came.
    json call(const std::string& cmd, const json& args) {
        if (!page) return nullptr;
        auto reply = page->call(cmd, args.dump(), 60);
        return reply ? json::parse(*reply) : json(nullptr);
    }
    int64_t add(const std::string& email, const std::string& password) {
        const json r = call("add_account", {{"email", email}, {"host", "127.0.0.1"}, {"port", dovecot().tls_port()},
                                            {"mailbox", "INBOX"}, {"smtpHost", "127.0.0.1"}, {"smtpPort", 465},
                                            {"password", password}});
        EXPECT_EQ(r["ok"], true) << r.dump();
        return r.value("value", json::object()).value("id", int64_t{0});
    }
    // This folder's own entry of `user`, as the keyring holds it, or "<none>".
    std::string entry(const std::string& user) const { return stored(user, folder_digest(data)); }
    static std::string stored(const std::string& user, const std::string& folder) {
        auto e = make_secret_service_store()->open(LUNARO_APP_ID, user, folder);
        EXPECT_TRUE(e.ok());
        auto r = (*e)->read();
        return r.ok() ? *r : r.error().is_keyring_not_found() ? std::string("<none>") : "<error " + r.error().text + ">";
    }

    LunaroProcess process;
    fs::path data;
    std::optional<BridgeClient> page;
};

TEST(DataFolderKeyring, EachDataFolderKeepsItsOwnSecretAndRemovesOnlyItsOwn) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir root_a, root_b;
    Program a(root_a.path()), b(root_b.path());
    const int64_t in_a = a.add(kAlice, "alice-1");
    // The address's password changed at the provider, and the second folder is set up with the new one.
    change_password(kAlice, "alice-anden");
    const int64_t in_b = b.add(kAlice, "alice-anden");
    ASSERT_GT(in_a, 0);
    ASSERT_GT(in_b, 0);
    EXPECT_EQ(a.entry(kAlice), "alice-1") << "the second folder's account overwrote the first's password";
    EXPECT_EQ(b.entry(kAlice), "alice-anden");
    EXPECT_EQ(Program::stored(kAlice, ""), "<none>");

    change_password(kAlice, "alice-1");
    const json removed = b.call("remove_account", {{"accountId", in_b}});
    EXPECT_EQ(removed["ok"], true) << removed.dump();
    EXPECT_EQ(b.entry(kAlice), "<none>");
    EXPECT_EQ(a.entry(kAlice), "alice-1") << "removing the account in the second folder removed the first's password";
    const json synced = a.call("sync_account", {{"accountId", in_a}});
    EXPECT_EQ(synced["ok"], true) << synced.dump();
    EXPECT_EQ(a.call("remove_account", {{"accountId", in_a}})["ok"], true);
}

TEST(DataFolderKeyring, AnEarlierEntryIsTakenOverByTheFolderThatUsesItFirst) {
    ASSERT_NE(std::getenv("LUNARO_IN_DBUS_SESSION"), nullptr) << "run through tests/servers/dbus-session.sh";
    ScratchDir root_c, root_d;
    Program c(root_c.path()), d(root_d.path());
    const int64_t in_c = c.add(kBob, "bob-1"), in_d = d.add(kBob, "bob-1");
    // As an earlier version left it: one entry of the address, without a data folder.
    for (const Program* p : {&c, &d})
        ASSERT_TRUE((*make_secret_service_store()->open(LUNARO_APP_ID, kBob, folder_digest(p->data)))->remove().ok());
    ASSERT_TRUE((*make_secret_service_store()->open(LUNARO_APP_ID, kBob, ""))->write("bob-1").ok());

    const json synced = c.call("sync_account", {{"accountId", in_c}});
    EXPECT_EQ(synced["ok"], true) << synced.dump();
    EXPECT_EQ(c.entry(kBob), "bob-1");
    EXPECT_EQ(Program::stored(kBob, ""), "<none>");

    // The other folder finds none now: its card says what mends it.
    const json refused = d.call("sync_account", {{"accountId", in_d}});
    EXPECT_EQ(refused["ok"], false) << refused.dump();
    EXPECT_EQ(refused["error"]["class"], "auth");
    EXPECT_EQ(refused["error"]["action"],
              "Adgangskoden til kontoen er ikke gemt i nøgleringen. Klik på Forbind igen ved kontoen, og indsæt "
              "app-adgangskoden.");
    EXPECT_EQ(c.entry(kBob), "bob-1");
    EXPECT_EQ(d.entry(kBob), "<none>");
    for (auto [p, id] : {std::pair<Program*, int64_t>{&c, in_c}, {&d, in_d}})
        EXPECT_EQ(p->call("remove_account", {{"accountId", id}})["ok"], true);
}

}  // namespace
}  // namespace lunaro
