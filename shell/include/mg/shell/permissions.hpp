// Which framework commands a page may call: the permission manifests of the framework's
// command groups, the resolved allow and deny tables, and the judge of one page call.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mg/base/error.hpp"

namespace mg::shell {

// Command keys read "hearth:<group>|<command>".
inline constexpr std::string_view kCommandKeyPrefix = "hearth:";
std::string command_key(std::string_view group, std::string_view command);
bool is_command_key(std::string_view text);

// A label or address pattern as fnmatch(3) reads it without escapes: '*' any run (across '/'
// too), '?' one character, '[...]' a class ("[!...]" negated); the whole text must match.
class Pattern {
 public:
  static Result<Pattern> compile(std::string_view text);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

enum class OriginKind : std::uint8_t { local, remote };

struct CommandGrant {
  OriginKind origin_kind = OriginKind::local;
  std::optional<Pattern> url_pattern;  // remote grants only
  std::vector<Pattern> window_patterns;
  std::vector<Pattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

// A named permission: the commands of its group that it allows and denies, or a scope that
// names no command.
struct Permission {
  std::string name;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<boost::json::value> scope;
};

struct PermissionManifest {
  // Permission references: a bare name of this manifest, or "<manifest>:<name>".
  std::vector<std::string> default_set;
  std::map<std::string, Permission> permissions;
};

using GrantTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct PermissionTables {
  std::map<std::string, PermissionManifest, std::less<>> permission_manifests;
  GrantTable allow_table;
  GrantTable deny_table;
  std::map<std::uint64_t, boost::json::value> scope_table;
  std::map<std::string, boost::json::value, std::less<>> group_scope_table;
  bool app_command_check = false;
};

// The framework's own permission data: the core set, its nine core groups (app, event, image,
// menu, path, resources, tray, webview, window) and the dialog, opener and updater groups.
std::map<std::string, PermissionManifest, std::less<>> stock_manifests();

// Every command of a group that the framework knows, in its own order.
const std::vector<std::string>& group_commands(std::string_view group);

// The command keys that a list of permission references allows ("window:default",
// "window:allow-close", "core:default"), following default sets, minus what they deny.
Result<std::vector<std::string>> resolve_permissions(
    const std::map<std::string, PermissionManifest, std::less<>>& manifests,
    const std::vector<std::string>& references);

// Where the calling page was loaded from.
struct PageOrigin {
  OriginKind kind = OriginKind::local;
  std::string url;
};

struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  PageOrigin origin;
};

// The outcome of judging one call.
struct Refused {
  std::string message;  // "Command {} not allowed by ACL"
};
struct GroupCall {
  std::string key;
  std::vector<const CommandGrant*> grants;
};
struct LauncherCall {
  std::string name;
};
using Judgement = std::variant<Refused, GroupCall, LauncherCall>;

Judgement judge(const PermissionTables& tables, std::string_view command, const Caller& caller);

}  // namespace mg::shell
