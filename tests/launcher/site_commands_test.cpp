/*
 * Drives the launcher's site commands through Harness against a FakeSite and checks how replies
 * become a result made of ok and a JSON value. Failures carry short words such as offline, server
 * or login, or the site's own error text. Successful replies come back whole, with object keys
 * sorted. Login trims the account, stores account, token and expiry in the shared settings, and
 * saves them to launcher.json. The players command needs a token with more than a minute left.
 */
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "harness.hpp"
#include "mg/base/file.hpp"
#include "support/fake_site.hpp"

namespace mg::launcher {
namespace {

namespace json = boost::json;
using test::FakeReply;
using test::FakeSite;
using testing::Harness;

// Writes a signed-in account into the shared settings while holding their lock, with an hour left,
// which players accepts.
void sign_in(Harness& h, std::string token = "tok") {
  auto s = h.core.state().settings.lock();
  s->account = "ana";
  s->token = std::move(token);
  s->expires = unix_now() + 3600;
}

TEST(SiteCommands, ReplyEnvelope) {
  FakeSite site;
  Harness h(site.url());
  struct Case {
    FakeReply reply;
    bool ok;
    json::value want;
  };
  // Only ok equal to JSON false counts as a refusal, giving its error text, or server when there
  // is none. Bodies that are not JSON, empty, cut short or never sent read as offline. A non-2xx
  // JSON reply gives its error string, even an empty one, and server otherwise.
  const Case cases[] = {
      {FakeReply::json(R"({"ok":false,"error":"locked"})"), false, "locked"},
      {FakeReply::json(R"({"ok":false})"), false, "server"},
      {FakeReply::json(R"({"ok":"false","b":1,"a":2})"), true,
       json::parse(R"({"a":2,"b":1,"ok":"false"})")},
      {FakeReply::json(R"({"ok":0})"), true, json::parse(R"({"ok":0})")},
      {FakeReply{.status = 503, .body = "<html>busy</html>"}, false, "offline"},
      {FakeReply{.status = 204}, false, "offline"},
      {FakeReply::json(R"({"error":42})", 500), false, "server"},
      {FakeReply::json(R"({"error":""})", 500), false, ""},
      {FakeReply::json(R"({"error":"wrong"})", 401), false, "wrong"},
      {FakeReply::json(R"([1,{"z":1,"y":2}])"), true, json::parse(R"([1,{"y":2,"z":1}])")},
      {FakeReply{.close_without_answer = true}, false, "offline"},
      {FakeReply{.status = 200, .body = "{\"a\":1}", .truncate_at = 3}, false, "offline"},
  };
  for (const auto& c : cases) {
    site.route("GET", "/api/news", c.reply);
    auto r = h.call("news");
    EXPECT_EQ(r.ok, c.ok) << c.reply.body;
    EXPECT_EQ(r.value, c.want) << c.reply.body;
    if (c.ok) {
      // Value equality ignores key order, so the serialized forms are compared to confirm the keys
      // are sorted, as in a:2, b:1, ok.
      EXPECT_EQ(json::serialize(r.value), json::serialize(c.want));  // key order
    }
  }
  // config and status also return the body as given.
  for (const char* cmd : {"config", "status"}) {
    site.route("GET", std::string("/api/") + cmd, FakeReply::json(R"({"realm":true})"));
    auto r = h.call(cmd);
    EXPECT_TRUE(r.ok) << cmd;
    EXPECT_EQ(r.value, json::parse(R"({"realm":true})"));
  }
  // The User-Agent carries the framework's version, 0.1.2. No token is held, so no Authorization
  // header is sent.
  auto req = site.requests("GET", "/api/news").front();
  ASSERT_NE(req.header("User-Agent"), nullptr);
  EXPECT_EQ(*req.header("User-Agent"), "marrowgate-launcher/0.1.2");
  EXPECT_EQ(req.header("Authorization"), nullptr);
}

TEST(SiteCommands, ReplyBodiesAreCapped) {
  FakeSite site;
  Harness h(site.url());
  auto too_long = [](std::string_view path) {
    return json::value(fmt::format("{} is longer than the {} bytes allowed", path, kMaxApiBody));
  };
  // A JSON text of exactly the cap is taken; one byte more, announced or streamed without a
  // length, fails naming the route.
  std::string text(kMaxApiBody - 2, 'a');
  struct Case {
    const char* cmd;
    const char* path;
    FakeReply reply;
    bool ok;
    json::value want;
  };
  // The text plus its two quotes is exactly kMaxApiBody bytes and is accepted. kMaxApiBody + 1
  // spaces is one byte over and fails with the length message.
  const Case cases[] = {
      {"status", "/api/status", FakeReply::json('"' + text + '"'), true, json::value(text)},
      {"status", "/api/status", FakeReply::json(std::string(kMaxApiBody + 1, ' ')), false,
       too_long("/api/status")},
      {"news", "/api/news", FakeReply{.endless = true}, false, too_long("/api/news")},
  };
  for (const auto& c : cases) {
    site.route("GET", c.path, c.reply);
    auto r = h.call(c.cmd);
    EXPECT_EQ(r.ok, c.ok) << c.path;
    EXPECT_EQ(r.value, c.want) << c.path;
  }
}

TEST(SiteCommands, TrailingSlashesOfTheSiteAreDropped) {
  FakeSite site;
  // Both trailing slashes are dropped, so the request goes to /api/news and not //api/news.
  Harness h(site.url() + "//");
  site.route("GET", "/api/news", FakeReply::json("[]"));
  EXPECT_TRUE(h.call("news").ok);
  EXPECT_EQ(site.count("GET", "/api/news"), 1u);
  EXPECT_EQ(h.core.state().api.base_url(), site.url());
}

TEST(SiteCommands, UnreachableSiteIsOffline) {
  std::string url;
  {
    // The site is destroyed at the end of this block, which leaves a URL that nothing answers.
    FakeSite gone;
    url = gone.url();
  }
  Harness h(url);
  auto r = h.call("status");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json::value("offline"));
}

TEST(SiteCommands, LoginTrimsStoresAndSaves) {
  FakeSite site;
  Harness h(site.url());
  site.route("POST", "/api/login",
             FakeReply::json(R"({"ok":true,"token":"T1","expires":4102444800})"));
  // Spaces, tab, newline and an ideographic space are trimmed from the account. The password is
  // sent unchanged, spaces included.
  auto r = h.call("login", {{"account", " \t ana\u3000\n"}, {"password", " pw "}});
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, json::parse(R"({"account":"ana"})"));
  auto req = site.requests("POST", "/api/login").front();
  EXPECT_EQ(req.body, R"({"account":"ana","password":" pw "})");
  ASSERT_NE(req.header("Content-Type"), nullptr);
  EXPECT_EQ(*req.header("Content-Type"), "application/json");
  EXPECT_EQ(req.header("Authorization"), nullptr);
  // lang stays empty and install_dir unset, while the reply's token and expiry are stored and
  // saved.
  Settings want{"", std::nullopt, "ana", "T1", 4102444800, false};
  EXPECT_EQ(h.settings(), want);
  EXPECT_EQ(load_settings(h.data_dir() / "launcher.json"), want);
  // The token never reaches the log.
  auto log = read_file(h.data_dir() / "launcher.log");
  // This read_file returns an optional; when no log exists it is empty and the check passes.
  if (log) {
    EXPECT_EQ(log->find("T1"), std::string::npos);
  }
}

TEST(SiteCommands, LoginReplyFieldsAreTakenOnlyWhenWellTyped) {
  FakeSite site;
  Harness h(site.url());
  struct Case {
    const char* reply;
    std::string account, token;
    std::uint64_t expires;
  };
  // expires is kept only when it is a non-negative integer, and the account is taken from the
  // reply only when it is a string. Each login also replaces the token, so a reply without one
  // leaves it empty rather than keeping the previous case's t.
  const Case cases[] = {
      {R"({"account":"Ana","token":"t","expires":18446744073709551615})", "Ana", "t",
       18446744073709551615ull},
      {R"({"token":"t","expires":1.5})", "ana", "t", 0},
      {R"({"token":"t","expires":-5})", "ana", "t", 0},
      {R"({"token":"t","expires":"99"})", "ana", "t", 0},
      {R"({"account":7})", "ana", "", 0},
      {R"([])", "ana", "", 0},
  };
  for (const auto& c : cases) {
    site.route("POST", "/api/login", FakeReply::json(c.reply));
    auto r = h.call("login", {{"account", "ana"}, {"password", "p"}});
    ASSERT_TRUE(r.ok) << c.reply;
    EXPECT_EQ(r.value, json::value({{"account", c.account}})) << c.reply;
    auto s = h.settings();
    EXPECT_EQ(s.account, c.account) << c.reply;
    EXPECT_EQ(s.token, c.token) << c.reply;
    EXPECT_EQ(s.expires, c.expires) << c.reply;
  }
}

TEST(SiteCommands, RefusedLoginChangesNothing) {
  FakeSite site;
  Harness h(site.url());
  sign_in(h);
  auto before = h.settings();
  site.route("POST", "/api/login", FakeReply::json(R"({"ok":false,"error":"wrong"})"));
  auto r = h.call("login", {{"account", "bob"}, {"password", "x"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, json::value("wrong"));
  EXPECT_EQ(h.settings(), before);
  // A refused login writes no launcher.json.
  EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "launcher.json"));
}

TEST(SiteCommands, PlayersNeedsAValidLogin) {
  FakeSite site;
  Harness h(site.url());
  site.route("GET", "/api/players", FakeReply::json(R"({"players":[]})"));
  // With no token, the command answers login.
  auto r = h.call("players");
  EXPECT_EQ(r.value, json::value("login"));
  {
    auto s = h.core.state().settings.lock();
    s->token = "tok";
    s->expires = unix_now() + 60;  // not more than a minute left
  }
  EXPECT_EQ(h.call("players").value, json::value("login"));
  // Neither refused call reached the site.
  EXPECT_EQ(site.count("GET", "/api/players"), 0u);
  sign_in(h, "tok");
  r = h.call("players");
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(site.count("GET", "/api/players"), 1u);
  auto req = site.requests("GET", "/api/players").front();
  ASSERT_NE(req.header("Authorization"), nullptr);
  // The stored token is sent as a bearer header.
  EXPECT_EQ(*req.header("Authorization"), "Bearer tok");
}

TEST(SiteCommands, ConcurrentCommandsShareTheClient) {
  FakeSite site;
  Harness h(site.url());
  site.route(
      "GET", "/api/status",
      FakeReply{.status = 200, .body = "{\"online\":3}", .delay = std::chrono::milliseconds(50)});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Eight calls overlap during the 50 ms delay, and each one must succeed through the shared
  // client.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { good += h.call("status").ok ? 1 : 0; });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good, 8);
}

TEST(ApiClient, SilentSiteTimesOutAsOffline) {
  FakeSite site;
  site.route("GET", "/api/news", FakeReply::never());
  Runtime rt(2);
  // Short timeouts make a site that never answers fail within the test, and the failure reads as
  // offline.
  auto api = MUST(ApiClient::create(
      rt.executor(), site.url(),
      ApiTimeouts{std::chrono::milliseconds(500), std::chrono::milliseconds(300)}));
  auto r = block_on(rt.executor(), api.get("/api/news", std::nullopt));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "offline");
}

}  // namespace
}  // namespace mg::launcher
