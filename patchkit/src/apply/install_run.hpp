// What the steps of the install run share: the staging targets, the chunks still to be written,
// and small file helpers over POSIX descriptors.
#pragma once

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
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

// What a staging copy was when its bytes were hashed. A copy that still has the same device,
// inode, size and change times holds the bytes that were hashed; one that does not is hashed again
// before it is trusted.
struct CopyCheck {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static CopyCheck of(const struct stat& st);
  bool same(const struct stat& st) const;
  // Whether `st` is this copy renamed (a rename moves the change time on).
  bool moved_to(const struct stat& st) const;
  // The stamp that the install state records for the file these bytes become.
  std::optional<FileStamp> stamp() const;
};

// The rebuilt files, shared by the run and its chunk writers until the download has ended.
struct Staging {
  std::vector<Target> targets;
  // Per target: the lock that orders the writes into its staging copy and the lines of its
  // journal, so that a chunk is written at all its places in the copy before its line goes in.
  std::unique_ptr<std::mutex[]> locks;
  // Per target: what its copy was when it was found right.
  std::vector<std::optional<CopyCheck>> checked;

  // Sizes the per-target parts once the target list is complete.
  void prepare();
  // Writes `data` at each offset of one staging copy, then appends `line` to its journal. Each
  // file is opened for the write and closed after it: a release may have more files than the
  // process may open.
  Status write(std::size_t position, std::span<const std::uint8_t> data,
               std::span<const std::uint64_t> offsets, std::string_view line);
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

// Hashes a complete staging copy through one descriptor: what the copy was when hashed, when its
// hash text is `hash`; nothing when it is not.
Result<std::optional<CopyCheck>> check_copy(const Target& target, std::string_view hash);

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

// Local reuse, then the download of the chunks still pending, each staging copy checked as soon
// as it is complete. Takes the pending map over.
Task<Status> fill_staging(const RunContext& run, std::shared_ptr<Staging>& staging,
                          PendingMap& pending);

// Installation of the copies the download found right (clearing old files and folders of the
// game out of the way first), removal of dropped files and the new install state. Takes the
// staging back: it fails while a chunk writer still holds it. It never waits, so once the last
// copy has been found right an abort no longer stops the run.
Status finish_install(const RunContext& run, std::shared_ptr<Staging>& staging);

// What a path holds, found without opening it, following symbolic links: nothing, a regular file,
// a folder, or something else (a FIFO, a socket, a device).
enum class Kind : std::uint8_t { missing, file, folder, other };
Kind kind_of(const fs::path& p);

}  // namespace mg::patchkit::apply
