/*
 * Builds the permission tables of the page bridge and judges calls against them. A fixed list
 * gives each command group its default and other commands. stock_manifests turns that list into an
 * allow- and a deny- permission for every command, plus a core manifest that pulls in the groups'
 * default sets. resolve_permissions expands permission references against such manifests into the
 * allowed command keys. judge then decides each call: a deny entry for the caller's origin kind
 * refuses at once, and otherwise the allow grants that admit the caller are gathered into a
 * GroupCall. Patterns are shell globs, checked with fnmatch.
 */
#include "mg/shell/permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace mg::shell {

namespace json = boost::json;

namespace {

// Commands in defaults get an allow- and deny- pair and also join the default set; commands in
// others get the pair only.
struct GroupData {
  std::string_view name;
  std::vector<std::string> defaults;  // commands of the default set
  std::vector<std::string> others;    // commands outside it
};

// Built once on first use. The order of this list sets the order of each group's commands in
// group_commands.
const std::vector<GroupData>& groups() {
  static const std::vector<GroupData> kGroups = {
      {"app",
       {"name", "version", "framework_version", "identifier", "bundle_type",
        "supports_multiple_windows", "register_listener", "remove_listener"},
       {"show", "hide", "default_window_icon", "set_app_theme", "set_dock_visibility",
        "fetch_data_store_identifiers", "remove_data_store"}},
      {"event", {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}},
      {"menu",
       {"new",
        "create_default",
        "items",
        "get",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "is_checked",
        "set_checked",
        "set_accelerator",
        "set_icon",
        "popup",
        "set_as_app_menu",
        "set_as_window_menu",
        "set_as_macos_windows_menu",
        "set_as_macos_help_menu"},
       {}},
      {"path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
        "is_absolute"},
       {}},
      {"resources", {"close"}, {}},
      {"tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_template_icon",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position",
        "set_webview_focus", "set_webview_zoom", "set_webview_background_color", "webview_close",
        "webview_show", "webview_hide", "reparent", "clear_all_browsing_data", "print"}},
      {"window",
       {"get_all_windows",
        "inner_position",
        "outer_position",
        "inner_size",
        "outer_size",
        "scale_factor",
        "title",
        "theme",
        "activity_name",
        "scene_identifier",
        "cursor_position",
        "available_monitors",
        "current_monitor",
        "primary_monitor",
        "monitor_from_point",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "internal_toggle_maximize"},
       {"create",
        "close",
        "destroy",
        "hide",
        "show",
        "minimize",
        "unminimize",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "set_focus",
        "start_dragging",
        "start_resize_dragging",
        "center",
        "request_user_attention",
        "set_title",
        "set_size",
        "set_min_size",
        "set_max_size",
        "set_position",
        "set_resizable",
        "set_maximizable",
        "set_minimizable",
        "set_closable",
        "set_decorations",
        "set_shadow",
        "set_always_on_top",
        "set_always_on_bottom",
        "set_fullscreen",
        "set_skip_taskbar",
        "set_cursor_grab",
        "set_cursor_visible",
        "set_cursor_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "set_icon",
        "set_progress_bar",
        "set_badge_count",
        "set_theme",
        "set_enabled",
        "set_content_protected",
        "set_visible_on_all_workspaces",
        "set_background_color",
        "set_size_constraints"}},
      {"dialog", {"message", "open", "save"}, {}},
      {"opener", {}, {"open_url", "open_path", "reveal_item_in_dir"}},
      {"updater", {"check", "download", "install", "download_and_install"}, {}},
  };
  return kGroups;
}

// Underscores become hyphens: ("allow", "set_title") gives "allow-set-title".
std::string permission_name(std::string_view verb, std::string_view command) {
  std::string name = std::string(verb) + "-" + std::string(command);
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The origin kind must match, and a remote grant also needs a url pattern that matches the
// caller's address. After that one matching webview label or window label is enough, so a grant
// with both lists empty admits no one.
bool grant_admits(const CommandGrant& g, const Caller& caller) {
  if (g.origin_kind != caller.origin.kind) return false;
  if (g.origin_kind == OriginKind::remote &&
      (!g.url_pattern || !g.url_pattern->matches(caller.origin.url))) {
    return false;
  }
  for (const Pattern& p : g.webview_patterns) {
    if (p.matches(caller.webview_label)) return true;
  }
  for (const Pattern& p : g.window_patterns) {
    if (p.matches(caller.window_label)) return true;
  }
  return false;
}

// Deny comes first: any deny grant of the caller's origin kind refuses, and its patterns are not
// consulted. Otherwise each admitting allow grant is kept as a pointer into tables, so tables must
// outlive the judgement returned.
Judgement judge_key(const PermissionTables& tables, std::string_view key, const Caller& caller) {
  Refused refused{fmt::format("Command {} not allowed by ACL", key)};
  if (auto deny = tables.deny_table.find(key); deny != tables.deny_table.end()) {
    for (const CommandGrant& g : deny->second) {
      if (g.origin_kind == caller.origin.kind) return refused;
    }
  }
  auto allow = tables.allow_table.find(key);
  if (allow == tables.allow_table.end()) return refused;
  GroupCall call{std::string(key), {}};
  for (const CommandGrant& g : allow->second) {
    if (grant_admits(g, caller)) call.grants.push_back(&g);
  }
  if (call.grants.empty()) return refused;
  return call;
}

}  // namespace

std::string command_key(std::string_view group, std::string_view command) {
  // The key is the prefix, then the group, a bar and the command: group window with command title
  // gives the prefix followed by "window|title".
  return fmt::format("{}{}|{}", kCommandKeyPrefix, group, command);
}

bool is_command_key(std::string_view text) {
  return text.starts_with(kCommandKeyPrefix);
}

// Rejects a bracket class that is never closed and otherwise stores the text unchanged. A ']'
// right after '[' or '[!' counts as a member, so "[]]" is closed while "[]" and "[!]" are not.
Result<Pattern> Pattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '[') continue;
    std::size_t k = i + 1;
    if (k < text.size() && text[k] == '!') ++k;
    if (k < text.size() && text[k] == ']') ++k;
    while (k < text.size() && text[k] != ']')
      ++k;
    if (k >= text.size()) {
      return Error::format("invalid pattern {:?}: unclosed character class", std::string(text));
    }
    // Jumping to the closing ']' means a '[' inside a class, as in "[[]", does not open another
    // class.
    i = k;
  }
  Pattern p;
  p.text_ = std::string(text);
  return p;
}

bool Pattern::matches(std::string_view text) const {
  // fnmatch reads C strings: a NUL inside either text would cut it short and match a prefix.
  if (text.find('\0') != std::string_view::npos || text_.find('\0') != std::string::npos) {
    return false;
  }
  // '*' runs across '/' (address patterns) and a backslash is an ordinary character.
  return ::fnmatch(text_.c_str(), std::string(text).c_str(), FNM_NOESCAPE) == 0;
}

// Joins each group's defaults and others into one list, built once. An unknown group gets a shared
// empty list, so the returned reference stays valid.
const std::vector<std::string>& group_commands(std::string_view group) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> kAll = [] {
    std::map<std::string, std::vector<std::string>, std::less<>> all;
    for (const GroupData& g : groups()) {
      auto& list = all[std::string(g.name)];
      list = g.defaults;
      list.insert(list.end(), g.others.begin(), g.others.end());
    }
    return all;
  }();
  static const std::vector<std::string> kNone;
  auto it = kAll.find(group);
  return it == kAll.end() ? kNone : it->second;
}

// The core manifest has no permissions of its own. Its default set only names other manifests'
// defaults, such as "path:default", which resolve_permissions expands.
std::map<std::string, PermissionManifest, std::less<>> stock_manifests() {
  std::map<std::string, PermissionManifest, std::less<>> out;
  PermissionManifest core;
  for (const char* g :
       {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    core.default_set.push_back(std::string(g) + ":default");
  }
  out.emplace("core", std::move(core));
  for (const GroupData& g : groups()) {
    PermissionManifest m;
    // Every command gets both an allow- and a deny- permission; only commands from defaults join
    // the default set.
    auto add = [&](const std::string& cmd, bool in_default) {
      Permission allow{permission_name("allow", cmd), {cmd}, {}, std::nullopt};
      Permission deny{permission_name("deny", cmd), {}, {cmd}, std::nullopt};
      if (in_default) m.default_set.push_back(allow.name);
      m.permissions.emplace(allow.name, std::move(allow));
      m.permissions.emplace(deny.name, std::move(deny));
    };
    for (const std::string& c : g.defaults)
      add(c, true);
    for (const std::string& c : g.others)
      add(c, false);
    if (g.name == "opener") {
      // Links the opener may hand to the system without further grants.
      json::array urls;
      for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        urls.push_back(json::object{{"url", u}});
      }
      Permission links{"allow-default-urls", {}, {}, json::value(json::object{{"allow", urls}})};
      // The opener's default set is replaced outright. open_path has no default grant, while
      // open_url and reveal_item_in_dir are allowed together with the default links, which carry
      // no commands and only a url scope.
      m.default_set = {"allow-open-url", "allow-reveal-item-in-dir", links.name};
      m.permissions.emplace(links.name, std::move(links));
    }
    out.emplace(std::string(g.name), std::move(m));
  }
  return out;
}

// Top-level references must name their manifest, as "core:default" does. Inside a default set an
// unqualified name belongs to that set's own manifest.
Result<std::vector<std::string>> resolve_permissions(
    const std::map<std::string, PermissionManifest, std::less<>>& manifests,
    const std::vector<std::string>& references) {
  std::set<std::string> allowed, denied;
  std::set<std::string> seen;
  // Depth-first over default sets; a reference seen twice adds nothing new.
  auto resolve = [&](auto& self, std::string_view manifest_name, std::string_view ref) -> Status {
    std::string_view owner = manifest_name, name = ref;
    if (auto colon = ref.find(':'); colon != std::string_view::npos) {
      owner = ref.substr(0, colon);
      name = ref.substr(colon + 1);
    }
    std::string full = fmt::format("{}:{}", owner, name);
    // seen ends cycles and repeats: a reference that is reached a second time, even through
    // another default set, adds nothing.
    if (!seen.insert(full).second) return {};
    auto m = manifests.find(owner);
    // An unknown manifest or permission fails the whole resolution, and the error names the full
    // reference.
    if (m == manifests.end()) return Error::format("unknown permission {}", full);
    if (name == "default") {
      for (const std::string& r : m->second.default_set)
        TRY(self(self, owner, r));
      return {};
    }
    auto p = m->second.permissions.find(std::string(name));
    if (p == m->second.permissions.end()) return Error::format("unknown permission {}", full);
    for (const std::string& c : p->second.allow)
      allowed.insert(command_key(owner, c));
    for (const std::string& c : p->second.deny)
      denied.insert(command_key(owner, c));
    return {};
  };
  for (const std::string& r : references) {
    if (r.find(':') == std::string::npos) return Error::format("unknown permission {}", r);
    TRY(resolve(resolve, "", r));
  }
  std::vector<std::string> out;
  // Deny beats allow whatever their order, so a key that is both allowed and denied is left out.
  // The output is sorted, in the order std::set iterates.
  for (const std::string& k : allowed) {
    if (!denied.contains(k)) out.push_back(k);
  }
  return out;
}

// Keys with the prefix always go through the tables. Any other name is a launcher command: local
// callers skip the tables unless app_command_check is set. Remote callers are always judged, and
// they are refused unless the allow table has a grant under that name that admits them.
Judgement judge(const PermissionTables& tables, std::string_view command, const Caller& caller) {
  if (is_command_key(command)) return judge_key(tables, command, caller);
  // The launcher's own commands stay outside the tables for local pages.
  if (caller.origin.kind == OriginKind::local && !tables.app_command_check) {
    return LauncherCall{std::string(command)};
  }
  return judge_key(tables, command, caller);
}

}  // namespace mg::shell
