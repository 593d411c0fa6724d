// The focus service client against the fake service over HTTPS (the per-run test CA) and HTTP.
#include "focus/focus_client.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>

#include "support/focus_server.h"

using namespace lunaro;
using lunaro::testsrv::FakeFocusServer;
using nlohmann::json;

namespace {

constexpr const char* kUnreachable = "Fokus-serveren kan ikke nås lige nu";
constexpr const char* kUnreadable = "kunne ikke læse svaret fra Fokus-serveren";

// The whole chain as the focus worker shows it.
std::string chain(const Error& e) {
    std::string text = e.text;
    for (const Error* c = e.cause.get(); c; c = c->cause.get()) text += ": " + c->text;
    return text;
}

class FocusClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = new FakeFocusServer(true); }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        ::setenv("LUNARO_AI_API_URL", server->base().c_str(), 1);
        set_focus_http_timeout_for_tests(std::chrono::seconds(20));
        server->script(json::array());
        before = server->requests().size();
    }
    void TearDown() override {
        ::unsetenv("LUNARO_AI_API_URL");
        set_focus_http_timeout_for_tests(std::chrono::seconds(FOCUS_HTTP_TIMEOUT_SECS));
    }
    size_t sent() { return server->requests().size() - before; }

    static FakeFocusServer* server;
    size_t before = 0;
};
FakeFocusServer* FocusClient::server = nullptr;

TEST_F(FocusClient, SendsTheHeadersInOrderAndTheBodyUnchanged) {
    server->set_tokens({{"kode", " tok en "}});
    server->script(json::array({{{"status", 200}, {"body", "{\"ok\":1}"}}}));
    const std::string body = "{\"schema_version\":1,\"tekst\":\"æøå\"}";
    auto r = post_focus_request("/focus/classify", std::string(" tok en "), body);
    ASSERT_TRUE(r.ok()) << chain(r.error());
    EXPECT_EQ(*r, "{\"ok\":1}");
    auto req = server->requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/v1/ai/focus/classify");
    EXPECT_EQ(req.body, body);
    std::vector<std::string> ours;
    for (const auto& h : req.headers) {
        std::string name = h.substr(0, h.find(':'));
        if (name == "content-type" || name == "accept" || name == "authorization") ours.push_back(h);
        EXPECT_NE(name, "Expect") << h;
        EXPECT_NE(name, "Accept") << "libcurl's own Accept is replaced";
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"content-type: application/json; charset=utf-8", "accept: application/json",
                                              "authorization: Bearer  tok en "}));

    // Without a token there is no authorization header.
    auto a = post_focus_request("activate", std::nullopt, "{}");
    EXPECT_EQ(server->requests().back().header("authorization"), "");
}

TEST_F(FocusClient, JudgesEveryStatusAndReadFailure) {
    const std::string url = server->base() + "/focus/classify";
    const std::string latin1_error = "7b226572726f72223a22416467616e67206e" "e6" "67746574227d";  // {"error":"Adgang nægtet"}
    struct Case {
        const char* what;
        json answer;
        bool ok;
        std::string text;  // the reply, or the whole failure chain (a prefix for read failures)
    };
    const Case cases[] = {
        {"200", {{"status", 200}, {"body", "svar"}}, true, "svar"},
        {"204", {{"status", 204}}, true, ""},
        {"200 empty", {{"status", 200}, {"body", ""}}, true, ""},
        {"299", {{"status", 299}, {"body", "x"}}, true, "x"},
        {"300", {{"status", 300}, {"body", "{}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 300 fra " + url + ")"},
        {"302 is not followed",
         {{"status", 302}, {"headers", json::array({json::array({"Location", server->base() + "/activate"})})}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 302 fra " + url + ")"},
        {"401 with an error text", {{"status", 401}, {"body", "{\"error\":\"token tilbagekaldt\"}"}}, false,
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (token tilbagekaldt)"},
        {"413", {{"status", 413}, {"body", "{\"error\":\"for stor\",\"x\":1}"}}, false,
         "Fokus-forsøget indeholdt for meget tekst (for stor)"},
        {"429 in plain text", {{"status", 429}, {"body", "slow down"}}, false,
         "Dagens Fokus-kvote er brugt; der prøves igen i morgen (HTTP 429 fra " + url + ")"},
        {"500 with an empty error", {{"status", 500}, {"body", "{\"error\":\"\"}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen ()"},
        {"error as a number", {{"status", 503}, {"body", "{\"error\":5}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 503 fra " + url + ")"},
        {"error as null", {{"status", 400}, {"body", "{\"error\":null}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 400 fra " + url + ")"},
        {"error as an object", {{"status", 400}, {"body", "{\"error\":{\"m\":\"x\"}}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 400 fra " + url + ")"},
        {"an array body", {{"status", 400}, {"body", "[\"error\"]"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 400 fra " + url + ")"},
        {"exactly 10 MiB", {{"status", 200}, {"size", 10485760}}, true, std::string(10485760, 'a')},
        {"over 10 MiB", {{"status", 200}, {"size", 10485761}}, false, std::string(kUnreadable) + ": "},
        {"not UTF-8", {{"status", 200}, {"body_hex", "7b22ff227d"}}, false, std::string(kUnreadable) + ": "},
        {"401 whose body is not UTF-8", {{"status", 401}, {"body_hex", "ff"}}, false,
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra " + url + ")"},
        {"401 whose error is Latin-1", {{"status", 401}, {"body_hex", latin1_error}}, false,
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra " + url + ")"},
        {"401 over 10 MiB", {{"status", 401}, {"size", 10485761}}, false,
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra " + url + ")"},
        {"429 whose error is Latin-1", {{"status", 429}, {"body_hex", latin1_error}}, false,
         "Dagens Fokus-kvote er brugt; der prøves igen i morgen (HTTP 429 fra " + url + ")"},
        {"429 over 10 MiB", {{"status", 429}, {"size", 10485761}}, false,
         "Dagens Fokus-kvote er brugt; der prøves igen i morgen (HTTP 429 fra " + url + ")"},
        {"500 over 10 MiB", {{"status", 500}, {"size", 10485761}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 500 fra " + url + ")"},
        {"399 with a reply", {{"status", 399}, {"body", "{\"model\":\"m\",\"results\":[]}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 399 fra " + url + ")"},
        {"600 with a reply", {{"status", 600}, {"body", "{\"access_token\":\"t\"}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 600 fra " + url + ")"},
        {"a 1xx is no answer: what follows it is no status line", {{"status", 150}, {"body", "{}"}}, false,
         std::string(kUnreadable) + ": "},
        {"999 with a reply", {{"status", 999}, {"body", "{\"access_token\":\"t\"}"}}, false,
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 999 fra " + url + ")"},
        {"cut mid-body", {{"status", 200}, {"body", std::string(100, 'x')}, {"cut", 10}}, false,
         std::string(kUnreadable) + ": "},
        {"401 cut mid-body", {{"status", 401}, {"body", std::string(100, 'x')}, {"cut", 10}}, false,
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra " + url + ")"},
        {"429 cut mid-body", {{"status", 429}, {"body", std::string(100, 'x')}, {"cut", 10}}, false,
         "Dagens Fokus-kvote er brugt; der prøves igen i morgen (HTTP 429 fra " + url + ")"},
    };
    for (const auto& c : cases) {
        server->script(json::array({c.answer}));
        const size_t n = server->requests().size();
        auto r = post_focus_request("focus/classify", std::string("t"), "{}");
        EXPECT_EQ(server->requests().size(), n + 1) << c.what << ": exactly one request";
        ASSERT_EQ(r.ok(), c.ok) << c.what << ": " << (r.ok() ? std::string("ok") : chain(r.error()));
        if (c.ok) {
            EXPECT_EQ(*r, c.text) << c.what;
        } else if (c.text.back() == ' ') {
            EXPECT_EQ(chain(r.error()).rfind(c.text, 0), 0u) << c.what << ": " << chain(r.error());
            ASSERT_NE(r.error().cause, nullptr) << c.what;
        } else {
            EXPECT_EQ(chain(r.error()), c.text) << c.what;
            EXPECT_EQ(r.error().cause, nullptr) << c.what;
            EXPECT_EQ(r.error().http_status, c.answer["status"].get<int>()) << c.what << ": the status is kept";
        }
    }
}

TEST_F(FocusClient, TheTimeOutCoversTheWholeExchange) {
    // The headers at once, then one byte every 500 ms for 20 s: recent bytes do not extend the
    // time-out. It leaves a loaded sanitizer run the seconds its handshake may take, so that the
    // time-out falls in the body, as the text it asserts needs.
    set_focus_http_timeout_for_tests(std::chrono::milliseconds(5000));
    server->script(json::array({{{"status", 200}, {"body", std::string(40, 'x')}, {"drip", {1, 0.5}}}}));
    auto start = std::chrono::steady_clock::now();
    auto r = post_focus_request("focus/classify", std::string("t"), "{}");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, kUnreadable);
    EXPECT_LT(took, std::chrono::seconds(15));

    set_focus_http_timeout_for_tests(std::chrono::milliseconds(1500));
    server->script(json::array({{{"status", 200}, {"delay", 3}}}));
    auto late = post_focus_request("focus/classify", std::string("t"), "{}");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().text, kUnreachable);
}

TEST_F(FocusClient, RefusesWhatMustNotBeSent) {
    struct Case {
        const char* what;
        std::string base;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {"a token with a line feed", server->base(), std::string("tok\r\nX-Injected: 1")},
        {"a token with DEL", server->base(), std::string("tok\x7f")},
        {"a base with a leading blank", " " + server->base(), std::string("t")},
        {"a base with a trailing blank", server->base() + " ", std::string("t")},
        {"plain http off this machine", "http://192.0.2.1:9/api/v1/ai", std::string("t")},
        {"a user and password in the address",
         "https://user:secret@127.0.0.1:" + std::to_string(server->port()) + "/api/v1/ai", std::string("t")},
        {"no scheme", "127.0.0.1/api", std::string("t")},
    };
    for (const auto& c : cases) {
        ::setenv("LUNARO_AI_API_URL", c.base.c_str(), 1);
        const size_t n = server->requests().size();
        auto r = post_focus_request("activate", c.token, "{}");
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().text, kUnreachable) << c.what;
        EXPECT_NE(r.error().cause, nullptr) << c.what;
        EXPECT_EQ(chain(r.error()).find("secret"), std::string::npos) << c.what;
        EXPECT_EQ(chain(r.error()).find("Injected"), std::string::npos) << c.what;
        EXPECT_EQ(server->requests().size(), n) << c.what << ": nothing sent";
    }
}

TEST_F(FocusClient, UnverifiedServersAreUnreachable) {
    FakeFocusServer untrusted(true, "/api/v1/ai", "untrusted");
    FakeFocusServer wrong_name(true, "/api/v1/ai", "wrongname");
    for (auto* s : {&untrusted, &wrong_name}) {
        ::setenv("LUNARO_AI_API_URL", s->base().c_str(), 1);
        auto r = post_focus_request("activate", std::nullopt, "{}");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().text, kUnreachable);
        EXPECT_TRUE(s->requests().empty()) << "the request itself was never sent";
    }
    ::setenv("LUNARO_AI_API_URL", ("https://127.0.0.1:1" + std::string("/api")).c_str(), 1);
    auto refused = post_focus_request("activate", std::nullopt, "{}");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text, kUnreachable);
}

TEST_F(FocusClient, PlainHttpToThisMachine) {
    FakeFocusServer plain(false, "/base");
    plain.set_tokens({{"k", "t"}});
    ::setenv("LUNARO_AI_API_URL", (plain.base() + "///").c_str(), 1);
    auto r = post_focus_request("//activate", std::nullopt, "{\"invite_code\":\"k\"}");
    ASSERT_TRUE(r.ok()) << chain(r.error());
    EXPECT_EQ(*r, "{\"access_token\": \"t\"}");
    EXPECT_EQ(plain.requests().back().path, "/base/activate");
}

TEST(FocusAddress, BaseFromTheEnvironmentOrTheBuiltIn) {
    EXPECT_EQ(DEFAULT_FOCUS_API_BASE.substr(0, 8), "https://");
    EXPECT_EQ(DEFAULT_FOCUS_API_BASE.substr(DEFAULT_FOCUS_API_BASE.size() - 10), "/api/v1/ai");
    ::unsetenv("LUNARO_AI_API_URL");
    EXPECT_EQ(focus_api_base(), DEFAULT_FOCUS_API_BASE);
    for (const char* blank : {"", "   ", " \t\n", "\xE2\x80\x83", "\xFF"}) {
        ::setenv("LUNARO_AI_API_URL", blank, 1);
        EXPECT_EQ(focus_api_base(), DEFAULT_FOCUS_API_BASE) << "[" << blank << "]";
    }
    ::setenv("LUNARO_AI_API_URL", " https://x.example/a ", 1);
    EXPECT_EQ(focus_api_base(), " https://x.example/a ");
    ::unsetenv("LUNARO_AI_API_URL");
    EXPECT_EQ(focus_request_url("https://h/api/v1/ai///", "//activate"), "https://h/api/v1/ai/activate");
    EXPECT_EQ(focus_request_url("https://h/x", "focus/classify"), "https://h/x/focus/classify");
}

}  // namespace
