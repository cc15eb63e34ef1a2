#include "web_window.hpp"

#include <fmt/format.h>

#include <cmath>

namespace mg::shell {

namespace json = boost::json;

namespace {

// The page's answer channel: one reply per message, given on the main thread, however many
// times and from whichever thread the command answers.
struct ReplyState {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  MainLoop* loop;
  bool answered = false;

  ReplyState(WebKitScriptMessageReply* r, JSCContext* c, MainLoop* l)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))), loop(l) {}
  ~ReplyState() {
    auto release = [reply = reply, context = context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (loop->on_main_thread()) {
      release();
    } else {
      loop->post(release);
    }
  }
};

CommandReply make_reply(WebKitScriptMessageReply* reply, JSCContext* context, MainLoop& loop) {
  auto state = std::make_shared<ReplyState>(reply, context, &loop);
  return [state](bool ok, json::value value) {
    std::string text = json::serialize(json::object{{"ok", ok}, {"value", std::move(value)}});
    auto send = [state, text = std::move(text)] {
      if (state->answered) return;
      state->answered = true;
      JSCValue* answer = jsc_value_new_string(state->context, text.c_str());
      webkit_script_message_reply_return_value(state->reply, answer);
      g_object_unref(answer);
    };
    if (state->loop->on_main_thread()) {
      send();
    } else {
      state->loop->post(std::move(send));
    }
  };
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

}  // namespace

bool is_local_address(std::string_view uri) {
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return false;
  if (lower(uri.substr(0, sep)) != kPageScheme) return false;
  std::string_view rest = uri.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  return lower(host) == "localhost";
}

WebWindow::WebWindow(Application::Impl& app, WindowSettings settings)
    : app_(app),
      settings_(std::move(settings)),
      width_(settings_.width),
      height_(settings_.height) {
  content_ = webkit_user_content_manager_new();
  for (const std::string& script : app_.context.global_page_scripts) {
    WebKitUserScript* s =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, s);
    webkit_user_script_unref(s);
  }
  g_signal_connect(content_, "script-message-with-reply-received::hearth",
                   G_CALLBACK(&WebWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kChannel,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.web_context,
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(ws, settings_.scripts);
  webkit_settings_set_enable_developer_extras(ws, FALSE);
  const Rgba& c = settings_.background;
  GdkRGBA bg{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);

  window_ = gtk_application_window_new(app_.gtk_app);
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

  GtkCssProvider* css = gtk_css_provider_new();
  std::string rule =
      fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&WebWindow::on_state), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(&WebWindow::on_press), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WebWindow::on_load_changed), this);

  if (settings_.visible) gtk_widget_show(window_);
}

WebWindow::~WebWindow() {
  if (window_) gtk_widget_destroy(window_);
  g_object_unref(content_);
}

void WebWindow::load() {
  if (!view_) return;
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
  if (last_press_) {
    gtk_window_begin_move_drag(gtk_window(), static_cast<int>(last_press_->button),
                               static_cast<int>(last_press_->x_root),
                               static_cast<int>(last_press_->y_root), last_press_->time);
    return;
  }
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  int x = 0, y = 0;
  gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  gtk_window_begin_move_drag(gtk_window(), 1, x, y, GDK_CURRENT_TIME);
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
  gtk_widget_realize(window_);
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (!gw) return nullptr;
  return gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gw);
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

gboolean WebWindow::on_message(WebKitUserContentManager*, JSCValue* value,
                               WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<WebWindow*>(self)->handle_message(value, reply);
  return TRUE;
}

void WebWindow::handle_message(JSCValue* value, WebKitScriptMessageReply* raw_reply) {
  CommandReply reply = make_reply(raw_reply, jsc_value_get_context(value), app_.loop);
  if (!jsc_value_is_string(value)) {
    reply(false, json::string("malformed command message"));
    return;
  }
  char* text = jsc_value_to_string(value);
  boost::system::error_code ec;
  json::value message = json::parse(text, ec);
  g_free(text);
  const json::object* obj = ec ? nullptr : message.if_object();
  const json::value* cmd = obj ? obj->if_contains("cmd") : nullptr;
  if (!cmd || !cmd->is_string()) {
    reply(false, json::string("malformed command message"));
    return;
  }
  std::string name(cmd->get_string());
  json::object args;
  if (const json::value* a = obj->if_contains("args")) {
    if (!a->is_object()) {
      reply(false,
            json::string(fmt::format("invalid arguments of command {}: expected an object", name)));
      return;
    }
    args = a->get_object();
  }

  Caller caller{
      label(), label(),
      PageOrigin{is_local_address(committed_uri_) ? OriginKind::local : OriginKind::remote,
                 committed_uri_}};
  Judgement verdict = judge(app_.context.authority, name, caller);
  if (auto* refused = std::get_if<Refused>(&verdict)) {
    reply(false, json::string(refused->message));
  } else if (auto* group = std::get_if<GroupCall>(&verdict)) {
    run_group_command(app_, *this, group->key, std::move(args), std::move(reply));
  } else {
    auto& call = std::get<LauncherCall>(verdict);
    bool known = app_.handlers.command && app_.handlers.command(call.name, std::move(args), reply);
    if (!known) reply(false, json::string(fmt::format("Command {} not found", call.name)));
  }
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
        Press{event->button, event->x_root, event->y_root, event->time};
  }
  return FALSE;
}

void WebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* w = static_cast<WebWindow*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  w->committed_uri_ = uri ? uri : "";
  // A new document starts with no listeners; the old one's are gone with it.
  w->listeners_.clear();
}

}  // namespace mg::shell
