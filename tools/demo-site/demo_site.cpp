// A local game site for trying the launcher: a demo account ("demo" / "demo"), news, config,
// realm status, players, play tickets, a signed demo release under "/patch/" and an echoing realm
// gateway under "/play/{port}", all served on 127.0.0.1 under one address.
//
//   demo-site [PATCH_DIR]
//
// PATCH_DIR is the published release to serve (by default the one the build published). Prints
// the site's address on the first line of standard output, then serves until it is killed.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_gateway.hpp"
#include "support/fake_site.hpp"
#include "support/site_front.hpp"

namespace json = boost::json;
using mg::test::FakeReply;
using mg::test::FakeRequest;
using mg::test::FakeSite;

namespace {

constexpr const char* kToken = "demo-token-7f3a";

std::uint64_t now() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

bool signed_in(const FakeRequest& req) {
  const std::string* auth = req.header("Authorization");
  return auth && *auth == fmt::format("Bearer {}", kToken);
}

FakeReply login(const FakeRequest& req) {
  json::error_code ec;
  json::value body = json::parse(req.body, ec);
  const json::object* obj = ec ? nullptr : body.if_object();
  auto text = [&](const char* key) -> std::string {
    if (!obj) return {};
    auto* v = obj->if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  if (text("account") != "demo" || text("password") != "demo")
    return FakeReply::json(R"({"ok":false,"error":"wrong"})");
  json::object reply{
      {"ok", true}, {"account", "demo"}, {"token", kToken}, {"expires", now() + 7 * 24 * 3600}};
  return FakeReply::json(json::serialize(reply));
}

const char* kNews = R"([
  {"image": "thumb_1",
   "title": {"pt": "A Porta de Medula abriu", "en": "The Marrow Gate has opened"},
   "body": {"pt": "O primeiro reino de testes está aberto. Entre com a conta demo.",
            "en": "The first test realm is open. Sign in with the demo account."}},
  {"image": "thumb_2",
   "title": {"pt": "Forjas acesas", "en": "Forges lit"},
   "body": {"pt": "Os ferreiros de Cinzafria voltaram ao trabalho.",
            "en": "The smiths of Coldash are back at their anvils."}},
  {"image": "thumb_3",
   "title": "Patch 0.1",
   "body": "Demo release notes: embers, parchment and a realm bridge."}
])";

const char* kPlayers = R"({"players": [
  {"account": "demo", "state": "online", "zone": "ash_outskirts", "hero": {"class": "duelist"}, "me": true},
  {"account": "Morwen", "state": "ingame", "zone": "bloodmire", "hero": {"class": "necromancer"}, "me": false},
  {"account": "Brannoc", "state": "online", "zone": "iron_wake", "hero": {"class": "barbarian"}, "me": false},
  {"account": "Ysolde", "state": "offline", "zone": "", "hero": {"class": "pyromancer"}, "me": false}
]})";

// The objects of a published release under "/patch/"; nothing outside the folder.
FakeReply patch_object(const std::filesystem::path& root, const FakeRequest& req) {
  FakeReply missing;
  missing.status = 404;
  missing.body = "not found";
  constexpr std::string_view kPrefix = "/patch/";
  if (req.method != "GET" || !req.path.starts_with(kPrefix)) return missing;
  std::filesystem::path relative(req.path.substr(kPrefix.size()));
  if (relative.empty() || relative.is_absolute()) return missing;
  for (const auto& part : relative)
    if (part == "..") return missing;
  std::ifstream in(root / relative, std::ios::binary);
  if (!in) return missing;
  std::stringstream body;
  body << in.rdbuf();
  FakeReply reply;
  reply.body = body.str();
  reply.headers.emplace_back("Content-Type",
                             req.path.ends_with(".zst") ? "application/zstd" : "application/json");
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path patch_dir = argc > 1 ? argv[1] : MG_DEMO_PATCH_DIR;
  // Block the stop signals in every thread, so that main alone waits for them and ends cleanly.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  FakeSite site(2);
  site.route("POST", "/api/login", login);
  site.route("GET", "/api/news", FakeReply::json(kNews));
  site.route("GET", "/api/config",
             FakeReply::json(R"({"discord":"https://discord.gg/marrowgate",)"
                             R"("shop":"https://marrowgate.quillfen.com/shop",)"
                             R"("site":"https://marrowgate.quillfen.com"})"));
  site.route("GET", "/api/status", FakeReply::json(R"({"realm":true,"online":42})"));
  site.route("GET", "/api/players", [](const FakeRequest& req) {
    if (!signed_in(req)) return FakeReply::json(R"({"ok":false,"error":"login"})", 401);
    return FakeReply::json(kPlayers);
  });
  site.route("POST", "/api/ping", [](const FakeRequest& req) {
    return signed_in(req) ? FakeReply::json(R"({"ok":true})")
                          : FakeReply::json(R"({"ok":false,"error":"login"})", 401);
  });
  site.route("POST", "/api/ticket", [](const FakeRequest& req) {
    if (!signed_in(req)) return FakeReply::json(R"({"ok":false,"error":"login"})", 401);
    return FakeReply::json(R"({"ok":true,"account":"demo","ticket":"demo-ticket"})");
  });
  site.catch_all([patch_dir](const FakeRequest& req) { return patch_object(patch_dir, req); });
  // The realm gateway answers every datagram with itself.
  mg::test::FakeGateway gateway(mg::test::FakeGateway::Mode::echo);
  mg::test::SiteFront front(site.port(), gateway.port());
  fmt::print("{}\n", front.url());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
