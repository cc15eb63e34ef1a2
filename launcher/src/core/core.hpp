// The launcher core as the shell drives it: setup, the window and tray handlers, the background
// tasks and the command dispatcher.
#pragma once

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher.hpp"
#include "core/release_key.hpp"
#include "core/self_update/self_updater.hpp"
#include "core/window_framework.hpp"
#include "mg/base/async.hpp"
#include "mg/bridge/bridge_config.hpp"
#include "mg/patchkit/patch_source.hpp"

namespace mg::launcher {

using shell::CommandReply;

// Time limits and built-in values that the product fixes; tests shorten or replace them.
struct CoreConfig {
  std::chrono::milliseconds window_fallback{4000};
  std::chrono::milliseconds keep_alive_period{60000};
  // How long play waits for a bridge it has just started to report ready.
  std::chrono::milliseconds bridge_ready_wait{3000};
  // The realm bridge's UDP ports, in binding order, and its sessions' limits.
  std::vector<std::uint16_t> bridge_ports{bridge::BRIDGE_PORTS.begin(), bridge::BRIDGE_PORTS.end()};
  bridge::SessionLimits session_limits;
  // The Ed25519 public key (base64) that game releases must be signed with.
  std::string release_key = built_in_release_key();
  // Limits and retry waits of the patch server client.
  patchkit::FetchSettings patch_fetch;
  // The self-updater's feed, key, the executable it replaces and the process whose end starts
  // the new one.
  SelfUpdateConfig self_update;
};

class WatchLink;

class Core {
 public:
  Core(WindowFramework& framework, asio::any_io_executor executor, CoreConfig config = {});
  // Game watchers let go of the window framework and the state first: a game that ends from then
  // on changes nothing.
  ~Core();
  // The same, before the window framework goes while the core stays: waits for a watcher that is
  // putting the launcher back, and leaves the later ones nothing to touch.
  void close_watch_link();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Setup steps without a window: the local data directory, the settings file, the site
  // address, the site client and the shared state. Fails when the data directory cannot be
  // determined or created.
  Status setup_core();
  // All of setup that the core owns, in order: setup_core, sizing the window "main", then (after
  // the shell built its tray) start_background_tasks.
  void size_main_window();
  void start_background_tasks();

  // The page's command entry. False for a name that matches no command (the shell then answers
  // "Command {} not found"); true once the call is answered or handed to its task.
  bool invoke_handler(std::string_view name, boost::json::object args, CommandReply reply);

  // A close request on the window "main": true when the close must be prevented (a game runs;
  // the window is then hidden).
  bool handle_close_request();
  void handle_tray_menu(std::string_view id);
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  void show_main_window();

  WindowFramework& framework() { return framework_; }
  asio::any_io_executor executor() { return executor_; }
  Launcher& state();
  std::shared_ptr<Launcher> shared_state() { return launcher_; }
  // How game watchers reach the launcher (made by setup_core).
  std::shared_ptr<WatchLink> watch_link() { return watch_link_; }
  const CoreConfig& config() const { return config_; }
  // The realm bridge's runtime, kept by the shared state.
  asio::any_io_executor bridge_executor() { return state().bridge_runtime.executor(); }

 private:
  WindowFramework& framework_;
  asio::any_io_executor executor_;
  CoreConfig config_;
  std::shared_ptr<Launcher> launcher_;
  std::shared_ptr<WatchLink> watch_link_;
};

// Window size for a monitor (logical pixels, rounded), keeping the design aspect ratio.
struct WindowSize {
  double width;
  double height;
};
WindowSize fit_window_size(const Monitor& monitor);

}  // namespace mg::launcher
