#include "mg/patchkit/path_safety.hpp"

#include <fmt/format.h>

#include <unordered_map>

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
  if (path_key(path).empty()) return "names no file";
  return nullptr;
}

// Calls `f` with each component of `path` that names something: not empty, not ".".
template <typename F>
void for_each_component(std::string_view path, F&& f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end]))
      ++end;
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") f(part);
    start = end + 1;
  }
}

bool is_hash_text(std::string_view h) {
  for (char c : h) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  for_each_component(path, [&](std::string_view part) {
    if (!key.empty()) key += '/';
    key += part;
  });
  return key;
}

bool is_safe_relative_path(std::string_view path) {
  return unsafe_because(path) == nullptr;
}

std::optional<std::filesystem::path> join_relative(const std::filesystem::path& base,
                                                   std::string_view relative) {
  if (!is_safe_relative_path(relative)) return std::nullopt;
  std::filesystem::path out = base;
  for_each_component(relative, [&](std::string_view part) { out /= part; });
  return out;
}

Status validate_manifest(const Manifest& manifest) {
  // Joined form of every file's path to its entry: one file listed twice, under any spelling,
  // would be written twice and then dropped as a file the release no longer has.
  std::unordered_map<std::string, std::size_t> files;
  files.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& file = manifest.files[i];
    if (const char* why = unsafe_because(file.path)) {
      return Error::format("manifest file {} has an unsafe path {}: it {}", i + 1,
                           json::quote(file.path), why);
    }
    std::string key = path_key(file.path);
    if (key == kStateFolder || key.starts_with(std::string(kStateFolder) + "/")) {
      return Error::format("manifest file {} is inside the launcher's own folder {}",
                           json::quote(file.path), kStateFolder);
    }
    auto [it, fresh] = files.emplace(std::move(key), i);
    if (!fresh) {
      return Error::format("manifest lists the file {} twice (as {} and {})",
                           json::quote(it->first), json::quote(manifest.files[it->second].path),
                           json::quote(file.path));
    }
    std::uint64_t sum = 0;
    for (std::size_t j = 0; j < file.chunks.size(); ++j) {
      const Chunk& chunk = file.chunks[j];
      const std::string& h = chunk.h;
      if (h.size() < 2 || !is_hash_text(h)) {
        return Error::format("manifest file {} chunk {} has a malformed hash {}",
                             json::quote(file.path), j + 1, json::quote(h));
      }
      // The plain length sizes the buffer a chunk is decoded into: it may not exceed what the
      // release was cut with.
      if (chunk.n > manifest.chunking.max) {
        return Error::format("manifest file {} chunk {} is {} bytes long, over the chunking's {}",
                             json::quote(file.path), j + 1, chunk.n, manifest.chunking.max);
      }
      sum += chunk.n;  // cannot wrap: each term is below 2^32, and no manifest holds 2^32 chunks
    }
    if (sum != file.size) {
      return Error::format("manifest file {} has chunks of {} bytes in all for a size of {}",
                           json::quote(file.path), sum, file.size);
    }
  }
  // A path that is a file cannot also be a folder of another file.
  for (const auto& [key, index] : files) {
    for (std::size_t slash = key.find('/'); slash != std::string::npos;
         slash = key.find('/', slash + 1)) {
      auto parent = files.find(key.substr(0, slash));
      if (parent != files.end()) {
        return Error::format("manifest lists {} both as a file and as the folder of {}",
                             json::quote(manifest.files[parent->second].path),
                             json::quote(manifest.files[index].path));
      }
    }
  }
  return {};
}

}  // namespace mg::patchkit
