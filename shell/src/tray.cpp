// The tray icon: an AppIndicator (StatusNotifierItem) with a menu.
#include "tray.hpp"

#include <fmt/format.h>
#include <libayatana-appindicator/app-indicator.h>

#include "g_handle.hpp"
#include "mg/base/file.hpp"
#include "pixbuf.hpp"

namespace mg::shell {

struct Tray::State {
  GObjectPtr<AppIndicator> indicator;
  // Held by a reference of ours (sunk), so the indicator's letting go does not end it.
  GObjectPtr<GtkWidget> menu;
  std::function<void(std::string_view)> on_item;
  std::vector<std::unique_ptr<std::string>> ids;  // owned by the menu items' handlers
};

namespace {

struct ItemData {
  Tray::State* state;
  const std::string* id;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->state->on_item) d->state->on_item(*d->id);
}

void free_item(gpointer data, GClosure*) {
  delete static_cast<ItemData*>(data);
}

// An AppIndicator names its icon; the image goes to a private folder of the user's runtime
// directory and the indicator looks there.
Result<std::pair<std::string, std::string>> write_icon(const std::string& identifier,
                                                       const Image& image) {
  std::string dir = fmt::format("{}/{}", g_get_user_runtime_dir(), identifier);
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    return Error::format("cannot create {}: {}", dir, g_strerror(errno));
  }
  std::string name = identifier + "-tray";
  std::string path = fmt::format("{}/{}.png", dir, name);
  std::string temp = path + ".tmp";
  GErrorPtr error;
  GCharPtr png;
  gsize png_size = 0;
  if (!gdk_pixbuf_save_to_buffer(pixbuf_from_image(image).get(), png.out(), &png_size, "png",
                                 error.out(), nullptr)) {
    std::string message = error ? error.get()->message : "unknown error";
    return Error::format("cannot write the tray icon {}: {}", temp, message);
  }
  ReplaceStep failed_at{};
  Status written = replace_file(path, std::string_view(png.get(), png_size),
                                {.temporary = temp, .mode = 0666}, &failed_at);
  if (!written) {
    return Error::format("cannot write the tray icon {}: {}",
                         failed_at == ReplaceStep::rename ? path : temp, written.error().full());
  }
  return std::pair{dir, name};
}

// The indicator stands in for itself with a GtkStatusIcon on a desktop that has an XEmbed tray
// but no StatusNotifier host. The library's own stand-in names that icon once it is docked,
// which makes GTK take the docked icon down and create it again while its map is still on the
// way; GDK then thaws updates of a window that never froze them and says so with a
// Gdk-CRITICAL at every start. This one shows the same icon and menu, with the title as its
// tooltip, and names nothing (the icon's window keeps the program's class).
struct MgTrayIndicator {
  AppIndicator parent;
};
struct MgTrayIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(MgTrayIndicator, mg_tray_indicator, APP_INDICATOR_TYPE)

void pop_up_menu(AppIndicator* indicator) {
  if (GtkMenu* menu = app_indicator_get_menu(indicator)) gtk_menu_popup_at_pointer(menu, nullptr);
}

void on_icon_activate(GtkStatusIcon*, gpointer indicator) {
  pop_up_menu(APP_INDICATOR(indicator));
}

void on_icon_popup_menu(GtkStatusIcon*, guint, guint, gpointer indicator) {
  pop_up_menu(APP_INDICATOR(indicator));
}

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
GtkStatusIcon* status_icon_fallback(AppIndicator* indicator) {
  GtkStatusIcon* icon = gtk_status_icon_new();
  // A tooltip, not a title: the title would become the icon window's name, which is the main
  // window's.
  if (const char* title = app_indicator_get_title(indicator)) {
    gtk_status_icon_set_tooltip_text(icon, title);
  }
  const char* dir = app_indicator_get_icon_theme_path(indicator);
  const char* name = app_indicator_get_icon(indicator);
  if (dir && name && *name) {
    gtk_status_icon_set_from_file(icon, fmt::format("{}/{}.png", dir, name).c_str());
  }
  gtk_status_icon_set_visible(icon,
                              app_indicator_get_status(indicator) != APP_INDICATOR_STATUS_PASSIVE);
  g_signal_connect(icon, "activate", G_CALLBACK(&on_icon_activate), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(&on_icon_popup_menu), indicator);
  return icon;
}

void status_icon_unfallback(AppIndicator*, GtkStatusIcon* icon) {
  gtk_status_icon_set_visible(icon, FALSE);
  g_object_unref(icon);
}
G_GNUC_END_IGNORE_DEPRECATIONS

void mg_tray_indicator_class_init(MgTrayIndicatorClass* c) {
  AppIndicatorClass* base = APP_INDICATOR_CLASS(c);
  base->fallback = &status_icon_fallback;
  base->unfallback = &status_icon_unfallback;
}

void mg_tray_indicator_init(MgTrayIndicator*) {}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(const std::string& identifier, TraySpec spec) {
  auto state = std::make_unique<State>();
  state->on_item = std::move(spec.on_item);
  state->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  for (const TrayItem& item : spec.items) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    if (!mi) return Error::format("cannot create the tray item {}", item.id);
    state->ids.push_back(std::make_unique<std::string>(item.id));
    g_signal_connect_data(mi, "activate", G_CALLBACK(&on_activate),
                          new ItemData{state.get(), state->ids.back().get()}, &free_item,
                          GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(state->menu.get()), mi);
    gtk_widget_show(mi);
  }

  std::string icon_name, icon_dir;
  if (spec.icon) {
    auto written = TRY(write_icon(identifier, *spec.icon));
    icon_dir = written.first;
    icon_name = written.second;
  }
  // As app_indicator_new_with_path makes it, of the type with the quiet stand-in.
  state->indicator.reset(APP_INDICATOR(
      g_object_new(mg_tray_indicator_get_type(), "id", identifier.c_str(), "category",
                   "ApplicationStatus", "icon-name", icon_name.c_str(), "icon-theme-path",
                   icon_dir.empty() ? nullptr : icon_dir.c_str(), nullptr)));
  if (!state->indicator) return Error("cannot create the tray icon");
  AppIndicator* indicator = state->indicator.get();
  app_indicator_set_title(indicator, spec.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(state->menu.get()));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);

  auto tray = std::unique_ptr<Tray>(new Tray());
  tray->state_ = std::move(state);
  return tray;
}

Tray::~Tray() {
  if (!state_) return;
  // The indicator first, then the menu it shows.
  state_->indicator.reset();
  if (state_->menu) gtk_widget_destroy(state_->menu.get());
}

}  // namespace mg::shell
