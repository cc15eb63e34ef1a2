// The install state: which release is installed in an install folder and, for each of its files,
// the size, modification time and hash it had when installed. It lets check and play tell whether
// the install is current without hashing a file, and lets an install run skip unchanged files.
//
// It lives in ".marrowgate/state.json" inside the install folder and is replaced whole, through
// "state.json.tmp" and a rename, so a reader sees the old or the new state, never half of one.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

struct Stamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole milliseconds since 1970-01-01 UTC
  std::string hash;            // the file's hash text as installed
};

struct State {
  std::string manifest;  // the installed release's `manifest`
  std::string version;
  std::uint64_t build = 0;
  // Keyed by the manifest's `path`, exactly as written there.
  std::unordered_map<std::string, Stamp> files;
};

// What stamp_of reads from the file system.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t modified = 0;
};

struct InstalledVersion {
  std::string version;
  std::uint64_t build = 0;
};

// ".marrowgate" inside the install folder; not created here.
std::filesystem::path state_dir(const std::filesystem::path& install_dir);

// Reads the text of "state.json" by the strict record rules. Within `files` a path given twice
// keeps its later entry.
Result<State> parse_state(std::string_view text);

// The state of the install folder; nothing when "state.json" is missing, unreadable or malformed.
std::optional<State> read_state(const std::filesystem::path& install_dir);

// The exact text of "state.json": JSON with a 2-space indent, keys in the order manifest, version,
// build, files and size, modified, hash; entries of `files` in the map's order; no final newline.
std::string serialize_state(const State& state);

// Writes the state to "state.json.tmp" in the state folder, flushes it to disk and renames it over
// "state.json". The state folder must exist. Errors are the system's error text; the temporary
// file is removed on failure.
Status write_state(const std::filesystem::path& install_dir, const State& state);

// Size and modification time (following symbolic links), the time in whole milliseconds since
// 1970, truncated; nothing for a missing or inaccessible file or a time before 1970.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);
// The same from metadata already read (by fstat of the descriptor that was hashed, say).
std::optional<FileStamp> stamp_of(const struct stat& st);

// True when the state names the release's manifest and every stamped file still has its stamped
// size and modification time. Hashes nothing. A state naming an unsafe path is not current.
bool is_current(const std::filesystem::path& install_dir, const Release& release);

// The version and build the state records; nothing without a readable state.
std::optional<InstalledVersion> installed_version(const std::filesystem::path& install_dir);

}  // namespace mg::patchkit
