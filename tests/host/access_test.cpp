// The loopback server's access rules and the command line of the host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "host/access.h"
#include "host/app_context.h"
#include "host/host.h"
#include "host/server.h"

namespace fs = std::filesystem;
using namespace lunaro::host;

TEST(HostAccess, PortSequenceIsStablePerUserAndDiffersBetweenUsers) {
    auto a = port_sequence(1000);
    EXPECT_EQ(a, port_sequence(1000));
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, port_sequence(1001));
    for (auto p : a) EXPECT_GE(p, 1024);
}

TEST(HostAccess, TokensAre256BitHexAndFresh) {
    auto a = new_token(), b = new_token();
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(tokens_equal(*a, *a));
    EXPECT_FALSE(tokens_equal(*a, *b));
    EXPECT_FALSE(tokens_equal(*a, a->substr(0, 63)));
}

TEST(HostAccess, RequestChecks) {
    const AccessKeys keys{std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c'), std::string(64, 'd')};
    const std::string a = keys.secret, b = keys.events, c = keys.assets, d = keys.remote, z(64, '0');
    const std::string stream = "/events/" + b, asset = "/asset/" + c + "/tmp/x.png";
    // The image route's URL rides in the query; the path is the route and its capability alone.
    const std::string image = "/remote/" + d + "/", image_z = "/remote/" + z + "/", image_c = "/remote/" + c + "/",
                      image_in_path = "/remote/" + d + "/https://x/a.png", image_unslashed = "/remote/" + d;
    const std::string url = "https%3A%2F%2Fcdn.example%2Fa%2F..%2Fb.png";
    // Named, as the facts only view them.
    const std::string short_secret = a.substr(1), stream_z = "/events/" + z, stream_a = "/events/" + a,
                      stream_more = stream + "/x", asset_z = "/asset/" + z + "/tmp/x.png", asset_bare = "/asset/" + c;
    const std::string host = "127.0.0.1:4000", own = "http://127.0.0.1:4000", images = "127.0.0.1:4002";
    const auto none = std::nullopt;
    struct Case {
        const char* what;
        RequestFacts facts;
        Verdict expected;
    };
    const Case cases[] = {
        {"the page's markup", {"GET", "/", host, none, none}, Verdict::Ok},
        {"the page's script", {"GET", "/assets/index.js", host, none, none}, Verdict::Ok},
        {"the markup for another host", {"GET", "/", "localhost:4000", none, none}, Verdict::WrongHost},
        {"no host", {"GET", "/", none, none, none}, Verdict::WrongHost},
        {"rebinding host", {"GET", "/", "evil.example:4000", none, none}, Verdict::WrongHost},
        {"call with the secret", {"POST", "/invoke", host, own, a}, Verdict::Ok},
        {"call without the secret", {"POST", "/invoke", host, own, none}, Verdict::Unauthorized},
        {"call with a wrong secret", {"POST", "/invoke", host, own, z}, Verdict::Unauthorized},
        {"call with the stream's key", {"POST", "/invoke", host, own, b}, Verdict::Unauthorized},
        {"call with a shortened secret", {"POST", "/invoke", host, own, short_secret}, Verdict::Unauthorized},
        {"call without origin", {"POST", "/invoke", host, none, a}, Verdict::Forbidden},
        {"call from a foreign origin", {"POST", "/invoke", host, "http://evil.example", a}, Verdict::Forbidden},
        {"call from another port", {"POST", "/invoke", host, "http://127.0.0.1:4001", a}, Verdict::Forbidden},
        {"stream with its key", {"GET", stream, host, none, none}, Verdict::Ok},
        {"stream without a key", {"GET", "/events", host, none, a}, Verdict::Unauthorized},
        {"stream with a wrong key", {"GET", stream_z, host, none, none}, Verdict::Unauthorized},
        {"stream with the secret as key", {"GET", stream_a, host, none, none}, Verdict::Unauthorized},
        {"stream with a key and more", {"GET", stream_more, host, none, none}, Verdict::Unauthorized},
        {"stream for another host", {"GET", stream, "localhost:4000", none, none}, Verdict::WrongHost},
        {"asset with its key", {"GET", asset, host, none, none}, Verdict::Ok},
        {"asset without a key", {"GET", "/asset//tmp/x.png", host, none, a}, Verdict::Unauthorized},
        {"asset with a wrong key", {"GET", asset_z, host, none, none}, Verdict::Unauthorized},
        {"asset with its key and no path", {"GET", asset_bare, host, none, none}, Verdict::Unauthorized},
        // The image route, on its own port: its capability, and nothing else there.
        {"image with its key", {"GET", image, images, none, none, true, url}, Verdict::Ok},
        {"image with a wrong key", {"GET", image_z, images, none, none, true, url}, Verdict::Unauthorized},
        {"image with the asset key", {"GET", image_c, images, none, none, true, url}, Verdict::Unauthorized},
        {"image with its key and no address", {"GET", image, images, none, none, true}, Verdict::Unauthorized},
        {"image with its key and an empty address", {"GET", image, images, none, none, true, ""}, Verdict::Unauthorized},
        {"image with its address in the path", {"GET", image_in_path, images, none, none, true}, Verdict::Unauthorized},
        {"image with its address after the path", {"GET", image_in_path, images, none, none, true, url}, Verdict::Unauthorized},
        {"image without the slash after its key", {"GET", image_unslashed, images, none, none, true, url}, Verdict::Unauthorized},
        {"image with an encoded NUL", {"GET", image, images, none, none, true, "http%3A%2F%2Fx%00"}, Verdict::Unauthorized},
        {"image named with the page's port", {"GET", image, host, none, none, true, url}, Verdict::WrongHost},
        {"image for another host", {"GET", image, "localhost:4002", none, none, true, url}, Verdict::WrongHost},
        {"the page's markup on the image port", {"GET", "/", images, none, none, true}, Verdict::Unauthorized},
        {"a stream on the image port", {"GET", stream, images, none, none, true}, Verdict::Unauthorized},
        {"an asset on the image port", {"GET", asset, images, none, none, true}, Verdict::Unauthorized},
        {"a call on the image port", {"POST", "/invoke", images, "http://127.0.0.1:4002", a, true}, Verdict::Unauthorized},
        {"the image port named on the page's", {"GET", "/", images, none, none}, Verdict::WrongHost},
    };
    for (const auto& t : cases) EXPECT_EQ(check_request(t.facts, 4000, 4002, keys), t.expected) << t.what;
    EXPECT_EQ(asset_path_of(asset, keys), "/tmp/x.png");
    EXPECT_EQ(remote_url_of(image, url, keys), "https://cdn.example/a/../b.png");
    EXPECT_EQ(remote_prefix(keys), "/remote/" + d + "/?");
}

TEST(HostAccess, KeysAreFreshAndTheLaunchFragmentNamesThem) {
    auto k1 = new_access_keys(), k2 = new_access_keys();
    ASSERT_TRUE(k1.ok() && k2.ok());
    EXPECT_NE(k1->secret, k2->secret);
    EXPECT_NE(k1->secret, k1->events);
    EXPECT_NE(k1->events, k1->assets);
    EXPECT_NE(k1->assets, k1->remote);
    EXPECT_EQ(k1->remote.size(), 64u);
    // The image route's capability is no part of it: only the sanitised mail holds that.
    EXPECT_EQ(launch_fragment(*k1, 4002),
              "secret=" + k1->secret + "&events=" + k1->events + "&assets=" + k1->assets + "&images=4002");
}

TEST(HostAccess, AssetScopeResolvesRealPathsInsideTheFolderOnly) {
    fs::path root = fs::temp_directory_path() / ("lunaro-scope-" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::path scope = root / "cache" / "attachments";
    fs::create_directories(scope / "sub");
    auto touch = [](const fs::path& p) { std::ofstream(p) << "x"; };
    touch(scope / "a.png");
    touch(scope / "sub" / "b.txt");
    touch(root / "cache" / "outside.txt");
    touch(root / "secret.txt");
    fs::create_symlink(root / "secret.txt", scope / "link-out.txt");
    fs::create_symlink(scope / "a.png", scope / "link-in.png");
    fs::create_directories(root / "attachments-evil");
    touch(root / "attachments-evil" / "x.txt");

    EXPECT_EQ(resolve_in_scope((scope / "a.png").string(), scope).value(), scope / "a.png");
    EXPECT_EQ(resolve_in_scope((scope / "sub" / "b.txt").string(), scope).value(), scope / "sub" / "b.txt");
    EXPECT_EQ(resolve_in_scope((scope / "sub" / ".." / "a.png").string(), scope).value(), scope / "a.png");
    EXPECT_EQ(resolve_in_scope((scope / "link-in.png").string(), scope).value(), scope / "a.png");
    const fs::path refused[] = {
        scope / "link-out.txt",                 // symbolic link leading out
        scope / ".." / "outside.txt",           // .. leading out
        root / "cache" / "outside.txt",         // the cache folder itself
        scope,                                  // a folder, not a file
        scope / "sub",                          //
        scope / "missing.png",                  // nothing there
        root / "attachments-evil" / "x.txt",    // a sibling whose name shares the prefix
    };
    for (const auto& p : refused) EXPECT_FALSE(resolve_in_scope(p.string(), scope).ok()) << p;
    EXPECT_FALSE(resolve_in_scope("a.png", scope).ok()) << "relative path";
    EXPECT_FALSE(resolve_in_scope("", scope).ok());
    fs::remove_all(root);
}

TEST(HostAccess, OpenerSchemes) {
    for (const char* ok : {"https://example.com/x?y=1", "http://example.com", "mailto:a@example.com", "tel:+4512345678",
                           "HTTPS://EXAMPLE.COM"})
        EXPECT_TRUE(opener_url_allowed(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "smb://host/share", "",
                            "no scheme", "https://example.com/\nfile:///x", "data:text/html,x"})
        EXPECT_FALSE(opener_url_allowed(bad)) << bad;
}

TEST(HostAccess, PercentDecodingRefusesEncodedNul) {
    EXPECT_EQ(percent_decode("%2Ftmp%2Fa%20b.png"), "/tmp/a b.png");
    EXPECT_EQ(percent_decode("%2Ftmp%00x"), std::nullopt);
    EXPECT_EQ(percent_decode("%zz"), std::nullopt);
}

TEST(HostArgs, TestSeamsNeedNoWindowAndAreOffByDefault) {
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "lunaro");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        return parse_host_args(static_cast<int>(argv.size()), argv.data());
    };
    auto plain = parse({});
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain->no_window);
    EXPECT_FALSE(plain->test_dialogs || plain->test_opener || plain->test_emit_event || plain->test_log ||
                 plain->test_public_port);
    auto seam = parse({"--test-public-port", "8080"});
    ASSERT_TRUE(seam.ok());
    EXPECT_EQ(seam->test_public_port, 8080);
    for (const char* bad : {"0", "65536", "80x", "-1", ""}) EXPECT_FALSE(parse({"--test-public-port", bad}).ok()) << bad;

    auto headless = parse({"--no-window", "--url-file", "/tmp/u", "--test-opener", "/tmp/o", "--test-dialogs", "/tmp/d"});
    ASSERT_TRUE(headless.ok());
    EXPECT_TRUE(headless->no_window);
    EXPECT_EQ(headless->url_file, fs::path("/tmp/u"));
    EXPECT_EQ(headless->test_opener, fs::path("/tmp/o"));
    EXPECT_EQ(headless->test_dialogs, fs::path("/tmp/d"));

    EXPECT_FALSE(parse({"--test-opener", "/tmp/o"}).ok());
    EXPECT_FALSE(parse({"--test-dialogs", "/tmp/d"}).ok());
    EXPECT_FALSE(parse({"--no-window", "--url-file"}).ok());
    EXPECT_FALSE(parse({"--bogus"}).ok());
}

TEST(HostContext, ConfigurationAndEmbeddedPage) {
    auto ctx = build_app_context();
    ASSERT_TRUE(ctx.ok());
    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.title, "Lunaro");
    EXPECT_EQ(ctx->window.width, 1600);
    EXPECT_EQ(ctx->window.height, 1000);
    EXPECT_EQ(ctx->window.min_width, 820);
    EXPECT_EQ(ctx->window.min_height, 560);
    EXPECT_EQ(ctx->identity.version, "0.1.1");
    EXPECT_EQ(ctx->icon_rgba.size(), 4096u);
    // No image from the web: remote images come through the image route alone.
    EXPECT_EQ(ctx->page_csp("http://127.0.0.1:4002/remote/"),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: http://127.0.0.1:4002/remote/; "
              "script-src 'self' '" + ctx->script_hash + "'; frame-src blob:");
    EXPECT_EQ(ctx->script_hash.rfind("sha256-", 0), 0u);
    for (const char* op : {"host.open_url", "host.open_path", "host.pick_files", "host.pick_save_path"})
        EXPECT_TRUE(ctx->permissions.grants(op)) << op;
    EXPECT_FALSE(ctx->permissions.grants("host.notify"));
    auto page = load_page_file("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_NE(page->body.find("/assets/index-DITfSrPw.js"), std::string::npos);
    EXPECT_EQ(page->mime, "text/html; charset=utf-8");
    EXPECT_FALSE(load_page_file("/nope.html").has_value());
}

TEST(HostStream, BacklogCapDropsOldEventsButNeverAnUnwrittenAnswer) {
    using lunaro::host::StreamFrame;
    std::deque<StreamFrame> backlog;
    // seq 1: an answer written while the page was away (unwritten); then events, one written answer.
    backlog.push_back({1, "reply-1", 0, true});
    for (uint64_t seq = 2; seq <= 5; ++seq) backlog.push_back({seq, "event", 0, false});
    backlog.push_back({6, "reply-6", 42, true});
    backlog.push_back({7, "reply-7", 0, true});

    lunaro::host::trim_backlog(backlog, 4);
    std::vector<uint64_t> kept;
    for (const auto& f : backlog) kept.push_back(f.seq);
    EXPECT_EQ(kept, (std::vector<uint64_t>{1, 5, 6, 7}));

    // Only unwritten answers left: all of them stay, even past the cap.
    lunaro::host::trim_backlog(backlog, 1);
    kept.clear();
    for (const auto& f : backlog) kept.push_back(f.seq);
    EXPECT_EQ(kept, (std::vector<uint64_t>{1, 7}));
}
