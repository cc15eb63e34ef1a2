// What the launcher core needs of the window framework. The shell implements it; tests use a
// stand-in. Every call may come from any thread: the shell moves window work to its main loop.
// A window request (has_main_window, window_*, open_external) made off that loop's thread waits
// for it; the runtime's tasks therefore make theirs inside on_window_thread, and never wait.
#pragma once

#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/shell/seam.hpp"

namespace mg::launcher {

// The seam's types, as the shell defines them.
using shell::Monitor;
using shell::PickedFolder;

class WindowFramework {
 public:
  virtual ~WindowFramework() = default;

  // The user's local application-data folder joined with the application identifier.
  virtual Result<std::filesystem::path> local_data_dir() const = 0;
  // The launcher's own version ("0.1.2").
  virtual std::string version() const = 0;

  // Sends an event to every listener of the page, later; returns at once. Failures are ignored.
  virtual void emit(std::string_view event, const boost::json::value& payload) = 0;

  // Runs `work` on the thread that owns the windows, later, and returns at once; `work` is dropped
  // when the framework is not running. Window requests made inside it are answered at once.
  // Work is run in the order it was handed over.
  virtual void on_window_thread(std::function<void()> work) = 0;

  // The window "main". Each request fails when the window does not exist.
  virtual bool has_main_window() = 0;
  virtual Status window_show() = 0;
  virtual Status window_hide() = 0;
  virtual Status window_minimize() = 0;
  virtual Status window_unminimize() = 0;
  virtual Status window_set_focus() = 0;
  virtual Result<bool> window_is_visible() = 0;
  // Logical pixels.
  virtual Status window_set_size(double width, double height) = 0;
  virtual Status window_center() = 0;
  // Nothing when the framework cannot tell the monitor.
  virtual Result<std::optional<Monitor>> window_monitor() = 0;

  // Opens a URL or a folder with the system's default handler; the error is the opener's text.
  virtual Status open_external(const std::string& target) = 0;
  // Shows the native folder picker and returns at once. `done` is called exactly once, from any
  // thread, when the picker has closed: with the chosen folder, or with nothing when it was
  // cancelled or could not be shown or answered (the framework is not running, or ended while
  // the picker was open).
  virtual void pick_folder(std::function<void(std::optional<PickedFolder>)> done) = 0;

  // Ends the application with this exit code.
  virtual void exit(int code) = 0;
};

}  // namespace mg::launcher
