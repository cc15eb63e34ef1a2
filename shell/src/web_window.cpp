// The window and its web view: built from its settings, shown, sized and moved, and the
// listeners its document registered.
#include "web_window.hpp"

#include <fmt/format.h>

#include <cmath>

#include "page_scripts.hpp"

namespace mg::shell {

namespace json = boost::json;

namespace {
using UserScript = GHandle<WebKitUserScript, &webkit_user_script_unref>;
}  // namespace

WebWindow::WebWindow(AppState& app, WindowSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      width_(settings_.width),
      height_(settings_.height) {
  content_.reset(webkit_user_content_manager_new());
  // The bridge goes into the top document only: a frame inside the page gets no bridge, and its
  // scripts cannot reach the channel, which lives in the relay's own script world.
  for (const std::string& script : app_.context.global_page_scripts) {
    UserScript s(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                        nullptr));
    webkit_user_content_manager_add_script(content_.get(), s.get());
  }
  UserScript relay(webkit_user_script_new_for_world(
      page_relay_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr));
  webkit_user_content_manager_add_script(content_.get(), relay.get());
  // A channel without replies: answers go back as scripts (see web_window_bridge.cpp).
  g_signal_connect(content_.get(), "script-message-received::hearth",
                   G_CALLBACK(&WebWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_in_world(content_.get(), kChannel,
                                                                       kBridgeWorld);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context,
                                       "user-content-manager", content_.get(), nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(ws, settings_.scripts);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  // A document restored from the back/forward cache would keep its old subscriptions in the page
  // while the native side dropped them at the navigation: every document is loaded afresh.
  webkit_settings_set_enable_page_cache(ws, FALSE);
  const Rgba& c = settings_.background;
  GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  window_ = gtk_application_window_new(app_.gtk_app.get());
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, settings_.title.c_str());
  gtk_window_set_decorated(w, settings_.decorations);
  gtk_window_set_skip_taskbar_hint(w, settings_.skip_taskbar);
  gtk_window_set_default_size(w, static_cast<int>(std::lround(width_)),
                              static_cast<int>(std::lround(height_)));
  // A window that GTK calls non-resizable gets equal minimum and maximum size hints, and window
  // managers then refuse to maximise it. Without decorations the window has no edge to drag,
  // so it stays resizable in GTK's sense and maximisable.
  gtk_window_set_resizable(w, TRUE);
  if (settings_.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);

  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  std::string rule =
      fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&WebWindow::on_press), this);
  g_signal_connect(view_, "button-release-event", G_CALLBACK(&WebWindow::on_release), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(&WebWindow::on_context_menu), this);
  g_signal_connect(view_, "print", G_CALLBACK(&WebWindow::on_print), this);

  if (settings_.visible) gtk_widget_show(window_);
}

WebWindow::~WebWindow() {
  if (window_) gtk_widget_destroy(window_);
}

void WebWindow::load() {
  if (!view_) return;
  // Realised here, after the launcher's setup has sized it, so that the page is laid out at the
  // window's own size from its first layout on, hidden as the window still is.
  gtk_widget_realize(window_);
  std::string page = settings_.page;
  while (!page.empty() && page.front() == '/')
    page.erase(0, 1);
  std::string uri = fmt::format("{}/{}", kPageOrigin, page);
  webkit_web_view_load_uri(view_, uri.c_str());
}

void WebWindow::show() {
  gtk_widget_show(window_);
}
void WebWindow::hide() {
  gtk_widget_hide(window_);
}
void WebWindow::minimize() {
  gtk_window_iconify(gtk_window());
}
void WebWindow::unminimize() {
  gtk_window_deiconify(gtk_window());
}
void WebWindow::maximize() {
  gtk_window_maximize(gtk_window());
}
void WebWindow::unmaximize() {
  gtk_window_unmaximize(gtk_window());
}

void WebWindow::toggle_maximize() {
  if (maximized()) {
    unmaximize();
  } else {
    maximize();
  }
}

void WebWindow::set_focus() {
  gtk_window_present_with_time(gtk_window(), GDK_CURRENT_TIME);
}

void WebWindow::start_dragging() {
  // The page asks after its own press event, which may come after the button is up again (a
  // touchpad tap is a zero-length press). A move begun then would leave the window stuck to the
  // pointer under a window manager, so it begins only while the press is still held, as the X
  // server sees it now.
  if (!last_press_ || !last_press_->held) return;
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkModifierType mask = GdkModifierType(0);
  gdk_window_get_device_position(gw, gdk_seat_get_pointer(seat), nullptr, nullptr, &mask);
  if (last_press_->button < 1 || last_press_->button > 5) return;
  if (!(mask & (GDK_BUTTON1_MASK << (last_press_->button - 1)))) return;
  gtk_window_begin_move_drag(gtk_window(), static_cast<int>(last_press_->button),
                             static_cast<int>(last_press_->x_root),
                             static_cast<int>(last_press_->y_root), last_press_->time);
}

void WebWindow::close() {
  gtk_window_close(gtk_window());
}

void WebWindow::set_size(double width, double height) {
  width_ = width;
  height_ = height;
  gtk_window_resize(gtk_window(), static_cast<int>(std::lround(width)),
                    static_cast<int>(std::lround(height)));
}

void WebWindow::center() {
  GdkMonitor* m = monitor();
  if (!m) return;
  GdkRectangle geo;
  gdk_monitor_get_geometry(m, &geo);
  int w = static_cast<int>(std::lround(width_)), h = static_cast<int>(std::lround(height_));
  if (gtk_widget_get_mapped(window_)) gtk_window_get_size(gtk_window(), &w, &h);
  gtk_window_move(gtk_window(), geo.x + (geo.width - w) / 2, geo.y + (geo.height - h) / 2);
}

bool WebWindow::visible() const {
  return gtk_widget_get_visible(window_);
}
bool WebWindow::maximized() const {
  return gtk_window_is_maximized(gtk_window());
}
bool WebWindow::focused() const {
  return gtk_window_is_active(gtk_window());
}
int WebWindow::scale() const {
  return gtk_widget_get_scale_factor(window_);
}

GdkMonitor* WebWindow::monitor() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  if (GdkWindow* gw = gtk_widget_get_window(window_)) {
    return gdk_display_get_monitor_at_window(display, gw);
  }
  // Not realised for the question: realising gives the web view its size at once, and a window
  // sized after that keeps that size until it is mapped, so the page would be laid out and first
  // shown at the configured size and then redrawn, blank for a moment, at the fitted one. A
  // window that has never been shown comes up on the primary monitor.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

void WebWindow::unlisten(const std::string& event, std::uint32_t id) {
  auto it = listeners_.find(event);
  if (it == listeners_.end()) return;
  it->second.erase(id);
  if (it->second.empty()) listeners_.erase(it);
}

void WebWindow::deliver(std::string_view event, const std::string& payload_json) {
  auto it = listeners_.find(event);
  if (it == listeners_.end() || !view_) return;
  std::string ids;
  for (std::uint32_t id : it->second)
    ids += (ids.empty() ? "" : ",") + std::to_string(id);
  std::string script = fmt::format("window.__hearthDispatch({},{},[{}]);",
                                   json::serialize(json::string(event)), payload_json, ids);
  // A page that is gone or busy loses the event; nobody is told.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

void WebWindow::answer(const std::string& script) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                      kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (!w->settings_.closable) return TRUE;
  if (w->app_.handlers.close_requested && w->app_.handlers.close_requested(w->label())) {
    return TRUE;
  }
  return FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  w->window_ = nullptr;
  w->view_ = nullptr;
  w->listeners_.clear();
}

gboolean WebWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  static_cast<WebWindow*>(self)->state_ = event->new_window_state;
  return FALSE;
}

gboolean WebWindow::on_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  if (event->type == GDK_BUTTON_PRESS) {
    static_cast<WebWindow*>(self)->last_press_ =
        Press{event->button, event->x_root, event->y_root, event->time, true};
  }
  return FALSE;
}

gboolean WebWindow::on_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto& press = static_cast<WebWindow*>(self)->last_press_;
  if (press && press->button == event->button) press->held = false;
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document starts with no listeners; the old one's are gone with it.
  static_cast<WebWindow*>(self)->listeners_.clear();
}

}  // namespace mg::shell
