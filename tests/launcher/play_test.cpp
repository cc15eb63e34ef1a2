// play and the game watcher against a fake site (release, ticket) and a fake realm gateway under
// the same address, with the demo game as the installed launch program.
#include "core/commands/play.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/game/game_process.hpp"
#include "core/game/game_watcher.hpp"
#include "core/session.hpp"
#include "harness.hpp"
#include "mg/patchkit/install_state.hpp"
#include "support/fake_gateway.hpp"
#include "support/patch_server.hpp"
#include "support/site_front.hpp"
#include "support/udp_ports.hpp"

namespace mg::launcher::testing {
namespace {

namespace json = boost::json;
using test::FakeGateway;
using test::FakeReply;

using Strings = std::vector<std::string>;

// Guards waits against a hang; never a measure of speed.
constexpr auto kPatience = std::chrono::seconds(20);

template <typename F>
bool eventually(F&& done) {
  auto end = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A UDP socket on 127.0.0.1; port 0 takes any free one.
class UdpSocket {
 public:
  explicit UdpSocket(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  std::uint16_t port() const { return port_; }
  bool bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
};

// Two UDP ports that were free a moment ago: the bridge of these tests listens there, leaving the
// product's own ports to anything else running on the machine.
std::vector<std::uint16_t> free_ports() {
  return test::unused_udp_ports(2);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Strings lines_of(const std::string& text) {
  Strings out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// A signed release of two files, served with a ticket endpoint and a realm gateway under one
// address, and a launcher signed in with the game installed (but for its launch program, which
// each test writes).
class PlayRig {
 public:
  explicit PlayRig(std::string release_key = {}) : ports(free_ports()) {
    test::write_tree(work.path() / "tree",
                     {{"bin/game", "placeholder"}, {"data/realm.txt", "the realm's data\n"}});
    auto published =
        publisher.publish(work.path() / "tree", "v1", "1.2.3", 7, {256, 1024, 4096}, "bin/game");
    EXPECT_TRUE(published.ok());
    release = *published;
    server = std::make_unique<test::PatchServer>(release.dir);
    ticket(FakeReply::json(R"({"ok":true,"account":"hero","ticket":"T-1"})"));
    front = std::make_unique<test::SiteFront>(server->site().port(), gateway.port());

    CoreConfig timings = Harness::quiet_timings();
    timings.bridge_ports = ports;
    timings.release_key = release_key.empty() ? publisher.public_key() : release_key;
    timings.patch_fetch.first_wait = std::chrono::milliseconds(1);
    harness = std::make_unique<Harness>(front->url(), timings);
    install_dir = harness->dir.path() / "game";
    auto settings = state().settings.lock();
    settings->token = "tok-1";
    settings->expires = unix_now() + 3600;
    settings->install_dir = install_dir;
  }

  Launcher& state() { return harness->core.state(); }
  TestFramework& app() { return harness->app; }
  test::FakeSite& site() { return server->site(); }
  void ticket(FakeReply reply) { site().route("POST", "/api/ticket", std::move(reply)); }

  // The install state that makes the install current.
  void write_state() {
    std::filesystem::create_directories(patchkit::state_dir(install_dir));
    patchkit::State s;
    s.manifest = release.manifest;
    s.version = "1.2.3";
    s.build = 7;
    ASSERT_TRUE(patchkit::write_state(install_dir, s).ok());
  }

  // The launch program: the demo game with `options`, writing its arguments to "args.txt" in its
  // working folder and talking to the first bridge port. Written without any mode bits for
  // executing, as an install leaves it.
  void write_game(const std::string& options) {
    std::filesystem::create_directories(program().parent_path());
    std::ofstream(program()) << fmt::format(
        "#!/bin/sh\nexec '{}' --args-file=args.txt --port={} --stay-ms=0 {} \"$@\"\n", MG_DEMO_GAME,
        ports.front(), options);
    std::filesystem::permissions(program(), std::filesystem::perms(0644));
  }
  std::filesystem::path program() const { return install_dir / "bin" / "game"; }

  // Installed and ready to play.
  void install(const std::string& options) {
    write_state();
    write_game(options);
  }

  // What the game was started with after the stand-in's own options.
  Strings game_args() {
    Strings all = lines_of(read_file(install_dir / "args.txt"));
    std::size_t own = 0;
    while (own < all.size() && all[own] != "--" && all[own] != "--rendering-method")
      ++own;
    return Strings(all.begin() + own, all.end());
  }

  // Log entries without their time stamps.
  Strings log() {
    Strings out;
    for (const std::string& line : lines_of(read_file(harness->data_dir() / "launcher.log")))
      out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  std::vector<json::value> game_events() {
    std::vector<json::value> out;
    for (auto& [name, payload] : app().emitted())
      if (name == "game") out.push_back(payload);
    return out;
  }

  // Waits until the watcher has put the launcher back and let go of it.
  bool game_over() {
    return eventually([&] { return game_events().size() >= 2; }) && eventually([&] {
             // The core's own share and the one this copy adds.
             return harness->core.shared_state().use_count() == 2;
           });
  }

  bool game_slot_filled() { return state().game_pid.lock()->has_value(); }
  std::optional<TaskHandle> bridge() { return *state().bridge_task.lock(); }

  TempDir work;
  test::TestPublisher publisher;
  test::PublishedRelease release;
  std::vector<std::uint16_t> ports;
  std::unique_ptr<test::PatchServer> server;
  FakeGateway gateway{FakeGateway::Mode::echo};
  std::unique_ptr<test::SiteFront> front;
  std::filesystem::path install_dir;
  // Last, so that the launcher goes first.
  std::unique_ptr<Harness> harness;
};

// A rejection's text (or the answer written as JSON).
std::string text(const Reply& r) {
  return r.value.is_string() ? std::string(r.value.get_string()) : json::serialize(r.value);
}

json::value started() {
  return json::object{{"running", true}};
}
json::value ended(json::value code) {
  return json::object{{"running", false}, {"code", code}};
}

TEST(GatewayBaseUrl, TurnsTheFirstSchemeTextOfEachKindAndAppendsPlay) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://marrowgate.quillfen.com", "wss://marrowgate.quillfen.com/play"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/play"},
      {"marrowgate.example", "marrowgate.example/play"},
      {"", "/play"},
      {"https://a/https://b", "wss://a/https://b/play"},
      {"https://a/http://b", "wss://a/ws://b/play"},
      {"http://a/https://b", "ws://a/wss://b/play"},
      {"file:///srv/http://x", "file:///srv/ws://x/play"},
  };
  for (auto [base, want] : cases)
    EXPECT_EQ(gateway_base_url(base), want) << base;
}

TEST(Play, StartsTheGameRelaysItsRealmTrafficAndPutsTheLauncherBackWhenItEnds) {
  PlayRig rig;
  rig.install("--payload=ping-42");
  Reply r = rig.harness->call("play");
  ASSERT_TRUE(r.ok) << r.value;
  EXPECT_EQ(r.value, nullptr);
  ASSERT_TRUE(rig.game_over());

  EXPECT_EQ(rig.game_args(),
            (Strings{"--", "--realm-host=127.0.0.1", "--account=hero", "--ticket=T-1"}));
  // Executable for its owner alone, as it was readable before.
  EXPECT_EQ(std::filesystem::status(rig.program()).permissions(), std::filesystem::perms(0744));

  auto tickets = rig.site().requests("POST", "/api/ticket");
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].body, "{}");
  ASSERT_NE(tickets[0].header("Authorization"), nullptr);
  EXPECT_EQ(*tickets[0].header("Authorization"), "Bearer tok-1");

  // The datagram went through the bridge to the gateway and its echo came back to the game,
  // which exits 0 only then.
  auto connections = rig.gateway.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].target, fmt::format("/play/{}", rig.ports.front()));
  EXPECT_EQ(connections[0].authorization, "Bearer tok-1");
  EXPECT_EQ(connections[0].binary, Strings{"ping-42"});

  EXPECT_EQ(rig.game_events(), (std::vector<json::value>{started(), ended(0)}));
  EXPECT_EQ(rig.app().window_ops(), (Strings{"minimize", "show", "unminimize"}));
  // The bridge may connect before or after the start is logged: the game sends its first
  // datagram as soon as it runs. Its end comes after both.
  Strings log = rig.log();
  auto at = [&](const std::string& line) { return std::ranges::find(log, line) - log.begin(); };
  const auto started_at = at("game 1.2.3 started as hero");
  const auto connected_at = at(fmt::format("bridge {} connected", rig.ports[0]));
  const auto ended_at = at("game ended (Some(0))");
  const auto missing = static_cast<std::ptrdiff_t>(log.size());
  EXPECT_TRUE(started_at < missing && connected_at < missing && ended_at < missing &&
              started_at < ended_at && connected_at < ended_at)
      << fmt::format("{}", fmt::join(log, "\n"));

  EXPECT_FALSE(rig.game_slot_filled());
  EXPECT_FALSE(rig.bridge().has_value());
}

TEST(Play, PerformanceModeAndATicketWithoutTexts) {
  PlayRig rig;
  rig.ticket(FakeReply::json(R"({"ok":true,"account":7,"ticket":null})"));
  rig.state().settings.lock()->performance = true;
  rig.install("--no-realm --exit=1");
  Reply r = rig.harness->call("play");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(rig.game_over());

  EXPECT_EQ(rig.game_args(), (Strings{"--rendering-method", "mobile", "--",
                                      "--realm-host=127.0.0.1", "--account=", "--ticket="}));
  EXPECT_EQ(rig.game_events(), (std::vector<json::value>{started(), ended(1)}));
  Strings log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "game 1.2.3 started as  (performance mode)"),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "game ended (Some(1))"), log.end());
}

TEST(Play, AGameEndedByASignalHasNoExitCode) {
  PlayRig rig;
  rig.install("--no-realm --signal=9");
  ASSERT_TRUE(rig.harness->call("play").ok);
  ASSERT_TRUE(rig.game_over());
  EXPECT_EQ(rig.game_events(), (std::vector<json::value>{started(), ended(nullptr)}));
  Strings log = rig.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "game ended (None)"), log.end());
}

TEST(Play, WhileTheGameRunsAnotherPlayIsRefusedWithoutAskingTheSite) {
  PlayRig rig;
  auto go = rig.work.path() / "go";
  rig.install(fmt::format("--no-realm --stay-until='{}'", go.string()));
  ASSERT_TRUE(rig.harness->call("play").ok);
  EXPECT_TRUE(rig.game_slot_filled());
  ASSERT_TRUE(rig.bridge().has_value());
  EXPECT_FALSE(rig.bridge()->is_finished());
  auto requests = rig.site().requests().size();

  Reply again = rig.harness->call("play");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(text(again), "running");
  EXPECT_EQ(rig.site().requests().size(), requests);
  EXPECT_EQ(rig.game_events(), std::vector<json::value>{started()});

  std::ofstream{go};
  ASSERT_TRUE(rig.game_over());
  EXPECT_FALSE(rig.game_slot_filled());
  EXPECT_FALSE(rig.bridge().has_value());
}

TEST(Play, RefusalsComeInTheirOrder) {
  // Everything is wrong at first; each fix lets play go one step further.
  {
    PlayRig rig("AAAA");
    *rig.state().game_pid.lock() = 1;
    rig.state().settings.lock()->token.clear();
    EXPECT_EQ(text(rig.harness->call("play")), "running");
    rig.state().game_pid.lock()->reset();
    EXPECT_EQ(text(rig.harness->call("play")), "login");
    rig.state().settings.lock()->token = "tok-1";
    // The patch client's own text.
    EXPECT_EQ(text(rig.harness->call("play")), "public key must be 32 bytes");
    EXPECT_TRUE(rig.site().requests().empty());
  }
  PlayRig rig;
  test::TestPublisher stranger;
  auto foreign = stranger.publish(rig.work.path() / "tree", "v1", "1.2.3", 7);
  ASSERT_TRUE(foreign.ok());
  rig.server->set_root(foreign->dir);
  rig.ticket(FakeReply::json(R"({"ok":false,"error":"banned"})"));
  // The release fetch's failure goes through the error codes.
  rig.server->fault("latest.json", test::PatchFault{test::PatchFault::Kind::status, 401});
  EXPECT_EQ(text(rig.harness->call("play")), "login");
  rig.server->clear_faults();
  EXPECT_EQ(text(rig.harness->call("play")), "release signature does not match: refusing it");
  rig.server->set_root(rig.release.dir);
  EXPECT_EQ(text(rig.harness->call("play")), "outdated");
  rig.write_state();
  EXPECT_EQ(text(rig.harness->call("play")), "banned");
  EXPECT_EQ(rig.site().count("POST", "/api/ticket"), 1u);
  // No bridge was started and no game either.
  EXPECT_FALSE(rig.bridge().has_value());
  EXPECT_TRUE(rig.game_events().empty());
  EXPECT_TRUE(rig.app().window_ops().empty());
}

TEST(Play, ATakenPortAnswersPortsAndTheNextPlayStartsANewBridge) {
  PlayRig rig;
  rig.install("--no-realm");
  {
    UdpSocket taken(rig.ports[1]);
    ASSERT_TRUE(taken.bound());
    Reply r = rig.harness->call("play");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(text(r), "ports");
    Strings log = rig.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(fmt::format(
        "bridge failed: port {} is taken on this PC (is a realm running here?): ", rig.ports[1])))
        << log[0];
    // The failed bridge stays filed, and has ended.
    ASSERT_TRUE(rig.bridge().has_value());
    EXPECT_TRUE(eventually([&] { return rig.bridge()->is_finished(); }));
    EXPECT_FALSE(rig.game_slot_filled());
  }
  Reply r = rig.harness->call("play");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(rig.game_over());
  EXPECT_EQ(rig.game_events(), (std::vector<json::value>{started(), ended(0)}));
}

TEST(Play, AGameThatCannotStartAnswersSpawnAndTheBridgeIsReused) {
  PlayRig rig;
  rig.write_state();
  Reply r = rig.harness->call("play");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(text(r), "spawn");
  EXPECT_EQ(rig.log(), Strings{fmt::format("cannot start the game: cannot run {}: "
                                           "No such file or directory",
                                           rig.program().string())});
  EXPECT_FALSE(rig.game_slot_filled());
  ASSERT_TRUE(rig.bridge().has_value());
  EXPECT_FALSE(rig.bridge()->is_finished());
  EXPECT_TRUE(rig.game_events().empty());

  // A second bridge could not bind the ports the first still holds: the game's echo proves the
  // first one carried it.
  rig.write_game("--payload=again");
  r = rig.harness->call("play");
  ASSERT_TRUE(r.ok) << r.value;
  ASSERT_TRUE(rig.game_over());
  EXPECT_EQ(rig.game_events(), (std::vector<json::value>{started(), ended(0)}));
  EXPECT_EQ(rig.gateway.connections().at(0).binary, Strings{"again"});
}

TEST(Play, ALaunchPathOutsideTheInstallFolderIsNotStarted) {
  PlayRig rig;
  auto published = rig.publisher.publish(rig.work.path() / "tree", "v2", "1.2.3", 7,
                                         {256, 1024, 4096}, "../outside");
  ASSERT_TRUE(published.ok());
  rig.release = *published;
  rig.server->set_root(published->dir);
  rig.write_state();
  EXPECT_EQ(text(rig.harness->call("play")), "spawn");
  Strings log = rig.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "cannot start the game: the release's launch path \"../outside\" leaves the install "
            "folder");
  EXPECT_FALSE(rig.game_slot_filled());
}

// The watcher as play uses it when no thread can be had: on the runtime.
TEST(GameWatcher, PutsTheLauncherBackWithTheExitCode) {
  Harness h(std::nullopt);
  auto& state = h.core.state();
  Runtime runtime(1, 1);
  // Stands in for a bridge: runs until aborted.
  TaskHandle bridge = spawn(runtime.executor(), sleep_for(std::chrono::hours(1)));
  *state.bridge_task.lock() = bridge;

  auto process = start_game_process(
      GameCommand{MG_DEMO_GAME, h.dir.path(), {"--no-realm", "--stay-ms=0", "--exit=3"}});
  ASSERT_TRUE(process.ok()) << process.error().full();
  *state.game_pid.lock() = static_cast<std::uint32_t>(process->pid);
  block_on(runtime.executor(), watch_game_on_runtime(*process, GameWatch{h.core.watch_link()}));

  EXPECT_FALSE(state.game_pid.lock()->has_value());
  EXPECT_FALSE(state.bridge_task.lock()->has_value());
  EXPECT_TRUE(eventually([&] { return bridge.is_finished(); }));
  EXPECT_EQ(h.app.emitted(),
            (std::vector<std::pair<std::string, json::value>>{{"game", ended(3)}}));
  EXPECT_EQ(h.app.window_ops(), (Strings{"show", "unminimize"}));
  EXPECT_EQ(lines_of(read_file(h.data_dir() / "launcher.log")).size(), 1u);
  EXPECT_TRUE(read_file(h.data_dir() / "launcher.log").ends_with(" game ended (Some(3))\n"));
}

TEST(GameWatcher, WithoutAWindowAndWithoutABridgeTheRestStillHappens) {
  Harness h(std::nullopt);
  h.app.window_exists = false;
  // Not a child of this process: the wait fails, as if the game had ended without a code.
  game_ended(GameWatch{h.core.watch_link()}, wait_for_exit(GameProcess{::getppid()}));
  EXPECT_EQ(h.app.emitted(),
            (std::vector<std::pair<std::string, json::value>>{{"game", ended(nullptr)}}));
  EXPECT_TRUE(h.app.window_ops().empty());
  EXPECT_TRUE(read_file(h.data_dir() / "launcher.log").ends_with(" game ended (None)\n"));
}

}  // namespace
}  // namespace mg::launcher::testing
