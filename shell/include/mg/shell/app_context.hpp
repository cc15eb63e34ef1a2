// Everything the framework needs before it creates the application: the configuration, the
// page files, the icons, the package identity, the page permissions and the page scripts.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mg/base/error.hpp"
#include "mg/shell/embedded_assets.hpp"
#include "mg/shell/permissions.hpp"

namespace mg::shell {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSettings {
  std::string label;
  bool create = true;  // created when the application starts
  std::string page;    // a local page, served from the embedded files
  bool center = true;  // centred on its monitor when created
  double width = 800;  // logical pixels
  double height = 600;
  bool resizable = true;  // by its edges
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title;
  bool transparent = false;
  bool visible = true;      // when created
  bool decorations = true;  // the system's title bar and frame
  bool skip_taskbar = false;
  bool shadow = true;
  bool zoom_hotkeys = false;
  Rgba background;
  bool scripts = true;
  bool drop_handler = true;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static Result<SemVer> parse(std::string_view text);
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> window_list;
  std::optional<std::string> page_policy;
  bool global_page_object = false;
  std::string frontend_folder;
  std::vector<std::string> bundle_icons;
  // Plug-in name -> its settings.
  boost::json::object plugin_settings;
};

// An image as RGBA bytes, 4 per pixel, rows top to bottom.
struct Image {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct AppContext {
  AppConfiguration configuration;
  EmbeddedAssetTable asset_table;
  std::optional<Image> default_window_icon;
  std::optional<Image> app_icon;
  std::optional<Image> tray_icon;
  PackageIdentity package;
  PermissionTables authority;
  // Run in every document of every window before the document's own scripts, in this order.
  std::vector<std::string> global_page_scripts;
};

// The framework's page scripts: the native bridge (core: command calls, events, the page's own
// window), then the dialog, opener and updater groups, each of which adds itself to the bridge.
std::vector<std::string> page_api_scripts();

// Decodes a PNG compiled into the program (the window icons) into RGBA.
std::optional<Image> decode_png(const std::uint8_t* data, std::size_t size);

}  // namespace mg::shell
