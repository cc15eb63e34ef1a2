#include "mg/patchkit/path_safety.hpp"

#include <fmt/format.h>

#include "mg/base/json_writer.hpp"

namespace mg::patchkit {
namespace {

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// Why `path` may not be joined to a folder, or nothing when it may.
const char* unsafe_because(std::string_view path) {
  if (path.empty()) return "is empty";
  if (path.find('\0') != std::string_view::npos) return "holds a NUL character";
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (is_separator(path[0]) || drive) return "is absolute";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    if (path.substr(start, end - start) == "..") return "leaves its folder (\"..\")";
    start = end + 1;
  }
  return nullptr;
}

bool is_hash_text(std::string_view h) {
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool is_safe_relative_path(std::string_view path) {
  return unsafe_because(path) == nullptr;
}

std::optional<std::filesystem::path> join_relative(const std::filesystem::path& base,
                                                   std::string_view relative) {
  if (!is_safe_relative_path(relative)) return std::nullopt;
  std::filesystem::path out = base;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end]))
      ++end;
    if (end > start) out /= relative.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

Status validate_manifest(const Manifest& manifest) {
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& file = manifest.files[i];
    if (const char* why = unsafe_because(file.path)) {
      return Error::format("manifest file {} has an unsafe path {}: it {}", i + 1,
                           json::quote(file.path), why);
    }
    for (std::size_t j = 0; j < file.chunks.size(); ++j) {
      const std::string& h = file.chunks[j].h;
      if (h.size() < 2 || !is_hash_text(h)) {
        return Error::format("manifest file {} chunk {} has a malformed hash {}",
                             json::quote(file.path), j + 1, json::quote(h));
      }
    }
  }
  return {};
}

}  // namespace mg::patchkit
