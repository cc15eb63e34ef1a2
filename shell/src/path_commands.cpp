// The path group of the page bridge: path text operations and the user's well-known folders.
#include "path_commands.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <unistd.h>

#include <filesystem>

namespace mg::shell {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// Reads one text argument, by default `path`. A missing key and a value that is not a string give
// the same error, which names the command and the key.
Result<std::string> path_arg(const json::object& args, std::string_view command,
                             std::string_view key = "path") {
  const json::value* v = args.if_contains(key);
  if (!v || !v->is_string()) {
    return Error::format("invalid arguments of {}: `{}` must be a text", command, key);
  }
  return std::string(v->get_string());
}

// All or nothing: a single entry that is not a string rejects the whole list. An empty list passes
// as an empty vector.
Result<std::vector<std::string>> paths_arg(const json::object& args, std::string_view command) {
  const json::value* v = args.if_contains("paths");
  if (!v || !v->is_array()) {
    return Error::format("invalid arguments of {}: `paths` must be a list of texts", command);
  }
  std::vector<std::string> out;
  for (const json::value& p : v->get_array()) {
    if (!p.is_string()) {
      return Error::format("invalid arguments of {}: `paths` must be a list of texts", command);
    }
    out.emplace_back(p.get_string());
  }
  return out;
}

// Works on the text alone, without touching the file system. "a/./b/../c/" normalizes to "a/c/"
// and loses its trailing slash to give "a/c". "/" stays as it is, and an empty path gives ".".
std::string normal(const fs::path& p) {
  if (p.empty()) return ".";
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s.empty() ? "." : s;
}

// A special folder that is not set yields nothing, which resolve_directory reports as unknown or
// unset.
std::optional<fs::path> special(GUserDirectory d) {
  const char* p = g_get_user_special_dir(d);
  if (!p) return std::nullopt;
  return fs::path(p);
}

// Maps a directory name to a path taken from the GLib user-directory calls; a name not listed here
// gives nothing. The app_ names append the configured identifier, so app_log gives <data
// dir>/<identifier>/logs.
std::optional<fs::path> base_directory(std::string_view name, const std::string& identifier) {
  fs::path data = g_get_user_data_dir();
  if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
  if (name == "cache") return fs::path(g_get_user_cache_dir());
  if (name == "config") return fs::path(g_get_user_config_dir());
  if (name == "data" || name == "local_data") return data;
  if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
  if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
  if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
  if (name == "font") return data / "fonts";
  if (name == "home") return fs::path(g_get_home_dir());
  if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
  if (name == "public") return special(G_USER_DIRECTORY_PUBLIC_SHARE);
  if (name == "runtime") return fs::path(g_get_user_runtime_dir());
  if (name == "template") return special(G_USER_DIRECTORY_TEMPLATES);
  if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
  if (name == "temp") return fs::path(g_get_tmp_dir());
  if (name == "resource") {
    std::error_code ec;
    // resource is the folder that holds the running executable, read from /proc/self/exe. A link
    // that cannot be read yields nothing.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  if (name == "app_config") return fs::path(g_get_user_config_dir()) / identifier;
  if (name == "app_data" || name == "app_local_data") return data / identifier;
  if (name == "app_cache") return fs::path(g_get_user_cache_dir()) / identifier;
  if (name == "app_log") return data / identifier / "logs";
  return std::nullopt;
}

}  // namespace

Result<json::value> run_path_command(std::string_view command, const json::object& args,
                                     const AppContext& context) {
  if (command == "resolve_directory") {
    // `directory` holds the name, such as "cache". An optional string `path` is appended below,
    // and a `path` that is not a string is ignored.
    auto name = TRY(path_arg(args, command, "directory"));
    auto base = base_directory(name, context.configuration.identifier);
    if (!base) return Error::format("unknown or unset directory {}", name);
    fs::path p = *base;
    if (const json::value* sub = args.if_contains("path"); sub && sub->is_string()) {
      // An absolute sub-path replaces the base, as operator/= does.
      p /= std::string(sub->get_string());
    }
    return json::value(normal(p));
  }
  if (command == "resolve") {
    auto parts = TRY(paths_arg(args, command));
    std::error_code ec;
    // Starts from the working directory, so relative parts land under it. An absolute part starts
    // the path over: ["/a","b","/c","d"] gives "/c/d".
    fs::path p = fs::current_path(ec);
    for (const std::string& part : parts)
      p /= part;
    return json::value(normal(p));
  }
  if (command == "join") {
    auto parts = TRY(paths_arg(args, command));
    // Unlike resolve, this starts from an empty path, so an empty list gives ".".
    fs::path p;
    for (const std::string& part : parts)
      p /= part;
    return json::value(normal(p));
  }
  // Every command below needs `path`, so an unknown command without one reports the missing
  // argument.
  auto path = TRY(path_arg(args, command));
  fs::path p(path);
  if (command == "normalize") return json::value(normal(p));
  if (command == "is_absolute") return json::value(p.is_absolute());
  // Trailing slashes are stripped first, so dirname, extname and basename treat "a/b/" the same as
  // "a/b".
  fs::path trimmed = normal(p);
  if (command == "dirname") {
    // A bare name such as "file" has no parent, and "/" is its own root path; both are errors.
    if (!trimmed.has_parent_path() || trimmed == trimmed.root_path()) {
      return Error::format("the path {} has no parent", path);
    }
    return json::value(trimmed.parent_path().string());
  }
  if (command == "extname") {
    std::string ext = trimmed.extension().string();
    // An extension of only "." counts as none. "a." and ".bashrc" are errors, while "a.tar.gz"
    // gives "gz".
    if (ext.size() <= 1) return Error::format("the path {} has no extension", path);
    return json::value(ext.substr(1));
  }
  if (command == "basename") {
    std::string name = trimmed.filename().string();
    // After trimming, "." and ".." count as having no file name.
    if (name.empty() || name == "." || name == "..") {
      return Error::format("the path {} has no file name", path);
    }
    if (const json::value* ext = args.if_contains("ext"); ext && ext->is_string()) {
      std::string_view e = ext->get_string();
      // The suffix is cut only when something is left. "a.txt" with ext ".txt" gives "a", but
      // ".txt" with the same ext stays ".txt".
      if (!e.empty() && name.size() > e.size() && name.ends_with(e)) {
        name.resize(name.size() - e.size());
      }
    }
    return json::value(name);
  }
  return Error("");
}

}  // namespace mg::shell
