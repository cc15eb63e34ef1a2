/*
 * Assembles the launcher's compiled-in application context for the window framework. It sets up
 * the configuration with its single main window, plus a page policy and an updater endpoint that
 * are both derived from the site's origin. It also adds the permission tables that let that window
 * call its granted commands, the default icon, and the package name and version. build_context
 * calls the other builders in that order and stops at the first failed step through TRY.
 */
#include "app/context.hpp"

#include <fmt/format.h>

#include "app/generated.hpp"

namespace mg::launcher {

namespace json = boost::json;

namespace {

constexpr const char* kVersion = MG_VERSION;
// The window framework's local-file scheme and command channel, as the page policy names them.
constexpr const char* kLocalFileScheme = "hearthfile:";
constexpr const char* kCommandChannel = "hearthipc: http://hearthipc.localhost";

// The one window the configuration lists is created at start but hidden and undecorated. It cannot
// be resized by dragging, though it may still be maximized and minimized.
shell::WindowSettings main_window_settings() {
  shell::WindowSettings w;
  w.label = kMainWindow;
  w.create = true;
  w.page = "index.html";
  w.center = true;
  w.width = 1376;
  w.height = 768;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.title = kProductName;
  w.transparent = false;
  w.visible = false;
  w.decorations = false;
  w.skip_taskbar = false;
  w.shadow = true;
  w.zoom_hotkeys = false;
  w.background = {11, 9, 8, 255};
  w.scripts = true;
  w.drop_handler = true;
  return w;
}

}  // namespace

std::string site_origin(std::string_view site_url) {
  auto sep = site_url.find("://");
  if (sep == std::string_view::npos) return std::string(site_url);
  auto end = site_url.find_first_of("/?#", sep + 3);
  return std::string(site_url.substr(0, end));
}

shell::AppConfiguration app_configuration() {
  const std::string origin = site_origin(MG_SITE_URL);
  shell::AppConfiguration c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.window_list = {main_window_settings()};
  // Images may come only from the page itself, inline data, local files and the site origin.
  // Connections may go only to the command channel, so the page has no direct connection to the
  // site.
  c.page_policy = fmt::format(
      "default-src 'self'; img-src 'self' data: {} {}; style-src 'self' 'unsafe-inline'; "
      "font-src 'self'; connect-src {}",
      kLocalFileScheme, origin, kCommandChannel);
  c.global_page_object = true;
  c.frontend_folder = "ui";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.ico"};
  json::object updater;
  updater["endpoints"] = json::array{json::string(origin + "/launcher/latest.json")};
  updater["pubkey"] = MG_SELF_UPDATE_KEY;
  updater["windows"] = json::object{{"installMode", "passive"}};
  c.plugin_settings["updater"] = std::move(updater);
  return c;
}

std::vector<std::string> main_window_grant() {
  return {
      "core:default",
      "window:allow-close",
      "window:allow-hide",
      "window:allow-minimize",
      "window:allow-set-focus",
      "window:allow-show",
      "window:allow-start-dragging",
      "window:allow-toggle-maximize",
      "dialog:default",
      "updater:default",
  };
}

// Each permission key that the grant resolves to is allowed only for local pages in the window
// named kMainWindow. A failure in resolving or compiling fails the whole table.
Result<shell::PermissionTables> permission_tables() {
  shell::PermissionTables t;
  t.permission_manifests = shell::stock_manifests();
  auto keys = TRY(shell::resolve_permissions(t.permission_manifests, main_window_grant()));
  for (const std::string& key : keys) {  // resolved in byte order of the keys
    shell::CommandGrant grant;
    grant.origin_kind = shell::OriginKind::local;
    // The window pattern is compiled again for every key, so each grant holds its own pattern.
    grant.window_patterns.push_back(TRY(shell::Pattern::compile(kMainWindow)));
    t.allow_table[key].push_back(std::move(grant));
  }
  t.app_command_check = false;
  return t;
}

std::optional<shell::Image> load_default_window_icon() {
  auto png = icon_png(32);
  // An empty PNG for size 32 skips decoding. A missing icon only prints a warning, and the context
  // is built without one.
  auto image = png.empty() ? std::nullopt : shell::decode_png(png.data(), png.size());
  if (!image) fmt::print(stderr, "warning: the window icon could not be loaded\n");
  return image;
}

Result<shell::AppContext> build_context(shell::EmbeddedAssetTable table) {
  shell::AppContext ctx;
  ctx.configuration = app_configuration();
  ctx.asset_table = table;
  ctx.default_window_icon = load_default_window_icon();
  ctx.package.name = kProductName;
  // The compiled-in version must parse as a semantic version, or build_context fails.
  ctx.package.version = TRY(shell::SemVer::parse(kVersion));
  ctx.package.package_name = "marrowgate-launcher";
  ctx.authority = TRY(permission_tables());
  ctx.global_page_scripts = shell::page_api_scripts();
  return ctx;
}

}  // namespace mg::launcher
