// The watcher of a started game: waits for the game to end, then puts the launcher back into its
// idle state (game slot emptied, bridge stopped, a log line, the "game" event, the window back).
#pragma once

#include <memory>

#include "core/game/game_process.hpp"
#include "core/launcher.hpp"
#include "core/window_framework.hpp"
#include "mg/base/async.hpp"

namespace mg::launcher {

// How a watcher reaches the window framework and the shared state. It holds no share of the state
// while its game runs: the core closes the link when it goes, and a game that ends after that
// (the process is ending) finds it closed and touches nothing.
class WatchLink {
 public:
  WatchLink(WindowFramework& app, std::weak_ptr<Launcher> launcher)
      : app_(&app), launcher_(std::move(launcher)) {}

  // Runs f(app, launcher) unless the link is closed; false when it is.
  template <typename F>
  bool run(F&& f) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    std::shared_ptr<Launcher> launcher = launcher_.lock();
    if (!launcher) return false;
    f(*app_, *launcher);
    return true;
  }
  // Waits for a run in progress.
  void close() {
    std::lock_guard lock(m_);
    closed_ = true;
  }

 private:
  std::mutex m_;
  bool closed_ = false;
  WindowFramework* app_;
  std::weak_ptr<Launcher> launcher_;
};

// What a watcher holds while its game runs.
struct GameWatch {
  std::shared_ptr<WatchLink> link;
};

// Everything after the game's end, in order; `code` is nothing when the game was ended by a
// signal or its wait failed.
void game_ended(const GameWatch& watch, ExitCode code);

// The watcher thread's body: waits with no time limit, then game_ended.
void watch_game(GameProcess process, GameWatch watch);

// The same on the runtime, for when no thread can be had. When the process cannot be waited for
// at all, the launcher is put back as if the wait had failed, and the log says why.
Task<void> watch_game_on_runtime(GameProcess process, GameWatch watch);

// Starts watch_game on a detached thread of its own; when the system refuses a thread, watches on
// the runtime of `executor` instead, so that the game slot is always emptied.
void start_watcher(asio::any_io_executor executor, GameProcess process, GameWatch watch);

}  // namespace mg::launcher
