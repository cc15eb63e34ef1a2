/*
 * Keeps the record of what is installed in a folder as state.json inside its .marrowgate folder:
 * the release's manifest id, version, build and a size, modification and hash stamp per relative
 * path. Reading goes through constexpr field tables that bind JSON keys to struct members, and any
 * read or parse failure counts as no state. Writing builds the same JSON by hand and replaces the
 * file through the state folder's descriptor. is_current is true only when the stored manifest
 * equals the release's and every recorded file still has its recorded size and modification time.
 */
#include "mg/patchkit/install_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <system_error>

#include "mg/base/file.hpp"
#include "mg/base/json_reader.hpp"
#include "mg/base/json_writer.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit {
namespace {

// These key names must match the ones serialize_state writes, or a state it wrote would not read
// back.
constexpr json::Field kStampFields[] = {
    json::field<&Stamp::size>("size"),
    json::field<&Stamp::modified>("modified"),
    json::field<&Stamp::hash>("hash"),
};
constexpr json::RecordType kStampType{"Stamp", kStampFields};
json::Target stamp_target(Stamp& s) {
  return json::record(&s, kStampType);
}
// Files are keyed by relative path, and each value is read as a Stamp record.
json::Target stamps_target(std::unordered_map<std::string, Stamp>& files) {
  return json::map<stamp_target>(files);
}

constexpr json::Field kStateFields[] = {
    json::field<&State::manifest>("manifest"),
    json::field<&State::version>("version"),
    json::field<&State::build>("build"),
    json::field<&State::files, stamps_target>("files"),
};
constexpr json::RecordType kStateType{"State", kStateFields};

}  // namespace

std::filesystem::path state_dir(const std::filesystem::path& install_dir) {
  return install_dir / ".marrowgate";
}

Result<State> parse_state(std::string_view text) {
  State state;
  TRY(json::read(text, json::record(&state, kStateType)));
  return state;
}

std::optional<State> read_state(const std::filesystem::path& install_dir) {
  // A folder or an unreadable file in its place reads as no state.
  auto text = read_file(state_dir(install_dir) / "state.json");
  if (!text) return std::nullopt;
  Result<State> state = parse_state(*text);
  if (!state) return std::nullopt;
  return std::move(state).value();
}

std::string serialize_state(const State& state) {
  // Sized once: a state of tens of thousands of files is megabytes long.
  std::size_t size = 256 + state.manifest.size() + state.version.size();
  for (const auto& [path, stamp] : state.files)
    size += path.size() + stamp.hash.size() + 128;
  std::string out;
  out.reserve(size);
  out += "{\n  \"manifest\": ";
  json::append_string(out, state.manifest);
  out += ",\n  \"version\": ";
  json::append_string(out, state.version);
  out += fmt::format(",\n  \"build\": {},\n  \"files\": ", state.build);
  // An empty map is written as {} on the same line, so the output stays valid JSON.
  if (state.files.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [path, stamp] : state.files) {
      // The comma goes before every entry except the first, so no trailing comma is left.
      out += first ? "\n    " : ",\n    ";
      first = false;
      json::append_string(out, path);
      // {{ is fmt's escape for a literal brace; size and modified are written as bare numbers,
      // without quotes.
      fmt::format_to(std::back_inserter(out),
                     ": {{\n      \"size\": {},\n      \"modified\": {},\n      \"hash\": ",
                     stamp.size, stamp.modified);
      json::append_string(out, stamp.hash);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

Status write_state(const std::filesystem::path& install_dir, const State& state) {
  // Written through the state folder's own descriptor, never through a link in its place.
  const int dir =
      ::open(state_dir(install_dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Fails when the .marrowgate folder does not exist, because it is not created here.
  if (dir < 0) return os_error(errno);
  // Flushed before the rename, so that a crash cannot leave an empty "state.json" behind it. The
  // temporary is always a new file: whatever had its name (a link above all) is removed first.
  Status written = replace_file(
      "state.json", serialize_state(state),
      {.temporary = "state.json.tmp", .folder = dir, .kind = Temporary::fresh, .flush = true});
  ::close(dir);
  return written;
}

std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> stamp_of(const struct stat& st) {
  // A modification time before the epoch cannot fit an unsigned millisecond count, so it gives no
  // stamp.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Whole milliseconds, truncated: tv_sec 5 and tv_nsec 250999999 give 5250.
  std::uint64_t ms = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ms};
}

bool is_current(const std::filesystem::path& install_dir, const Release& release) {
  std::optional<State> state = read_state(install_dir);
  if (!state || state->manifest != release.manifest) return false;
  for (const auto& [path, stamp] : state->files) {
    // A stored path that is not safe to join, such as an absolute one or one with "..", makes the
    // install not current, and nothing outside the folder is looked at.
    std::optional<std::filesystem::path> file = join_relative(install_dir, path);
    if (!file) return false;
    std::optional<FileStamp> now = stamp_of(*file);
    // Only size and modification time are compared. The stored hash is not checked, so a file
    // rewritten with the same size and time still counts as current.
    if (!now || now->size != stamp.size || now->modified != stamp.modified) return false;
  }
  return true;
}

std::optional<InstalledVersion> installed_version(const std::filesystem::path& install_dir) {
  std::optional<State> state = read_state(install_dir);
  if (!state) return std::nullopt;
  return InstalledVersion{std::move(state->version), state->build};
}

}  // namespace mg::patchkit
