// The application's state shared by the pieces of the shell. Main thread only, except `loop`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "g_handle.hpp"
#include "main_loop.hpp"
#include "mg/shell/application.hpp"

namespace mg::shell {

class WebWindow;
class Tray;

struct AppState {
  AppContext context;
  Handlers handlers;
  MainLoop loop;
  GObjectPtr<GtkApplication> gtk_app;
  // The default context, owned by WebKit.
  WebKitWebContext* web_context = nullptr;
  std::vector<std::shared_ptr<WebWindow>> windows;
  std::unique_ptr<Tray> tray;
  int exit_code = 0;
  bool started = false;
  // Run once the loop has ended: releases threads that wait for a dialog still open.
  std::vector<std::function<void()>> at_loop_end;

  WebWindow* window(std::string_view label);
  // Sends an event to the listeners of every window, or of one.
  void deliver(std::string_view event, const std::string& payload_json,
               std::optional<std::string_view> only_label = std::nullopt);
  void quit(int code);
};

}  // namespace mg::shell
