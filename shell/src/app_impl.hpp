// The application's state shared by the pieces of the shell. Main thread only, except `loop`.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "mg/shell/application.hpp"

namespace mg::shell {

class WebWindow;
class Tray;

struct Application::Impl {
  AppContext context;
  Handlers handlers;
  MainLoop loop;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<WebWindow>> windows;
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

// The command groups of the page bridge; answers through reply.
void run_group_command(Application::Impl& app, WebWindow& window, const std::string& key,
                       boost::json::object args, CommandReply reply);

// Tray icon with its menu.
class Tray {
 public:
  static Result<std::unique_ptr<Tray>> create(const std::string& identifier, TraySpec spec);
  ~Tray();

  struct State;

 private:
  Tray() = default;
  std::unique_ptr<State> state_;
};

// Native dialogs. Each shows its dialog and answers through done on the main thread.
void show_folder_picker(GtkWindow* parent, std::function<void(std::optional<PickedFolder>)> done);
void run_dialog_command(GtkWindow* parent, std::string_view command,
                        const boost::json::object& args, CommandReply reply);

// The desktop's default handler for a URI or a path. Main thread.
Status open_with_default_handler(const std::string& target);

// The path group: pure functions of their arguments. Error text on failure.
Result<boost::json::value> run_path_command(std::string_view command,
                                            const boost::json::object& args,
                                            const AppContext& context);

GdkPixbuf* pixbuf_from_image(const Image& image);

// The script world that holds the bridge's message channel, apart from the page's own scripts.
inline constexpr const char* kBridgeWorld = "hearth-bridge";
// The relay that runs in that world in the top document and carries the page's calls out, each
// behind the address of the document that made it: "<address>\n<message>".
const char* page_relay_script();

}  // namespace mg::shell
