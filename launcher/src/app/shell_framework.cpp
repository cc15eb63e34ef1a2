/*
 * Implements WindowFramework for the launcher core on top of the framework application.
 * launcher_main stores that application with attach after building it and clears it after the
 * event loop returns. Every request except version loads the atomic pointer through app() and
 * names the main window. Without an application, requests fail with one error text, while emit and
 * on_window_thread drop their input. pick_folder hands its callback nothing, and exit ends the
 * process directly.
 */
#include "app/shell_framework.hpp"

#include <cstdlib>

#include "app/context.hpp"

namespace mg::launcher {

// One load per call: a request cannot see the application attached for one step and cleared for
// the next.
Result<shell::Application*> ShellFramework::app() const {
  shell::Application* a = application_.load();
  if (!a) return Error("the window framework is not running");
  return a;
}

Result<std::filesystem::path> ShellFramework::local_data_dir() const {
  auto* a = TRY(app());
  return a->local_data_dir();
}

std::string ShellFramework::version() const {
  return MG_VERSION;
}

void ShellFramework::emit(std::string_view event, const boost::json::value& payload) {
  if (auto a = app()) (*a)->emit(event, payload);
}

// Without an application the work is dropped and never runs, so callers must not depend on it
// running.
void ShellFramework::on_window_thread(std::function<void()> work) {
  if (auto a = app()) (*a)->post(std::move(work));
}

bool ShellFramework::has_main_window() {
  auto a = app();
  return a && (*a)->has_window(kMainWindow);
}

Status ShellFramework::window_show() {
  return TRY(app())->window_show(kMainWindow);
}
Status ShellFramework::window_hide() {
  return TRY(app())->window_hide(kMainWindow);
}
Status ShellFramework::window_minimize() {
  return TRY(app())->window_minimize(kMainWindow);
}
Status ShellFramework::window_unminimize() {
  return TRY(app())->window_unminimize(kMainWindow);
}
Status ShellFramework::window_set_focus() {
  return TRY(app())->window_set_focus(kMainWindow);
}
Result<bool> ShellFramework::window_is_visible() {
  return TRY(app())->window_is_visible(kMainWindow);
}
Status ShellFramework::window_center() {
  return TRY(app())->window_center(kMainWindow);
}

Status ShellFramework::window_set_size(double width, double height) {
  return TRY(app())->window_set_size(kMainWindow, width, height);
}

Result<std::optional<Monitor>> ShellFramework::window_monitor() {
  return TRY(app())->window_monitor(kMainWindow);
}

Status ShellFramework::open_external(const std::string& target) {
  return TRY(app())->open_external(target);
}

// With no application the callback runs at once, on the caller's thread, with nothing, as a
// cancelled choice would.
void ShellFramework::pick_folder(std::function<void(std::optional<PickedFolder>)> done) {
  auto a = app();
  if (!a) {
    done(std::nullopt);
    return;
  }
  (*a)->pick_folder(std::move(done));
}

// Without an application there is no event loop to end, so std::_Exit ends the process without
// running destructors or atexit handlers.
void ShellFramework::exit(int code) {
  if (auto a = app()) {
    (*a)->exit(code);
  } else {
    std::_Exit(code);
  }
}

}  // namespace mg::launcher
