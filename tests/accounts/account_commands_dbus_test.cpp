// Adding and removing accounts through the dispatcher, against a real Dovecot and a real keyring;
// the credential sources against the keyring and an HTTPS fake of Microsoft's token endpoint.
#include <gtest/gtest.h>

#include "accounts/account_commands.h"
#include "accounts/credentials.h"
#include "platform/keyring_entry.h"
#include "accounts/microsoft_tokens.h"
#include "core/error_model.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "sync/session_pool.h"

#include <chrono>
#include <set>
#include <thread>

namespace lunaro {
namespace {

using nlohmann::json;
using testing::query_int;
using testing::query_text;
using testsrv::Dovecot;

const std::string kAlice = "alice@example.test";
// Holds a double quote, a backslash and an apostrophe, so each login with it also tests the
// quoting on the way to the server.
const std::string kAlicePassword = "a\"b\\c'd";
const std::string kBob = "bob@example.test";
const std::string kBobPassword = "bobsecret";

// One server for the whole test program, started by the first call and shared by the tests after
// it. Its users are fixed here, so a test that needs another password in the keyring writes it
// there and leaves the server alone.
Dovecot& dovecot() {
    static Dovecot d({{kAlice, kAlicePassword}, {kBob, kBobPassword}});
    return d;
}

// The stored secret, or none when the entry does not exist.
std::optional<std::string> stored_secret(const std::string& key) {
    auto entry = open_keyring_entry(key);
    EXPECT_TRUE(entry.ok());
    if (!entry.ok()) return std::nullopt;
    auto r = (*entry)->read();
    if (!r.ok()) {
        // Only "not found" counts as an absent secret; any other read error fails the test, so a
        // broken keyring cannot pass for an empty one.
        EXPECT_TRUE(r.error().is_keyring_not_found()) << r.error().text;
        return std::nullopt;
    }
    return *r;
}

// An ASSERT returns from this helper alone: the calling test is marked as failed but still runs
// on.
void put_secret(const std::string& key, const std::string& secret) {
    auto entry = open_keyring_entry(key);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE((*entry)->write(secret).ok());
}

// The result of the removal is ignored, because the entry often does not exist yet. Only a keyring
// that cannot be opened fails the test.
void drop_secret(const std::string& key) {
    auto entry = open_keyring_entry(key);
    ASSERT_TRUE(entry.ok());
    (void)(*entry)->remove();
}

// The arguments of add_account as the page would send them, with IMAP pointing at the local
// Dovecot. The SMTP host is only a name to store and compare, and tests change it to see whether a
// row was rewritten.
json add_args(const std::string& email, const std::string& password, const std::string& smtp = "smtp.example.test") {
    return {{"email", email},        {"host", "127.0.0.1"}, {"port", dovecot().tls_port()}, {"mailbox", "INBOX"},
            {"smtpHost", smtp},      {"smtpPort", 465},     {"password", password}};
}

// Each test gets its own AppFixture, but the keyring is shared by the whole run. SetUp therefore
// removes both kinds of secret for both addresses, the plain entry and the one prefixed "oauth2:";
// without that, a secret left by one test would break the checks for an absent one in the next.
class AccountCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& e : {kAlice, kBob}) {
            drop_secret(e);
            drop_secret("oauth2:" + e);
        }
    }
    // The table name goes into the SQL as it is, so it has to be a plain identifier.
    int64_t rows(const std::string& table) { return query_int(f_.db(), "SELECT COUNT(*) FROM " + table); }
    testing::AppFixture f_;
};

TEST_F(AccountCommands, WrongPasswordStoresNothing) {
    auto err = f_.error("add_account", add_args(kAlice, "wrong"));
    EXPECT_EQ(err["class"], "auth");
    EXPECT_EQ(err["action"], error_class_action(ErrorClass::Auth, true));
    // rfind with position 0 matches only at the start, which makes this a prefix test: the rest of
    // the detail is left open, as it may carry the server's own words.
    EXPECT_EQ(err["detail"].get<std::string>().rfind("login afvist", 0), 0u) << err.dump();
    EXPECT_EQ(rows("accounts"), 0);
    EXPECT_EQ(rows("mailboxes"), 0);
    EXPECT_FALSE(stored_secret(kAlice).has_value());
}

// The password is right here, so the login passes and the failure comes from selecting the folder.
// Even then neither an account row nor a secret may remain.
TEST_F(AccountCommands, MissingMailboxFailsAtSelect) {
    json args = add_args(kBob, kBobPassword);
    args["mailbox"] = "Nowhere";
    auto err = f_.error("add_account", args);
    EXPECT_EQ(err["detail"].get<std::string>().rfind("kunne ikke vælge postkassen Nowhere", 0), 0u) << err.dump();
    EXPECT_EQ(rows("accounts"), 0);
    EXPECT_FALSE(stored_secret(kBob).has_value());
}

TEST_F(AccountCommands, AddStoresTheAccountWithItsSentFolder) {
    // Blanks around the password, as copying often brings along; the login has to succeed with the
    // stripped form, which is also the one stored.
    auto v = f_.value("add_account", add_args(kAlice, "  " + kAlicePassword + "\t"));
    ASSERT_TRUE(v.is_object()) << v.dump();
    EXPECT_GT(v["id"].get<int64_t>(), 0);
    EXPECT_EQ(v["email"], kAlice);
    EXPECT_EQ(v["sent_mailbox"], "Sent");
    EXPECT_TRUE(v["uidvalidity"].is_null());
    EXPECT_EQ(v["cred_kind"], "app_password");
    EXPECT_EQ(v["signature"], "");
    EXPECT_EQ(stored_secret(kAlice), std::optional<std::string>(kAlicePassword));  // white space removed
    EXPECT_EQ(query_text(f_.db(), "SELECT role FROM mailboxes WHERE name = 'INBOX'"), "inbox");
}

// The signature and the message are written straight into the database, since add_account sets
// neither. Were the account deleted and inserted anew, the id, the signature or the message would
// be lost.
TEST_F(AccountCommands, ReAddKeepsMailAndAFailedReAddKeepsTheSecret) {
    auto first = f_.value("add_account", add_args(kAlice, kAlicePassword));
    const int64_t id = first["id"];
    f_.exec("UPDATE accounts SET signature = 'Hilsen' WHERE id = " + std::to_string(id));
    f_.exec("INSERT INTO messages (account_id, mailbox_id, uid, subject) SELECT account_id, id, 1, 'kept' FROM mailboxes "
            "WHERE name = 'INBOX'");

    auto again = f_.value("add_account", add_args(kAlice, kAlicePassword, "smtp2.example.test"));
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["signature"], "Hilsen");
    EXPECT_EQ(again["smtp_host"], "smtp2.example.test");
    EXPECT_EQ(rows("messages"), 1);

    // This call also carries the default SMTP host. Finding smtp2.example.test afterwards shows
    // that a refused login leaves the row untouched as well as the secret.
    auto err = f_.error("add_account", add_args(kAlice, "typo"));
    EXPECT_EQ(err["class"], "auth");
    EXPECT_EQ(stored_secret(kAlice), std::optional<std::string>(kAlicePassword));
    EXPECT_EQ(query_text(f_.db(), "SELECT smtp_host FROM accounts"), "smtp2.example.test");
}

// The way the advice mends an account's servers: adding the same address again changes the
// account in place, so its drafts, kept nowhere else, stay with it.
TEST_F(AccountCommands, ReAddWithOtherServersKeepsTheDrafts) {
    const int64_t id = f_.value("add_account", add_args(kAlice, kAlicePassword))["id"];
    // Ids are collected in a set, so the comparison with list_drafts does not depend on the order
    // of the list. The subjects are checked separately in the database, by id.
    std::set<int64_t> drafts;
    for (const char* subject : {"Tilbud", "Mødereferat"}) {
        const json draft = {{"id", nullptr}, {"account_id", id}, {"subject", subject}, {"to_addrs", kBob}, {"body", "Hej"}};
        drafts.insert(f_.value("save_draft", {{"draft", draft}}).get<int64_t>());
    }
    json mended = add_args(kAlice, kAlicePassword, "smtp2.example.test");
    mended["smtpPort"] = 587;
    auto again = f_.value("add_account", mended);
    EXPECT_EQ(again["id"], id);
    EXPECT_EQ(again["smtp_host"], "smtp2.example.test");
    EXPECT_EQ(again["smtp_port"], 587);
    std::set<int64_t> listed;
    for (const auto& d : f_.value("list_drafts", {{"accountId", id}})) listed.insert(d["id"].get<int64_t>());
    EXPECT_EQ(listed, drafts);
    EXPECT_EQ(query_text(f_.db(), "SELECT group_concat(subject, '|') FROM (SELECT subject FROM drafts ORDER BY id)"),
              "Tilbud|Mødereferat");
}

// A re-add (after the password was changed at the provider) whose row cannot be stored after its
// trial login: the password stored before is put back and the row, its inbox included, stays as it was.
TEST_F(AccountCommands, AReAddWhoseRowCannotBeStoredKeepsTheAccountAsItWas) {
    f_.value("add_account", add_args(kBob, kBobPassword));
    // The first add stored the same password that the second one will send. Planting a different
    // value makes the two cases distinguishable: only a real restore brings
    // "bobs-earlier-password" back.
    put_secret(kBob, "bobs-earlier-password");
    // Flattens the account's server fields and its folders with their roles into one string, so a
    // single comparison before and after catches a change in any of them.
    const std::string row_sql =
        "SELECT (SELECT group_concat(host || '|' || port || '|' || smtp_host || '|' || smtp_port || '|' || cred_kind) "
        "FROM accounts) || ' / ' || (SELECT group_concat(name || ':' || role) FROM mailboxes)";
    const std::string before = query_text(f_.db(), row_sql);
    // Makes every insert into mailboxes abort, so the login succeeds and the failure comes while
    // storing. The changed SMTP host in the next call would show in the row if the account update
    // had not been undone with it.
    f_.exec("CREATE TRIGGER refuse_inbox BEFORE INSERT ON mailboxes BEGIN SELECT RAISE(ABORT, 'no inbox'); END");
    auto err = f_.error("add_account", add_args(kBob, kBobPassword, "smtp2.example.test"));
    f_.exec("DROP TRIGGER refuse_inbox");
    EXPECT_EQ(err["class"], "local") << err.dump();
    EXPECT_EQ(stored_secret(kBob), std::optional<std::string>("bobs-earlier-password"));
    EXPECT_EQ(query_text(f_.db(), row_sql), before);
}

// An address has one entry per kind of credential. Adding it with a password has to clear the
// refresh token, or a secret for a sign-in no longer used would stay in the keyring.
TEST_F(AccountCommands, SwitchingKindRemovesTheOtherSecret) {
    put_secret("oauth2:" + kBob, "old-refresh-token");
    f_.value("add_account", add_args(kBob, kBobPassword));
    EXPECT_FALSE(stored_secret("oauth2:" + kBob).has_value());
    EXPECT_TRUE(stored_secret(kBob).has_value());
}

TEST_F(AccountCommands, RemoveLeavesNoRowAndNoSecret) {
    auto v = f_.value("add_account", add_args(kAlice, kAlicePassword));
    const std::string id = std::to_string(v["id"].get<int64_t>());
    // Rows in messages, drafts and a second mailbox give the removal dependants to clear, beyond
    // what add_account creates itself.
    f_.exec("INSERT INTO messages (account_id, mailbox_id, uid, subject, body) SELECT account_id, id, 7, 'hej', 'tekst' "
            "FROM mailboxes WHERE name = 'INBOX'");
    f_.exec("INSERT INTO drafts (account_id) VALUES (" + id + ")");
    f_.exec("INSERT INTO mailboxes (account_id, name) VALUES (" + id + ", 'Extra')");

    EXPECT_TRUE(f_.value("remove_account", {{"accountId", v["id"]}}).is_null());
    auto tables = [&] {
        std::vector<std::string> out;
        // The table names come from the schema, so a table added later is checked too without
        // changing this test. Left out are SQLite's own tables, the full-text tables, and
        // focus_settings.
        auto st = Stmt::prepare(f_.db(), "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                         "'sqlite_%' AND name NOT LIKE 'messages_fts%' AND name <> 'focus_settings'");
        EXPECT_TRUE(st.ok());
        while (*st->step()) out.push_back(*st->get_text(0));
        return out;
    }();
    // Without this, an empty list of tables would let the loop below pass without checking
    // anything.
    EXPECT_GT(tables.size(), 5u);
    for (const auto& t : tables) EXPECT_EQ(rows(t), 0) << t;
    // The full-text index was left out of the row counts, so it is asked by search instead: the
    // word from the deleted body must no longer be found.
    EXPECT_EQ(query_int(f_.db(), "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'tekst'"), 0);
    EXPECT_FALSE(stored_secret(kAlice).has_value());
}

// The account's kept synchronisation sessions stay while it does, and are logged out with it.
TEST_F(AccountCommands, RemoveIsRefusedWhileSynchronisingAndKeepsTheSecretIfTheDeleteFails) {
    auto v = f_.value("add_account", add_args(kBob, kBobPassword));
    const int64_t id = v["id"];
    AccountInfo account;
    account.id = id;
    account.email = kBob;
    account.host = "127.0.0.1";
    account.port = dovecot().tls_port();
    const LoginCredential pw = PasswordCredential{kBob, kBobPassword};
    // A real session is opened and given to the shared pool as an idle one. The pool's count and
    // the server's own count of connections can then both tell whether it was kept or closed.
    auto kept = open_imap_session(account, pw);
    ASSERT_TRUE(kept.ok()) << error_chain_text(kept.error());
    SessionPool::shared().give_back(account, pw, std::move(*kept));
    ASSERT_EQ(SessionPool::shared().idle_count(id), 1u);
    {
        // While the guard lives, the account counts as synchronising and its removal is refused as
        // busy. The inner block ends it, so the next removal gets as far as the delete.
        auto guard = begin_account_sync(f_.app(), id);
        ASSERT_TRUE(guard.has_value());
        auto err = f_.error("remove_account", {{"accountId", id}});
        EXPECT_EQ(err["class"], "busy");
        EXPECT_EQ(err["retryable"], true);
        EXPECT_EQ(err["detail"], "kontoen synkroniseres lige nu; prøv at fjerne den igen om et øjeblik");
        EXPECT_EQ(rows("accounts"), 1);
    }
    // Lets the removal fail at the database. The secret, the idle session and the connection at
    // the server must all survive that, since the account is still there and needs them.
    f_.exec("CREATE TRIGGER keep BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto err = f_.error("remove_account", {{"accountId", id}});
    EXPECT_EQ(err["class"], "local");
    EXPECT_EQ(rows("accounts"), 1);
    EXPECT_EQ(stored_secret(kBob), std::optional<std::string>(kBobPassword));
    EXPECT_EQ(SessionPool::shared().idle_count(id), 1u);
    EXPECT_EQ(dovecot().connections_settle_at(kBob, 1), 1);
    f_.exec("DROP TRIGGER keep");
    EXPECT_TRUE(f_.value("remove_account", {{"accountId", id}}).is_null());
    EXPECT_EQ(SessionPool::shared().idle_count(id), 0u);
    // Asked of the server and not just of the pool: a session dropped from the pool without being
    // closed would still be counted here.
    EXPECT_EQ(dovecot().connections_settle_at(kBob, 0), 0);
    // Removing an account that does not exist succeeds with null, so a repeated removal is no
    // error.
    EXPECT_TRUE(f_.value("remove_account", {{"accountId", 424242}}).is_null());
}

TEST(AccountResponse, TwelveKeysInOrder) {
    AccountInfo a;
    a.id = 3;
    a.email = "x@y.dk";
    auto j = account_to_response(a);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The order is not alphabetical, so the test holds only while the response uses a JSON type
    // that keeps insertion order; plain nlohmann::json sorts its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "host", "port", "mailbox", "smtp_host", "smtp_port",
                                              "sent_mailbox", "uidvalidity", "last_uid", "signature", "cred_kind"}));
    EXPECT_EQ(account_vanished_error().cls, ErrorClass::Local);
}

// Credential sources.

TEST(CredentialSources, AppPasswordRules) {
    const AppPasswordSource src;
    const std::string who = "rules@example.test";
    drop_secret(who);
    // Blank means blank in Unicode too: the last case is a no-break space and an ideographic
    // space. A refused save must not create an entry.
    for (const std::string empty : {"", "   \t ", "\u00a0\u3000"}) {
        Status st = src.save(who, empty);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().text, "adgangskoden er tom");
        EXPECT_FALSE(stored_secret(who).has_value());
    }
    // White space inside the password goes as well, here a space, an em space and a tab, not just
    // that at the ends.
    ASSERT_TRUE(src.save(who, " abcd efgh\u2003ijkl\tmnop ").ok());
    EXPECT_EQ(stored_secret(who), std::optional<std::string>("abcdefghijklmnop"));
    ASSERT_TRUE(src.save(who, "new").ok());
    EXPECT_EQ(stored_secret(who), std::optional<std::string>("new"));

    put_secret(who, "with spaces kept");  // stored by other means: load does not strip
    auto c = src.load(who, "the user");
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(std::get<PasswordCredential>(*c).password, "with spaces kept");
    EXPECT_EQ(std::get<PasswordCredential>(*c).user, "the user");

    EXPECT_TRUE(src.remove(who).ok());
    EXPECT_TRUE(src.remove(who).ok());  // nothing there: still success
    auto missing = src.load(who, who);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text, "ingen adgangskode gemt for " + who);
    // Not a disk fault: the password is to be given again, as after a refused login.
    CommandError described = describe_error(missing.error());
    // The detail joins the error's text and its cause with a dash.
    EXPECT_EQ(described.detail, "ingen adgangskode gemt for " + who + " — ingen post i nøgleringen");
    EXPECT_EQ(described.cls, ErrorClass::Auth);
    EXPECT_EQ(serialize_command_error(described)["action"],
              "Adgangskoden til kontoen er ikke gemt i nøgleringen. Klik på Forbind igen ved kontoen, og indsæt "
              "app-adgangskoden.");
    // Removing is a success for this source too when nothing was ever stored under its key.
    EXPECT_TRUE(MicrosoftOAuthSource().remove(who).ok());
}

// Only the exact text "oauth2" selects the OAuth source. Other case, a trailing blank, an empty or
// an unknown kind falls back to the app password.
TEST(CredentialSources, ChoiceByKind) {
    EXPECT_TRUE(credential_source_for("oauth2").is_oauth());
    for (const char* k : {"app_password", "", "OAuth2", "oauth2 ", "x"}) EXPECT_FALSE(credential_source_for(k).is_oauth()) << k;
}

TEST(CredentialSources, MicrosoftRefreshOnEveryLoadAndRotation) {
    const std::string who = "ms@example.test";
    // The replies are used up in order, one per token request: a rotation, a success without a new
    // refresh token, then three refusals. An additional request anywhere below would shift all
    // that follow.
    testsrv::FakeTokenServer srv(json::array({
        {{"status", 200}, {"body", R"({"access_token":"AT1","refresh_token":"RT-new"})"}},
        {{"status", 200}, {"body", R"({"access_token":"AT2"})"}},
        {{"status", 400}, {"body", R"({"error":"invalid_grant","error_description":"revoked"})"}},
        {{"status", 503}, {"body", "<html>" + std::string(900 * 1024, 'x') + "</html>"}},
        {{"status", 429}, {"body", ""}},
    }));
    // The settings are global to the process, so the earlier ones are kept and put back at the end
    // for the tests that run later.
    const MicrosoftSettings saved = microsoft_settings();
    MicrosoftSettings s;
    s.authority = srv.authority();
    set_microsoft_settings(s);
    const MicrosoftOAuthSource src;

    drop_secret("oauth2:" + who);
    auto none = src.load(who, who);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().text, "ingen Microsoft-adgang gemt for " + who);
    // With no token stored, the load fails before it contacts the server, which also leaves the
    // first scripted reply for the load below.
    EXPECT_TRUE(srv.requests().empty());

    Status empty = src.save(who, "");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().text, "der kom intet token fra Microsoft");

    ASSERT_TRUE(src.save(who, "RT-old").ok());
    auto first = src.load(who, who);
    ASSERT_TRUE(first.ok()) << describe_error(first.error()).detail;
    EXPECT_EQ(std::get<OAuth2Credential>(*first).access_token, "AT1");
    // The reply brought a new refresh token, and it has replaced RT-old in the keyring by the time
    // load returns.
    EXPECT_EQ(stored_secret("oauth2:" + who), std::optional<std::string>("RT-new"));

    auto second = src.load(who, who);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(std::get<OAuth2Credential>(*second).access_token, "AT2");
    // The second reply names no refresh token, which means the current one stays valid; writing an
    // empty value here would lock the account out.
    EXPECT_EQ(stored_secret("oauth2:" + who), std::optional<std::string>("RT-new"));

    // No refusal, whatever its kind, drops or changes the stored token.
    const std::vector<std::pair<ErrorClass, std::string>> refusals = {
        {ErrorClass::Auth, "Microsofts tokenserver svarede 400 (invalid_grant): »revoked«"},
        {ErrorClass::Network, "Microsofts tokenserver svarede 503"},
        {ErrorClass::RateLimit, "Microsofts tokenserver svarede 429"},
    };
    for (const auto& [cls, detail] : refusals) {
        auto refused = src.load(who, who);
        ASSERT_FALSE(refused.ok());
        CommandError described = describe_error(refused.error());
        EXPECT_EQ(described.cls, cls) << detail;
        // An exact match, so the 900 KiB page sent with the 503 must not leak into the text shown
        // to the user.
        EXPECT_EQ(described.detail, detail);
        // Only a refusal of the sign-in itself sends the user to sign in again.
        EXPECT_EQ(described.action.find("Forbind igen") != std::string::npos, cls == ErrorClass::Auth) << detail;
        EXPECT_EQ(described.action.find("app-adgangskode"), std::string::npos) << detail;
        EXPECT_EQ(stored_secret("oauth2:" + who), std::optional<std::string>("RT-new")) << detail;
    }

    auto reqs = srv.requests();
    // Two successes and three refusals. Each load made its own request, so no access token was
    // reused, and neither the load without a token nor the empty save sent one.
    ASSERT_EQ(reqs.size(), 5u);
    // The '&' on both sides pins the whole parameter value. The second request already carrying
    // RT-new proves that the rotated token is read back and used.
    EXPECT_NE(reqs[0]["body"].get<std::string>().find("&refresh_token=RT-old&"), std::string::npos);
    EXPECT_NE(reqs[1]["body"].get<std::string>().find("&refresh_token=RT-new&"), std::string::npos);
    EXPECT_TRUE(src.remove(who).ok());
    EXPECT_FALSE(stored_secret("oauth2:" + who).has_value());
    set_microsoft_settings(saved);
}

}  // namespace
}  // namespace lunaro
