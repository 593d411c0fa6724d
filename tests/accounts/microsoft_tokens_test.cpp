// Microsoft token requests against an HTTPS fake of the token endpoint.
#include <gtest/gtest.h>

#include <chrono>

#include "accounts/microsoft_tokens.h"
#include "core/error_model.h"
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

TEST(TokenRequest, AnswersAreMappedToErrors) {
    struct Case {
        int status;
        std::string body;
        std::string detail;  // the whole CommandError detail
        ErrorClass cls;
    };
    const std::string shape = "tokensvaret havde en form, vi ikke forstod";
    const std::string said = "Microsofts tokenserver svarede ";
    const std::string html = "<!DOCTYPE html><html><body>" + std::string(900 * 1024, 'x') + "</body></html>";
    const std::string long_words(10 * 1024, 'w');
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
        // A page or nothing at all: the status alone.
        {503, "", said + "503", ErrorClass::Network},
        {500, html, said + "500", ErrorClass::Network},
        {502, R"({"error":"bad_gateway","error_description":5})", said + "502", ErrorClass::Network},
        {400, R"({"error":"","error_description":null})", said + "400", ErrorClass::Auth},
        // The provider's words without controls or direction marks; line breaks become spaces.
        {400,
         R"({"error":"invalid\u0007_grant","error_description":"AADSTS70008: expired.\r\nTrace ID: 1\u001b[2J\u202e\u0085"})",
         said + "400 (invalid_grant): »AADSTS70008: expired. Trace ID: 1[2J«", ErrorClass::Auth},
        // Long words are cut: the code after 100 octets, the description after 300.
        {400, R"({"error":")" + long_words + R"(","error_description":")" + long_words + R"("})",
         said + "400 (" + long_words.substr(0, 100) + "…): »" + long_words.substr(0, 300) + "…«", ErrorClass::Auth},
        {400, R"({"error":"invalid_grant","error_description":")" + std::string(299, 'a') + R"(\u00e6"})",
         said + "400 (invalid_grant): »" + std::string(299, 'a') + "…«", ErrorClass::Auth},
        {200, R"({"error":"invalid_grant"})", shape, ErrorClass::Unknown},
        {200, R"({"access_token":5})", shape, ErrorClass::Unknown},
        {200, "not json", shape, ErrorClass::Unknown},
        {302, R"({"access_token":"fine"})", "", ErrorClass::Unknown},
    };
    for (const auto& c : cases) {
        // Bodies go out as Latin-1 bytes, so "\u00ff\u00fe" arrives as FF FE.
        FakeTokenServer srv(json::array({{{"status", c.status}, {"body", c.body}, {"raw", true}}}));
        PointedAt pointed(srv);
        auto r = request_microsoft_tokens("grant_type=refresh_token");
        if (c.status == 302) {
            ASSERT_TRUE(r.ok()) << "a status outside 400-599 is read as an answer";
            EXPECT_EQ(r->access_token, "fine");
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.status << " " << c.body.substr(0, 200);
        auto ce = describe_error(r.error());
        EXPECT_EQ(ce.cls, c.cls) << c.body.substr(0, 200);
        if (c.detail == shape) EXPECT_EQ(ce.detail.rfind(shape, 0), 0u) << ce.detail;
        else EXPECT_EQ(ce.detail, c.detail);
    }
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
