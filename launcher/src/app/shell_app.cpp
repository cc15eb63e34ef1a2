/*
 * Forwards the launcher's window requests to the framework application held in an atomic pointer,
 * always naming the main window. Every request except version loads that pointer first. Without an
 * application, most requests fail with a single error text. The exceptions are emit, which drops
 * the event, has_main_window, which answers false, pick_folder, which answers nothing, and exit,
 * which ends the process at once.
 */
#include "app/shell_app.hpp"

#include <cstdlib>

#include "app/context.hpp"

namespace mg::launcher {

// The pointer is loaded once per call, so a request works with one application, or none, for its
// whole length.
Result<shell::Application*> ShellApp::app() const {
  shell::Application* a = application_.load();
  if (!a) return Error("the window framework is not running");
  return a;
}

Result<std::filesystem::path> ShellApp::local_data_dir() const {
  auto* a = TRY(app());
  return a->local_data_dir();
}

// The version comes from the build, not from the framework, so it is answered even with no
// application attached.
std::string ShellApp::version() const {
  return MG_VERSION;
}

void ShellApp::emit(std::string_view event, const boost::json::value& payload) {
  if (auto a = app()) (*a)->emit(event, payload);
}

bool ShellApp::has_main_window() {
  auto a = app();
  return a && (*a)->has_window(kMainWindow);
}

Status ShellApp::window_show() {
  return TRY(app())->window_show(kMainWindow);
}
Status ShellApp::window_hide() {
  return TRY(app())->window_hide(kMainWindow);
}
Status ShellApp::window_minimize() {
  return TRY(app())->window_minimize(kMainWindow);
}
Status ShellApp::window_unminimize() {
  return TRY(app())->window_unminimize(kMainWindow);
}
Status ShellApp::window_set_focus() {
  return TRY(app())->window_set_focus(kMainWindow);
}
Result<bool> ShellApp::window_is_visible() {
  return TRY(app())->window_is_visible(kMainWindow);
}
Status ShellApp::window_center() {
  return TRY(app())->window_center(kMainWindow);
}

Status ShellApp::window_set_size(double width, double height) {
  return TRY(app())->window_set_size(kMainWindow, width, height);
}

Result<std::optional<Monitor>> ShellApp::window_monitor() {
  return TRY(app())->window_monitor(kMainWindow);
}

Status ShellApp::open_external(const std::string& target) {
  return TRY(app())->open_external(target);
}

std::optional<PickedFolder> ShellApp::pick_folder() {
  auto a = app();
  if (!a) return std::nullopt;
  return (*a)->pick_folder();
}

// With no application, std::_Exit ends the process at once, without running destructors or atexit
// handlers.
void ShellApp::exit(int code) {
  if (auto a = app()) {
    (*a)->exit(code);
  } else {
    std::_Exit(code);
  }
}

}  // namespace mg::launcher
