// The framework's command groups as the page bridge carries them. Calls arrive here only after
// the permission tables admitted them. Sizes and positions are in physical pixels.
#include "group_commands.hpp"

#include <fmt/format.h>

#include <cmath>

#include "dialogs.hpp"
#include "path_commands.hpp"
#include "web_window.hpp"

#ifndef MG_SHELL_VERSION
// Used when the build defines no version.
#define MG_SHELL_VERSION "0.0.0"
#endif

namespace mg::shell {

namespace json = boost::json;

namespace {

json::object size_json(double w, double h) {
  return {{"width", w}, {"height", h}};
}
json::object point_json(double x, double y) {
  return {{"x", x}, {"y", y}};
}

// Null for no monitor. GDK gives geometry in logical units, which are multiplied by the integer
// scale factor, so a 1280x720 monitor at scale 2 reports 2560x1440; the name is the model, or null
// when GDK has none.
json::value monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle g, wa;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &wa);
  int s = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  return json::object{
      {"name", model ? json::value(model) : json::value(nullptr)},
      {"size", size_json(g.width * s, g.height * s)},
      {"position", point_json(g.x * s, g.y * s)},
      {"scaleFactor", s},
      {"workArea", json::object{{"position", point_json(wa.x * s, wa.y * s)},
                                {"size", size_json(wa.width * s, wa.height * s)}}},
  };
}

// Allows only ASCII letters, digits and "-/:_", so "app:ready" passes but "my event" and an empty
// name do not.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

// Accepts any JSON number, integer or not, as a double.
std::optional<double> number_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

std::optional<std::string> string_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Accepts integers from 1 to 4294967295, stored as either int64 or uint64; zero, negatives, 3.0 (a
// double) and strings all give nullopt.
std::optional<std::uint32_t> id_arg(const json::object& args, std::string_view key) {
  const json::value* v = args.if_contains(key);
  if (!v) return std::nullopt;
  if (auto* i = v->if_int64(); i && *i > 0 && *i <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(*i);
  }
  if (auto* u = v->if_uint64(); u && *u > 0 && *u <= 0xFFFFFFFF) {
    return static_cast<std::uint32_t>(*u);
  }
  return std::nullopt;
}

// Dark when the app prefers dark or the theme name ends in "-dark" or ":dark", as in
// "Adwaita-dark"; otherwise light. theme.out() lets the handle free the string g_object_get fills
// in.
std::string theme_name(GtkWidget* widget) {
  GtkSettings* s = gtk_widget_get_settings(widget);
  gboolean prefer_dark = FALSE;
  GCharPtr theme;
  g_object_get(s, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", theme.out(),
               nullptr);
  std::string name = theme ? theme.get() : "";
  bool dark = prefer_dark || name.ends_with("-dark") || name.ends_with(":dark");
  return dark ? "dark" : "light";
}

using Answer = Result<json::value>;

// An empty Error marks a command this group does not carry; run_group_command turns it into the
// "not available" reply.
Answer window_command(AppState& app, WebWindow& w, std::string_view cmd, const json::object& args) {
  const double s = w.scale();
  GtkWindow* gw = w.gtk_window();
  // Actions.
  if (cmd == "close") return w.close(), json::value(nullptr);
  if (cmd == "hide") return w.hide(), json::value(nullptr);
  if (cmd == "minimize") return w.minimize(), json::value(nullptr);
  if (cmd == "set_focus") return w.set_focus(), json::value(nullptr);
  if (cmd == "show") return w.show(), json::value(nullptr);
  if (cmd == "start_dragging") return w.start_dragging(), json::value(nullptr);
  if (cmd == "toggle_maximize") return w.toggle_maximize(), json::value(nullptr);
  // Unlike toggle_maximize, this one does nothing on a window whose settings forbid maximizing.
  if (cmd == "internal_toggle_maximize") {
    if (w.settings().maximizable) w.toggle_maximize();
    return json::value(nullptr);
  }
  // Queries.
  if (cmd == "get_all_windows") {
    json::array labels;
    for (auto& win : app.windows) {
      if (win->alive()) labels.emplace_back(win->label());
    }
    return json::value(std::move(labels));
  }
  // Inner and outer answer alike, from GTK's logical position multiplied by the scale.
  if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(gw, &x, &y);
    return json::value(point_json(x * s, y * s));
  }
  if (cmd == "inner_size" || cmd == "outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(gw, &width, &height);
    return json::value(size_json(width * s, height * s));
  }
  if (cmd == "scale_factor") return json::value(s);
  if (cmd == "title") return json::value(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "");
  if (cmd == "theme") return json::value(theme_name(GTK_WIDGET(gw)));
  if (cmd == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(gw)));
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return json::value(point_json(x * s, y * s));
  }
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
  if (cmd == "available_monitors") {
    json::array all;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    return json::value(std::move(all));
  }
  if (cmd == "current_monitor") return monitor_json(w.monitor());
  if (cmd == "primary_monitor") return monitor_json(gdk_display_get_primary_monitor(display));
  // The physical-pixel input is divided by the scale and floored into logical coordinates, then
  // tested against half-open monitor rectangles: at scale 2, x 3839 becomes 1919, inside a monitor
  // at x 0 that is 1920 wide; no match answers null.
  if (cmd == "monitor_from_point") {
    auto x = number_arg(args, "x"), y = number_arg(args, "y");
    if (!x || !y) return Error("invalid arguments of monitor_from_point: expected numbers x, y");
    int lx = static_cast<int>(std::floor(*x / s)), ly = static_cast<int>(std::floor(*y / s));
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      if (lx >= g.x && lx < g.x + g.width && ly >= g.y && ly < g.y + g.height) {
        return monitor_json(m);
      }
    }
    return json::value(nullptr);
  }
  // The capability flags come from the window's settings; the state queries ask the window.
  const WindowSettings& ws = w.settings();
  if (cmd == "is_always_on_top") return json::value(w.above());
  if (cmd == "is_closable") return json::value(ws.closable);
  if (cmd == "is_decorated") return json::value(static_cast<bool>(gtk_window_get_decorated(gw)));
  if (cmd == "is_enabled")
    return json::value(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(gw))));
  if (cmd == "is_focused") return json::value(w.focused());
  if (cmd == "is_fullscreen") return json::value(w.fullscreen());
  if (cmd == "is_maximizable") return json::value(ws.maximizable);
  if (cmd == "is_maximized") return json::value(w.maximized());
  if (cmd == "is_minimizable") return json::value(ws.minimizable);
  if (cmd == "is_minimized") return json::value(w.minimized());
  if (cmd == "is_resizable") return json::value(ws.resizable);
  if (cmd == "is_visible") return json::value(w.visible());
  return Error("");  // not carried
}

// The event name is checked before the command, so even an unknown command with a bad name gets
// the invalid-arguments error.
Answer event_command(AppState& app, WebWindow& w, std::string_view cmd, const json::object& args) {
  auto event = string_arg(args, "event");
  if (!event || !valid_event_name(*event)) {
    return Error::format(
        "invalid arguments of {}: `event` must be a name of letters, digits, "
        "'-', '/', ':' or '_'",
        cmd);
  }
  if (cmd == "listen") {
    auto id = id_arg(args, "handler");
    if (!id) return Error("invalid arguments of listen: `handler` must be a positive integer");
    w.listen(*event, *id);
    // Echoes the handler id back as the listen result.
    return json::value(*id);
  }
  if (cmd == "unlisten") {
    auto id = id_arg(args, "eventId");
    if (!id) return Error("invalid arguments of unlisten: `eventId` must be a positive integer");
    w.unlisten(*event, *id);
    return json::value(nullptr);
  }
  const json::value* payload = args.if_contains("payload");
  // The payload is serialised back to JSON text, and a missing one becomes "null".
  std::string text = payload ? json::serialize(*payload) : "null";
  if (cmd == "emit") {
    app.deliver(*event, text);
    return json::value(nullptr);
  }
  if (cmd == "emit_to") {
    auto target = string_arg(args, "target");
    if (!target) return Error("invalid arguments of emit_to: `target` must be a window label");
    app.deliver(*event, text, *target);
    return json::value(nullptr);
  }
  return Error("");
}

// bundle_type is always null and supports_multiple_windows always true.
Answer app_command(AppState& app, std::string_view cmd) {
  const AppContext& c = app.context;
  if (cmd == "name") return json::value(c.package.name);
  if (cmd == "version") return json::value(c.configuration.version);
  if (cmd == "framework_version") return json::value(MG_SHELL_VERSION);
  if (cmd == "identifier") return json::value(c.configuration.identifier);
  // Installed from the build tree or by `cmake --install`: no package format to name.
  if (cmd == "bundle_type") return json::value(nullptr);
  if (cmd == "supports_multiple_windows") return json::value(true);
  return Error("");
}

// Each live window counts as one webview that carries the window's label; its position is always
// (0, 0).
Answer webview_command(AppState& app, WebWindow& w, std::string_view cmd) {
  if (cmd == "get_all_webviews") {
    json::array all;
    for (auto& win : app.windows) {
      if (win->alive())
        all.push_back(json::object{{"label", win->label()}, {"windowLabel", win->label()}});
    }
    return json::value(std::move(all));
  }
  const double s = w.scale();
  if (cmd == "webview_position") return json::value(point_json(0, 0));
  if (cmd == "webview_size") {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w.view()), &a);
    return json::value(size_json(a.width * s, a.height * s));
  }
  return Error("");
}

}  // namespace

// Expects `key` to begin with kCommandKeyPrefix and splits the rest at the first '|' into group
// and command; without a '|' the command is empty. Dialogs answer later through `reply`; every
// other group answers before this returns.
void run_group_command(AppState& app, WebWindow& window, const std::string& key, json::object args,
                       CommandReply reply) {
  std::string_view rest = std::string_view(key).substr(kCommandKeyPrefix.size());
  auto bar = rest.find('|');
  std::string_view group = rest.substr(0, bar);
  std::string_view cmd = bar == std::string_view::npos ? "" : rest.substr(bar + 1);

  // Dialogs are handled before the liveness check and get only the GTK window.
  if (group == "dialog") {
    run_dialog_command(window.gtk_window(), cmd, args, std::move(reply));
    return;
  }
  // Starts as the empty Error, so an unknown group also reports "not available" with the full key.
  Answer answer = Error("");
  // For a closed window every group except dialog answers with this error.
  if (!window.alive()) {
    answer = Error("the window is gone");
  } else if (group == "window") {
    answer = window_command(app, window, cmd, args);
  } else if (group == "event") {
    answer = event_command(app, window, cmd, args);
  } else if (group == "app") {
    answer = app_command(app, cmd);
  } else if (group == "webview") {
    answer = webview_command(app, window, cmd);
  } else if (group == "path") {
    answer = run_path_command(cmd, args, app.context);
  }
  if (answer) {
    reply(true, std::move(answer).value());
  } else if (answer.error().message().empty()) {
    reply(false, json::string(fmt::format("Command {} is not available in this launcher", key)));
  } else {
    reply(false, json::string(answer.error().full()));
  }
}

}  // namespace mg::shell
