// Quitting while the launcher is busy: the shared state is torn down whole by whoever lets go of
// it last, and a game that ends after the launcher has gone changes nothing.
#include <signal.h>

#include <fstream>
#include <thread>

#include "core/game/game_process.hpp"
#include "core/game/game_watcher.hpp"
#include "harness.hpp"

namespace mg::launcher::testing {
namespace {

using namespace std::chrono_literals;

template <typename F>
bool eventually(F&& done) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The quit of a player whose game still runs, after a play left its bridge running: the
// keep-alive holds the state past the core, the bridge's handle sits in the state, a watcher
// waits for the game. Under AddressSanitizer any part torn down in the wrong order is reported.
TEST(Teardown, QuitWhileAGameRunsLeavesNothingBehindAndTheGameEndsQuietly) {
  TempDir outside;
  std::filesystem::path stay = outside.path() / "stay";
  std::weak_ptr<Launcher> state;
  std::shared_ptr<WatchLink> link;
  TaskHandle bridge;
  int game = 0;
  {
    CoreConfig timings = Harness::quiet_timings();
    auto h = std::make_unique<Harness>("http://127.0.0.1:9", timings);
    h->core.start_background_tasks();
    Launcher& launcher = h->core.state();
    // What a play leaves behind: the bridge running on its own runtime, the game and its watcher.
    bridge = spawn(h->core.bridge_executor(), sleep_for(1h));
    *launcher.bridge_task.lock() = bridge;
    auto process = start_game_process(
        GameCommand{MG_DEMO_GAME, outside.path(), {"--no-realm", "--stay-until=" + stay.string()}});
    ASSERT_TRUE(process.ok()) << process.error().full();
    game = process->pid;
    *launcher.game_pid.lock() = static_cast<std::uint32_t>(game);
    start_watcher(h->core.executor(), *process, GameWatch{h->core.watch_link()});
    state = h->core.shared_state();
    link = h->core.watch_link();
    // The keep-alive's share keeps the state beyond the core, to the end of the runtime.
    EXPECT_GT(state.use_count(), 1);
    h.reset();
  }
  EXPECT_TRUE(state.expired());
  EXPECT_TRUE(bridge.is_finished());

  // The game ends after the launcher: its watcher finds the link closed and lets go of it.
  std::ofstream(stay).put('x');
  EXPECT_TRUE(eventually([&] { return ::kill(game, 0) != 0; })) << "the game was never reaped";
  EXPECT_TRUE(eventually([&] { return link.use_count() == 1; })) << "the watcher still runs";
  bool ran = link->run([](WindowFramework&, Launcher&) {});
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace mg::launcher::testing
