// One window with its web view, its page and its end of the native bridge. Main thread only.
//
// The class is written in three files by concern: web_window.cpp (the window and its web view),
// web_window_bridge.cpp (the page's calls: parsed, judged, dispatched and answered) and
// web_window_navigation.cpp (where the page may lead: addresses, new windows, the context menu,
// printing).
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app_state.hpp"
#include "g_handle.hpp"

namespace mg::shell {

// The scheme and host of the window's own address for the page files.
inline constexpr std::string_view kPageScheme = "hearth";
inline constexpr std::string_view kPageOrigin = "hearth://localhost";
// The name of the script message channel the bridge posts to.
inline constexpr const char* kChannel = "hearth";

// Whether an address is the window's own (any case of scheme and host).
bool is_local_address(std::string_view uri);
// Whether the web view's right-click menu keeps an entry of this kind.
bool keeps_context_menu_action(WebKitContextMenuAction action);

// Shared by the application's window list; the bridge's answers hold it weakly, so an answer that
// comes after the window has gone finds nothing to answer.
class WebWindow : public std::enable_shared_from_this<WebWindow> {
 public:
  WebWindow(AppState& app, WindowSettings settings);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return settings_.label; }
  const WindowSettings& settings() const { return settings_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }
  bool alive() const { return window_ != nullptr; }

  void load();

  void show();
  void hide();
  void minimize();
  void unminimize();
  void maximize();
  void unmaximize();
  void toggle_maximize();
  void set_focus();
  void start_dragging();
  // As if the user asked the window manager to close it.
  void close();
  void set_size(double width, double height);
  void center();

  bool visible() const;
  bool minimized() const { return state_ & GDK_WINDOW_STATE_ICONIFIED; }
  bool maximized() const;
  bool fullscreen() const { return state_ & GDK_WINDOW_STATE_FULLSCREEN; }
  bool above() const { return state_ & GDK_WINDOW_STATE_ABOVE; }
  bool focused() const;
  int scale() const;
  // The monitor the window is on, or for a window never realised the one it will come up on;
  // may be null.
  GdkMonitor* monitor();

  // Listeners registered by the current document, by event name.
  void listen(const std::string& event, std::uint32_t id) { listeners_[event].insert(id); }
  void unlisten(const std::string& event, std::uint32_t id);
  // Calls the document's listeners of `event`; nothing when it has none.
  void deliver(std::string_view event, const std::string& payload_json);
  // Evaluates an answer script of the bridge in the relay's script world of the current
  // document; nothing once the web view is gone.
  void answer(const std::string& script);

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_release(GtkWidget*, GdkEventButton* event, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                  WebKitHitTestResult*, gpointer self);
  static gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer self);

  void handle_message(std::string_view text);

  AppState& app_;
  WindowSettings settings_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GObjectPtr<WebKitUserContentManager> content_;
  GdkWindowState state_ = GdkWindowState(0);
  double width_ = 0, height_ = 0;  // logical size last asked for
  std::map<std::string, std::set<std::uint32_t>, std::less<>> listeners_;
  struct Press {
    guint button = 0;
    double x_root = 0, y_root = 0;
    guint32 time = 0;
    bool held = false;  // no release of that button seen since
  };
  std::optional<Press> last_press_;
};

}  // namespace mg::shell
