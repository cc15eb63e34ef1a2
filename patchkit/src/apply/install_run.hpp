// What the steps of the install run share: the staging targets, the chunks still to be written,
// and small file helpers over POSIX descriptors.
#pragma once

#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/install_state.hpp"
#include "mg/patchkit/manifest.hpp"

namespace mg::patchkit::apply {

namespace fs = std::filesystem;

// An owned file descriptor; -1 when closed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { close(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// The system's text for the current errno.
Error last_os_error();

// One file being rebuilt: where its staging copy and journal are. Neither is kept open: a release
// may have more files than the process may open.
struct Target {
  fs::path staging_path;
  fs::path journal_path;
  std::size_t index = 0;  // its entry in Manifest::files
};

// The descriptors of the staging copies and journals written to lately: at most a fixed number of
// targets at a time, the one written to longest ago closed first. A staging copy is opened for
// writing and its journal for appending whenever they are needed again, so journal lines keep
// their meaning across closing and reopening.
class OpenTargets {
 public:
  static constexpr std::size_t kCapacity = 8;

  // Writes `data` at each offset of the target's staging copy, then appends `line` to its journal.
  Status write(const Target& target, std::size_t position, std::span<const std::uint8_t> data,
               std::span<const std::uint64_t> offsets, std::string_view line);
  void close_all();

 private:
  struct Open {
    std::size_t position = 0;
    Fd file;
    Fd journal;
  };
  Result<Open*> open(const Target& target, std::size_t position);

  std::mutex lock_;         // over everything below and the writes through it
  std::vector<Open> open_;  // the one written to last at the back
};

// The rebuilt files and the descriptors open on them; shared by the run and its chunk fetches
// until the download has ended.
struct Staging {
  std::vector<Target> targets;
  OpenTargets open;
  // Per target: its copy was complete, flushed and found right while the download went on.
  std::vector<std::uint8_t> verified;
};

struct ChunkPlacement {
  std::size_t target = 0;    // position in the target list
  std::uint64_t offset = 0;  // where the chunk's bytes go in that staging copy
};

// Chunk hash to every place still waiting for its bytes, in target order and file order.
using PendingMap = std::unordered_map<std::string, std::vector<ChunkPlacement>>;

// The hashes a journal lists.
using FinishedSet = std::unordered_set<std::string>;

// Adds the journal's lines to `finished`; stops quietly at a read error or at bytes that are not
// UTF-8, keeping the lines before them.
void read_journal(Fd file, FinishedSet& finished);

// Writes `data` at every offset of each placement's staging copy, then appends the hash's line to
// the journal of each file it went into. Never waits.
Status apply_chunk(Staging& staging, std::string_view hash, std::span<const std::uint8_t> data,
                   const std::vector<ChunkPlacement>& placements);

// Fills `buf` from `fd` at `offset`; a file that ends first gives "unexpected end of file".
Status read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// Flushes a file to disk.
Status flush_file(const fs::path& p);

// Flushes a complete staging copy and hashes it: whether its hash text is `hash`.
Result<bool> check_copy(const Target& target, std::string_view hash);

// Deletes a staging copy that came out wrong, with its journal, so that the next run builds it
// afresh; the error that ends the run (`path` is the file's path in the release).
Error discard_wrong_copy(const Target& target, std::string_view path);

// Ends the calling task when it has been aborted while it waited. Called after every wait of the
// run, so that an abort takes effect exactly at the run's waiting points.
Task<void> stop_if_aborted();

// Calls the progress callback.
inline void report(const ProgressFn& progress, Phase phase, std::uint64_t done,
                   std::uint64_t total) {
  if (progress && *progress) (*progress)(Progress{phase, done, total});
}

struct RunContext {
  const Patcher& patcher;
  const Release& release;
  const Manifest& manifest;
  ProgressFn progress;
  fs::path state_dir;
  // The old state's stamps by the joined form of their paths (only paths safe to join).
  std::unordered_map<std::string, const Stamp*> old_files;
};

// Local reuse, then the download of the chunks still pending.
// Takes the pending map over.
Task<Status> fill_staging(const RunContext& run, std::shared_ptr<Staging>& staging,
                          PendingMap& pending);

// Verification, installation (clearing old files and folders of the game out of the way first),
// removal of dropped files and the new install state. Takes the staging back: it fails while a
// chunk fetch still holds it.
Task<Status> finish_install(const RunContext& run, std::shared_ptr<Staging>& staging);

// What a path holds, found without opening it, following symbolic links: nothing, a regular file,
// a folder, or something else (a FIFO, a socket, a device).
enum class Kind : std::uint8_t { missing, file, folder, other };
Kind kind_of(const fs::path& p);

}  // namespace mg::patchkit::apply
