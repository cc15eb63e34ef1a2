// The command play: refusals, the ticket, the realm bridge, the game process and its watcher.
#include "core/commands/play.hpp"

#include "core/commands/commands.hpp"
#include "core/error_code.hpp"
#include "core/game/game_process.hpp"
#include "core/game/game_watcher.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "mg/bridge/bridge.hpp"
#include "mg/bridge/ready_signal.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/patcher.hpp"

// GCC 12 pairs Asio's aligned coroutine-frame allocation with the wrong deallocation when it
// inlines a coroutine's ramp here; the pairing is Asio's own and correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "mg/patchkit/path_safety.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

std::string replace_first(std::string text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

std::string text_member(const json::value& reply, std::string_view key) {
  const json::object* obj = reply.if_object();
  const json::value* v = obj ? obj->if_contains(key) : nullptr;
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Starts a new bridge, files its handle and waits for its word. An error is the answer.
Task<Status> start_bridge(Core& core, const std::string& token) {
  Launcher& launcher = core.state();
  WindowFramework& app = core.framework();
  auto channel = bridge::make_ready_signal(core.executor());
  auto callback = bridge::make_on_bridge_event(
      channel.signal, [&app](const std::string& line) { log_line(app, line); });
  bridge::BridgeConfig config;
  config.gateway_url = gateway_base_url(launcher.api.base_url());
  config.udp_ports = core.config().bridge_ports;
  config.token = token;
  config.limits = core.config().session_limits;
  TaskHandle handle =
      spawn(core.bridge_executor(),
            bridge::bridge_listener(std::move(config), std::move(callback), channel.signal));
  {
    auto slot = launcher.bridge_task.lock();
    *slot = std::move(handle);
  }
  auto receive = channel.receiver.receive();
  std::optional<std::optional<Status>> word =
      co_await with_timeout(std::move(receive), core.config().bridge_ready_wait);
  // No word in time, or the bridge went without one: it stays filed, and the next play reuses it
  // while it runs.
  if (!word || !*word) co_return Error("bridge");
  const Status& outcome = **word;
  if (outcome.ok()) co_return Status{};
  std::string text = outcome.error().full();
  log_line(app, fmt::format("bridge failed: {}", text));
  co_return Error(text.find("taken") != std::string::npos ? "ports" : "bridge");
}

}  // namespace

std::string gateway_base_url(std::string_view base_url) {
  std::string url = replace_first(std::string(base_url), "https://", "wss://");
  url = replace_first(std::move(url), "http://", "ws://");
  return fmt::format("{}/play", url);
}

std::vector<std::string> game_arguments(bool performance, std::string_view account,
                                        std::string_view ticket) {
  std::vector<std::string> args;
  if (performance) {
    args.emplace_back("--rendering-method");
    args.emplace_back("mobile");
  }
  args.emplace_back("--");
  args.emplace_back("--realm-host=127.0.0.1");
  args.push_back(fmt::format("--account={}", account));
  args.push_back(fmt::format("--ticket={}", ticket));
  return args;
}

Task<Answer> cmd_play(Core& core, json::object) {
  Launcher& launcher = core.state();
  WindowFramework& app = core.framework();
  {
    auto pid = launcher.game_pid.lock();
    if (pid->has_value()) co_return Error("running");
  }
  CO_TRY_INTO(Session session, require_session(app, launcher));
  CO_TRY_INTO(
      patchkit::Patcher patcher,
      patchkit::make_patcher(core.executor(), launcher.api.base_url(), session.install_dir,
                             session.token, core.config().release_key, core.config().patch_fetch));
  auto release = co_await patchkit::latest_release(patcher);
  if (!release) co_return Error(error_code(release.error()));
  if (!patchkit::is_current(session.install_dir, *release)) co_return Error("outdated");

  CO_TRY_INTO(json::value reply,
              co_await launcher.api.post("/api/ticket", json::object{}, session.token));
  std::string account = text_member(reply, "account");
  std::string ticket = text_member(reply, "ticket");

  bool running_bridge;
  {
    auto slot = launcher.bridge_task.lock();
    running_bridge = slot->has_value() && !(*slot)->is_finished();
  }
  if (!running_bridge) CO_TRY(co_await start_bridge(core, session.token));

  bool performance;
  {
    auto settings = launcher.settings.lock();
    performance = settings->performance;
  }
  // The release is signed, yet its launch path is still only allowed to name a file inside the
  // install folder.
  auto program = patchkit::join_relative(session.install_dir, release->launch);
  Result<GameProcess> started =
      Error::format("the release's launch path \"{}\" leaves the install folder", release->launch);
  if (program) {
    make_executable(*program);
    started = start_game_process(
        GameCommand{*program, session.install_dir, game_arguments(performance, account, ticket)});
  }
  if (!started) {
    log_line(app, fmt::format("cannot start the game: {}", started.error().full()));
    co_return Error("spawn");
  }
  GameProcess process = *started;
  {
    auto pid = launcher.game_pid.lock();
    *pid = static_cast<std::uint32_t>(process.pid);
  }
  log_line(app, fmt::format("game {} started as {}{}", release->version, account,
                            performance ? " (performance mode)" : ""));
  app.emit("game", json::object{{"running", true}});
  // Minimised before the watcher exists, so that a game which ends at once still finds the
  // window minimised and brings it back.
  app.on_window_thread([&app] {
    if (app.has_main_window()) (void)app.window_minimize();
  });
  start_watcher(core.executor(), process, GameWatch{core.watch_link()});
  co_return json::value(nullptr);
}

}  // namespace mg::launcher
