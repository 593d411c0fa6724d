// Microsoft token requests against an HTTPS fake of the token endpoint.
#include <gtest/gtest.h>

#include <chrono>

#include "accounts/microsoft_tokens.h"
#include "accounts/credentials.h"
#include "core/error_model.h"
#include "platform/keyring.h"
#include "base/base64.h"
#include "support/imap_servers.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testsrv::FakeTokenServer;

std::string b64url(const std::string& s) {
    std::string t = base64_encode(s);
    for (char& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
}

class PointedAt {
public:
    explicit PointedAt(const FakeTokenServer& srv, std::chrono::milliseconds timeout = TOKEN_REQUEST_TIMEOUT)
        : saved_(microsoft_settings()) {
        MicrosoftSettings s;
        s.authority = srv.authority();
        s.timeout = timeout;
        set_microsoft_settings(s);
    }
    ~PointedAt() { set_microsoft_settings(saved_); }

private:
    MicrosoftSettings saved_;
};

TEST(PercentEncode, KeepsUnreservedAndEncodesTheRest) {
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percent_encode("a b/c=d+é"), "a%20b%2Fc%3Dd%2B%C3%A9");
    EXPECT_EQ(percent_encode("https://x/y"), "https%3A%2F%2Fx%2Fy");
}

TEST(IdToken, AddressFromClaims) {
    struct Case {
        std::string token;
        std::string email;
    };
    const std::vector<Case> cases = {
        {"h." + b64url(R"({"email":"a@x.dk","preferred_username":"b@y.dk"})") + ".sig", "a@x.dk"},
        {"h." + b64url(R"({"preferred_username":"b@y.dk"})") + ".sig", "b@y.dk"},
        {"h." + b64url(R"({"email":"nope","preferred_username":"b@y.dk"})") + ".sig", ""},
        {"h." + b64url(R"({"email":null,"preferred_username":"b@y.dk"})") + ".sig", "b@y.dk"},
        {"h." + b64url(R"({"email":"a@x.dk"}  )"), "a@x.dk"},  // a single dot: the rest is the payload
        {"no-dot-at-all", ""},
        {"h.not+base64/url.sig", ""},
        {"h." + b64url("not json") + ".s", ""},
        {"h." + b64url(R"({"email":"a@x.dk"} x)") + ".s", ""},
        {"h." + b64url(R"({"email":5})") + ".s", ""},
        // The address is stored as it is, so one unfit to be is none.
        {"h." + b64url(R"({"email":")" + std::string(247, 'a') + R"(@x.test"})") + ".s", std::string(247, 'a') + "@x.test"},
        {"h." + b64url(R"({"email":")" + std::string(248, 'a') + R"(@x.test"})") + ".s", ""},
        {"h." + b64url(R"({"email":"a\u0007@x.test","preferred_username":"b@y.dk"})") + ".s", ""},
        {"h." + b64url(R"({"email":"\u202ea@x.test"})") + ".s", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(email_from_id_token(c.token), c.email) << c.token;
}

TEST(TokenRequest, RefreshFormBodyAndSuccessfulAnswer) {
    const std::string id_token = "h." + b64url(R"({"email":"me@outlook.test"})") + ".s";
    FakeTokenServer srv(json::array({{{"status", 200},
                                      {"body", json{{"access_token", "AT"}, {"refresh_token", "RT2"}, {"id_token", id_token}}
                                                   .dump()}}}));
    PointedAt pointed(srv);
    auto r = request_microsoft_tokens(refresh_token_form("old/refresh=token"));
    ASSERT_TRUE(r.ok()) << describe_error(r.error()).detail;
    EXPECT_EQ(r->access_token, "AT");
    EXPECT_EQ(r->refresh_token, "RT2");
    EXPECT_EQ(r->email, "me@outlook.test");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["path"], "/common/oauth2/v2.0/token");
    EXPECT_EQ(reqs[0]["content_type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0]["body"],
              "client_id=" + percent_encode(std::string(MICROSOFT_CLIENT_ID)) +
                  "&grant_type=refresh_token&refresh_token=old%2Frefresh%3Dtoken&scope="
                  "https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20https%3A%2F%2Foutlook.office.com%2FSMTP.Send"
                  "%20offline_access%20openid%20email");
}

TEST(TokenRequest, AuthorizationCodeFormBody) {
    FakeTokenServer srv(json::array({{{"status", 200}, {"body", R"({"access_token":"A"})"}}}));
    PointedAt pointed(srv);
    auto r = exchange_authorization_code("co de", "ver~ifier", 53682);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->refresh_token, "");
    EXPECT_EQ(r->email, "");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string body = reqs[0]["body"];
    EXPECT_EQ(body.rfind("client_id=" + percent_encode(std::string(MICROSOFT_CLIENT_ID)) +
                             "&grant_type=authorization_code&code=co%20de&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682"
                             "&code_verifier=ver~ifier&scope=",
                         0),
              0u)
        << body;
}

// Every answer of the token endpoint to a refresh of a stored account, in turn from one fake: what
// the account's credential source tells, and which refresh token stays stored. The status decides
// before the body; an answer is taken only whole.
TEST(TokenRequest, AnswersAreToldAndStoredByTheirStatusFirst) {
    struct Case {
        int status;
        std::string body;
        std::string told;  // the whole CommandError detail; "" for an answer taken
        ErrorClass cls;
        std::string stored = "RT-stored";  // the refresh token stored afterwards
        std::string access = "";           // the access token of an answer taken
    };
    const std::string shape = "tokensvaret havde en form, vi ikke forstod — ";
    const std::string said = "Microsofts tokenserver svarede ";
    const std::string unusable = "Microsofts tokensvar kunne ikke bruges — ";
    const std::string bad_chars = " indeholder tegn, der ikke hører hjemme i et token";
    const std::string html = "<!DOCTYPE html><html><body>" + std::string(900 * 1024, 'x') + "</body></html>";
    const std::string long_words(10 * 1024, 'w');
    // Past the answer bound of 1 MiB, yet a refusal in its words.
    const std::string huge_refusal = R"({"error":"invalid_grant","error_description":")" +
                                     std::string(1024 * 1024, 'd') + R"("})";
    auto token_answer = [](const std::string& access, const std::string& refresh_member = "") {
        return R"({"access_token":)" + json(access).dump(-1, ' ', true) + (refresh_member.empty() ? "" : "," + refresh_member) + "}";
    };
    const std::string fine = token_answer("fine", R"("refresh_token":"RT-new")");
    const std::string at_bound(32 * 1024, 'a');
    const std::string past_bound(32 * 1024 + 1, 'a');
    // A token of Microsoft's shape: a JWT of some kilobytes; a consumer refresh token's characters.
    const std::string jwt = "eyJ0eXAiOiJKV1QiLCJhbGciOiJSUzI1NiJ9." + std::string(4000, 'Q') + "." + std::string(342, '-');
    const std::string msa_refresh = "M.C105_BAY.-CVbe!*!$Nx0~Az9+/=";
    const std::vector<Case> cases = {
        {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})",
         said + "400 (invalid_grant): »AADSTS70008: expired«", ErrorClass::Auth},
        {401, R"({"error":"invalid_client"})", said + "401 (invalid_client)", ErrorClass::Auth},
        {400, "plain text", said + "400", ErrorClass::Auth},
        {400, R"({"other":1})", said + "400", ErrorClass::Auth},
        {599, R"({"error":"x"})", said + "599 (x)", ErrorClass::Network},
        {500, R"({"error":"server_error","error_description":"try later"})", said + "500 (server_error): »try later«",
         ErrorClass::Network},
        {429, R"({"error":"temporarily_unavailable"})", said + "429 (temporarily_unavailable)", ErrorClass::RateLimit},
        {499, R"({"error":"y"})", said + "499 (y)", ErrorClass::Auth},
        {400, "\u00ff\u00fe", said + "400", ErrorClass::Auth},  // not UTF-8 on the wire
        {401, "Adgang n\u00e6gtet", said + "401", ErrorClass::Auth},  // Latin-1 on the wire
        // A page or nothing at all: the status alone.
        {503, "", said + "503", ErrorClass::Network},
        {500, html, said + "500", ErrorClass::Network},
        {502, R"({"error":"bad_gateway","error_description":5})", said + "502", ErrorClass::Network},
        {400, R"({"error":"","error_description":null})", said + "400", ErrorClass::Auth},
        // A body past the bound hides neither a refusal (and its "Forbind igen") nor a wait.
        {401, huge_refusal, said + "401", ErrorClass::Auth},
        {429, huge_refusal, said + "429", ErrorClass::RateLimit},
        {503, huge_refusal, said + "503", ErrorClass::Network},
        // The provider's words without controls or direction marks; any white space, line
        // separators too, becomes one space.
        {400,
         R"({"error":"invalid\u0007_grant","error_description":"AADSTS70008: expired.\r\nTrace ID: 1\u001b[2J\u202e\u0085"})",
         said + "400 (invalid_grant): »AADSTS70008: expired. Trace ID: 1[2J«", ErrorClass::Auth},
        {400, R"({"error":"e","error_description":"a\u2028b\u2029c\u00a0\td \u0007 e"})", said + "400 (e): »a b c d e«",
         ErrorClass::Auth},
        // Long words are cut: the code after 100 octets, the description after 300.
        {400, R"({"error":")" + long_words + R"(","error_description":")" + long_words + R"("})",
         said + "400 (" + long_words.substr(0, 100) + "…): »" + long_words.substr(0, 300) + "…«", ErrorClass::Auth},
        {400, R"({"error":"invalid_grant","error_description":")" + std::string(299, 'a') + R"(\u00e6"})",
         said + "400 (invalid_grant): »" + std::string(299, 'a') + "…«", ErrorClass::Auth},
        // Only a 2xx is an answer to read, whatever it carries.
        {302, fine, said + "302, hvor et tokensvar var ventet", ErrorClass::Unknown},
        {399, fine, said + "399, hvor et tokensvar var ventet", ErrorClass::Unknown},
        {600, fine, said + "600, hvor et tokensvar var ventet", ErrorClass::Unknown},
        {999, fine, said + "999, hvor et tokensvar var ventet", ErrorClass::Unknown},
        {201, fine, "", ErrorClass::Unknown, "RT-new", "fine"},
        {200, R"({"error":"invalid_grant"})", shape + "missing field `access_token`", ErrorClass::Unknown},
        {200, R"({"access_token":5})", shape + "missing field `access_token`", ErrorClass::Unknown},
        {200, R"({"access_token":"a","refresh_token":5})", shape + "invalid type of field `refresh_token`",
         ErrorClass::Unknown},
        {200, "not json", shape + "the answer is not JSON", ErrorClass::Unknown},
        {200, "\u00ff", "kunne ikke læse tokensvaret — the answer is not valid UTF-8", ErrorClass::Unknown},
        {200, token_answer(std::string(1024 * 1024, 'a')), "kunne ikke læse tokensvaret — svaret var større end 1048576 byte",
         ErrorClass::Unknown},
        // A token answer is taken whole or not at all.
        {200, token_answer(jwt, R"("refresh_token":")" + msa_refresh + "\""), "", ErrorClass::Unknown, msa_refresh, jwt},
        {200, token_answer(at_bound), "", ErrorClass::Unknown, "RT-stored", at_bound},
        {200, token_answer("a", R"("refresh_token":null)"), "", ErrorClass::Unknown, "RT-stored", "a"},
        {200, token_answer("", R"("refresh_token":"RT-new")"), unusable + "adgangstokenet er tomt", ErrorClass::Unknown},
        {200, token_answer("   ", R"("refresh_token":"RT-new")"), unusable + "adgangstokenet" + bad_chars,
         ErrorClass::Unknown},
        {200, token_answer("AT\r\nX"), unusable + "adgangstokenet" + bad_chars, ErrorClass::Unknown},
        {200, token_answer(std::string("A\0T", 3)), unusable + "adgangstokenet" + bad_chars, ErrorClass::Unknown},
        {200, token_answer("A T"), unusable + "adgangstokenet" + bad_chars, ErrorClass::Unknown},
        {200, token_answer("A\x7fT"), unusable + "adgangstokenet" + bad_chars, ErrorClass::Unknown},
        {200, token_answer("AT\u00e6"), unusable + "adgangstokenet" + bad_chars, ErrorClass::Unknown},
        {200, token_answer(past_bound), unusable + "adgangstokenet er længere end 32768 byte", ErrorClass::Unknown},
        {200, token_answer(std::string(1000 * 1000, 'a'), R"("refresh_token":"RT-new")"),
         unusable + "adgangstokenet er længere end 32768 byte", ErrorClass::Unknown},
        {200, token_answer("a", R"("refresh_token":"   ")"), unusable + "opdateringstokenet" + bad_chars,
         ErrorClass::Unknown},
        {200, token_answer("a", R"("refresh_token":"RT\r\nInjected")"), unusable + "opdateringstokenet" + bad_chars,
         ErrorClass::Unknown},
        {200, token_answer("a", R"("refresh_token":"RT\u0000x")"), unusable + "opdateringstokenet" + bad_chars,
         ErrorClass::Unknown},
        {200, token_answer("a", R"("refresh_token":"")"), unusable + "opdateringstokenet er tomt", ErrorClass::Unknown},
        {200, token_answer("a", R"("refresh_token":")" + past_bound + "\""),
         unusable + "opdateringstokenet er længere end 32768 byte", ErrorClass::Unknown},
    };
    // Bodies go out as Latin-1 bytes, so "\u00ff\u00fe" arrives as FF FE.
    json answers = json::array();
    for (const auto& c : cases) answers.push_back({{"status", c.status}, {"body", c.body}, {"raw", true}});
    FakeTokenServer srv(answers);
    PointedAt pointed(srv);
    set_credential_store(make_memory_credential_store());
    const std::string reconnect = "Microsoft afviste kontoens adgang. Klik på Forbind igen ved kontoen, og log ind hos "
                                  "Microsoft igen. Kontoens post og kladder bliver, hvor de er.";
    const MicrosoftOAuthSource source;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 120));
        ASSERT_TRUE(source.restore_secret("a@x.test", "RT-stored").ok());
        auto r = source.load("a@x.test", "a@x.test");
        // Each row asks once, so a row that fails still leaves the next its own answer.
        if (c.told.empty()) {
            if (r.ok()) EXPECT_EQ(std::get<OAuth2Credential>(*r).access_token, c.access);
            else ADD_FAILURE() << describe_error(r.error()).detail;
        } else if (r.ok()) {
            ADD_FAILURE() << "taken, told: " << c.told;
        } else {
            auto ce = describe_error(r.error());
            EXPECT_EQ(ce.detail, c.told);
            EXPECT_EQ(ce.cls, c.cls);
            EXPECT_EQ(ce.action, c.cls == ErrorClass::Auth ? reconnect : "");
        }
        auto stored = source.read_secret("a@x.test");
        EXPECT_EQ(stored.ok() ? *stored : "<none>", c.stored);
    }
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), cases.size());
    for (const auto& q : reqs) EXPECT_NE(q["body"].get<std::string>().find("&refresh_token=RT-stored&"), std::string::npos);
}

TEST(TokenRequest, NoAnswerWithinTheTimeOutIsUnreachable) {
    FakeTokenServer srv(json::array({{{"status", 200}, {"body", R"({"access_token":"late"})"}, {"delay", 5}}}));
    PointedAt pointed(srv, std::chrono::milliseconds(700));
    auto r = request_microsoft_tokens("x=y");
    ASSERT_FALSE(r.ok());
    auto ce = describe_error(r.error());
    EXPECT_EQ(ce.detail.rfind("kunne ikke nå Microsofts tokenserver", 0), 0u) << ce.detail;
    EXPECT_EQ(ce.cls, ErrorClass::Network);
}

}  // namespace
}  // namespace lunaro
