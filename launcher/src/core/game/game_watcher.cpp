/*
 * Waits for a started game to end, on a detached thread or, when none can be had, as a coroutine
 * on the runtime. It then hands the exit code through the watch link, so put_back runs only while
 * the link is open and the shared state still exists.
 */
#include "core/game/game_watcher.hpp"

#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// The game slot is emptied, and the bridge handle taken out, each under its own lock, so no two
// locks are ever held together; the abort then runs with no lock held.
void put_back(WindowFramework& app, Launcher& launcher, ExitCode code) {
  {
    auto pid = launcher.game_pid.lock();
    pid->reset();
  }
  std::optional<TaskHandle> bridge;
  {
    auto slot = launcher.bridge_task.lock();
    bridge.swap(*slot);
  }
  // A bridge that has already ended on its own ignores this.
  if (bridge) bridge->abort();
  log_line(app, fmt::format("game ended ({})",
                            code ? fmt::format("Some({})", *code) : std::string("None")));
  json::object event;
  event["running"] = false;
  event["code"] = code ? json::value(*code) : json::value(nullptr);
  app.emit("game", event);
  app.on_window_thread([&app] {
    if (!app.has_main_window()) return;
    (void)app.window_show();
    (void)app.window_unminimize();
  });
}

}  // namespace

void game_ended(const GameWatch& watch, ExitCode code) {
  watch.link->run(
      [code](WindowFramework& app, Launcher& launcher) { put_back(app, launcher, code); });
}

void watch_game(GameProcess process, GameWatch watch) {
  ExitCode code = wait_for_exit(process);
  game_ended(watch, code);
}

Task<void> watch_game_on_runtime(GameProcess process, GameWatch watch) {
  auto waited = co_await wait_for_exit_async(process);
  if (!waited) {
    std::string line = fmt::format("cannot watch the game: {}", waited.error().full());
    watch.link->run([&line](WindowFramework& app, Launcher&) { log_line(app, line); });
    game_ended(watch, std::nullopt);
    co_return;
  }
  game_ended(watch, *waited);
}

void start_watcher(asio::any_io_executor executor, GameProcess process, GameWatch watch) {
  try {
    // A refused thread shows up as std::system_error. The process and watch were copied into the
    // thread's arguments, so they are still here for the runtime fallback.
    std::thread(watch_game, process, watch).detach();
  } catch (const std::system_error&) {
    spawn(std::move(executor), watch_game_on_runtime(process, std::move(watch)));
  }
}

}  // namespace mg::launcher
