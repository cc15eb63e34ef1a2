/*
 * Builds the launcher's shared state from the local data folder, the settings file and the site
 * address, then drives the main window around it. setup_core must run before anything else:
 * state() aborts until it has installed the state, and start_background_tasks copies that state
 * into its ping loop. fit_window_size turns a monitor into a window size for size_main_window. The
 * close, tray and second-instance handlers only show, hide or exit the window, and a running game,
 * read from game_pid, turns a close request into a hide.
 */
#include "core/core.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>

#include "core/game/game_watcher.hpp"
#include "core/log.hpp"
#include "core/session.hpp"
#include "core/settings.hpp"
#include "mg/base/utf8.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

// The design size fixes the window's aspect ratio at 1376:768; fit_window_size never grows the
// width past 1376.
constexpr double kDesignWidth = 1376;
constexpr double kDesignHeight = 768;

// The site from MARROWGATE_SITE when it is set and valid text (even empty), else the built-in one.
std::string site_address() {
  // A value that is not valid UTF-8 is ignored, and the built-in site is used.
  if (const char* v = std::getenv("MARROWGATE_SITE"); v && is_valid_utf8(v)) return v;
  return MG_SITE_URL;
}

// If visibility cannot be read, or the window is already visible, nothing happens; only a window
// known to be hidden is shown.
Task<void> show_window_fallback(WindowFramework& app, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  app.on_window_thread([&app] {
    if (!app.has_main_window()) return;
    auto visible = app.window_is_visible();
    if (!visible || *visible) return;
    log_line(app, "page never showed the window; showing it");
    (void)app.window_show();
  });
}

// The token is copied under the settings lock and the lock is released before the post, so no lock
// is held across the request. With no session the loop only sleeps. Since the sleep follows the
// ping, one round takes the period plus the request's time.
Task<void> keep_alive(std::shared_ptr<Launcher> launcher, std::chrono::milliseconds period) {
  for (;;) {
    std::optional<std::string> token;
    {
      auto settings = launcher->settings.lock();
      token = session_token(*settings);
    }
    // The answer does not matter: the ping only keeps the site's session warm.
    if (token) (void)co_await launcher->api.post("/api/ping", json::object{}, std::move(token));
    co_await sleep_for(period);
  }
}

}  // namespace

// Width is capped at 94% of the logical width and at 1376, and by the width that keeps the height
// within 90% of the logical height. Example: 2560x1440 at scale 2 gives 1280x720 logical, a =
// 1203.2, b = 720*0.9*1376/768 = 1161, so the window is 1161x648.
WindowSize fit_window_size(const Monitor& m) {
  double wl = m.width / m.scale;
  double hl = m.height / m.scale;
  double a = std::min(0.94 * wl, kDesignWidth);
  double b = hl * 0.9 * kDesignWidth / kDesignHeight;
  double w = std::min(a, b);
  return {std::round(w), std::round(w * kDesignHeight / kDesignWidth)};
}

Core::Core(WindowFramework& framework, asio::any_io_executor executor, CoreConfig config)
    : framework_(framework), executor_(std::move(executor)), config_(config) {}

Core::~Core() {
  close_watch_link();
}

void Core::close_watch_link() {
  if (watch_link_) watch_link_->close();
}

Launcher& Core::state() {
  if (!launcher_) {
    // Commands run only after setup installed the state; anything else is a bug.
    fmt::print(stderr, "fatal: the launcher state was used before setup\n");
    std::abort();
  }
  return *launcher_;
}

// If the site client cannot be built, launcher_ stays unset and state() keeps aborting. The watch
// link is made only after the state exists, because it holds that state. The chmod result is not
// checked.
Status Core::setup_core() {
  auto dir = TRY(framework_.local_data_dir());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(ec.message()).context(fmt::format("cannot create {}", dir.string()));
  // The folder holds the login token.
  ::chmod(dir.c_str(), 0700);
  auto settings_path = dir / "launcher.json";
  std::string site = site_address();
  Settings settings = load_settings(settings_path);
  ApiClient api = TRY(ApiClient::create(executor_, site));
  launcher_ =
      std::make_shared<Launcher>(std::move(settings_path), std::move(api), std::move(settings));
  watch_link_ = std::make_shared<WatchLink>(framework_, launcher_);
  return {};
}

void Core::size_main_window() {
  if (!framework_.has_main_window()) return;
  auto monitor = framework_.window_monitor();
  // The monitor query can fail or report no monitor; in either case the window keeps its size.
  if (!monitor || !*monitor) return;
  WindowSize size = fit_window_size(**monitor);
  (void)framework_.window_set_size(size.width, size.height);
  (void)framework_.window_center();
}

void Core::start_background_tasks() {
  spawn(executor_, show_window_fallback(framework_, config_.window_fallback));
  spawn(executor_, keep_alive(launcher_, config_.keep_alive_period));
}

// The pid lock is released before the window is hidden.
bool Core::handle_close_request() {
  bool running;
  {
    auto pid = state().game_pid.lock();
    running = pid->has_value();
  }
  if (!running) return false;
  (void)framework_.window_hide();
  return true;
}

// Any other id is ignored.
void Core::handle_tray_menu(std::string_view id) {
  if (id == "open") {
    show_main_window();
  } else if (id == "quit") {
    framework_.exit(0);
  }
}

void Core::on_second_instance(const std::vector<std::string>&, const std::string&) {
  show_main_window();
}

// Failures of the three window calls are ignored, so each step is tried even if an earlier one
// fails.
void Core::show_main_window() {
  if (!framework_.has_main_window()) return;
  (void)framework_.window_show();
  (void)framework_.window_unminimize();
  (void)framework_.window_set_focus();
}

}  // namespace mg::launcher
