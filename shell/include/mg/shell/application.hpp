// The application on GTK 3 and WebKitGTK: its event loop on the main thread, its single-instance
// guard on the session bus, its windows with their pages and native bridge, its tray, the native
// dialogs and the external opener.
//
// Every member may be called from any thread unless it says otherwise: work that needs the
// toolkit is moved to the main loop, and the calling thread waits for it. Once the loop has
// ended, such calls fail at once.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/shell/app_context.hpp"
#include "mg/shell/seam.hpp"

namespace mg::shell {

struct Handlers {
  // A later start of the program handed over its arguments and working directory.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> second_instance;
  // Runs once on the main thread after the windows exist and before the first page command.
  // A failure ends the application.
  std::function<Status()> setup;
  // A close request on a window; true keeps the window open.
  std::function<bool(std::string_view label)> close_requested;
  // A command of the program's own from a page (calls of the framework's command groups never
  // get here). False when no command has that name.
  std::function<bool(std::string_view name, boost::json::object args, CommandReply reply)> command;
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TraySpec {
  std::string tooltip;
  std::vector<TrayItem> items;
  std::optional<Image> icon;
  // Called on the main thread with the chosen item's id.
  std::function<void(std::string_view id)> on_item;
};

// The state behind the application, shared by the pieces of the shell.
struct AppState;

class Application {
 public:
  // Builds the application from its context. Fails when no display can be opened or the
  // application cannot take its name on the session bus. Call on the main thread.
  static Result<std::unique_ptr<Application>> build(AppContext context, Handlers handlers);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs the event loop until the application ends; returns the exit code. In a second start
  // of the program it hands over to the running one and returns that one's answer. Main thread.
  int run(int argc, char** argv);

  const AppContext& context() const;
  // The user's data folder ($XDG_DATA_HOME, else ~/.local/share) joined with the identifier.
  std::filesystem::path local_data_dir() const;

  bool on_main_thread() const;
  // Runs fn on the main loop; false when the loop has ended.
  bool post(std::function<void()> fn);
  // Ends the event loop; run() then returns `code`.
  void exit(int code);

  // Sends an event to every listener of every page. Failures are ignored.
  void emit(std::string_view event, const boost::json::value& payload);

  // The window with this label. Each request fails when it does not exist.
  bool has_window(std::string_view label);
  Status window_show(std::string_view label);
  Status window_hide(std::string_view label);
  Status window_minimize(std::string_view label);
  Status window_unminimize(std::string_view label);
  Status window_set_focus(std::string_view label);
  Result<bool> window_is_visible(std::string_view label);
  Status window_set_size(std::string_view label, double width, double height);
  Status window_center(std::string_view label);
  Result<std::optional<Monitor>> window_monitor(std::string_view label);

  // The tray icon with its menu. Main thread (setup).
  Status build_tray(TraySpec spec);

  // Opens a URI or a folder path with the desktop's default handler.
  Status open_external(const std::string& target);
  // Opens the native folder picker and returns at once. `done` is called once, on the main
  // thread when the picker closes: with the chosen folder, or with nothing when it was
  // cancelled. It gets nothing as well when the loop ends while the picker is open, and at once,
  // on the calling thread, when the loop has already ended.
  void pick_folder(std::function<void(std::optional<PickedFolder>)> done);

 private:
  explicit Application(std::unique_ptr<AppState> state);
  std::unique_ptr<AppState> state_;
};

}  // namespace mg::shell
