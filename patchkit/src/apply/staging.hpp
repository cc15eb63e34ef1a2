// The staging copies of the files a run rebuilds, the places their chunks still go, and the
// checks that decide whether a copy may be moved into place.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "apply/descriptor.hpp"
#include "mg/base/error.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/install_state.hpp"

namespace mg::patchkit::apply {

namespace fs = std::filesystem;

// One file being rebuilt: where its staging copy and journal are. Neither is kept open (a release
// may have more files than the process may open); the staging folder is, once for all of them, and
// both are reached through it, never through a path that a link may have been put in meanwhile.
struct Target {
  std::shared_ptr<const Fd> folder;  // the staging folder
  std::string copy;                  // names in it
  std::string journal;
  std::size_t index = 0;  // its entry in Manifest::files
  std::string shown;      // the game file it stands for, as errors name it (absolute)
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

// Writes all of `data` at `offset` of an open staging copy.
using ChunkWriteFn =
    std::function<Status(int fd, std::span<const std::uint8_t> data, std::uint64_t offset)>;
// Waits until the data of an open staging copy is on the disk.
using CopyFlushFn = std::function<Status(int fd)>;

// A disk, and a buffer in front of it (the disk's own cache, or the host's below a virtual disk),
// may keep what it was given until it is told to flush. Leaving that to the one flush before the
// new state is written left the end of a large install waiting for much of the release: a copy
// found right is also flushed each time this many bytes of copies have been found right since the
// last, which keeps what is left for the end small.
constexpr std::uint64_t kFlushEvery = std::uint64_t{64} << 20;

// What a run does to the disk, which a test may replace with a failing one.
struct Disk {
  ChunkWriteFn write_at;  // write_all_at
  CopyFlushFn flush;      // fdatasync
  std::uint64_t flush_every = kFlushEvery;

  static Disk real();
};

// The rebuilt files, shared by the run and its chunk writers until the download has ended.
struct Staging {
  explicit Staging(Disk disk);

  std::shared_ptr<const Fd> folder;  // the staging folder, which every target holds too
  std::vector<Target> targets;
  // Per target: the lock that orders the writes into its staging copy and the lines of its
  // journal, so that a chunk is written at all its places in the copy before its line goes in.
  std::unique_ptr<std::mutex[]> locks;
  // Per target: the bytes written into its copy since the system was last asked to start writing
  // its pages to the disk.
  std::vector<std::uint64_t> unflushed;
  // Per target: what its copy was when it was found right.
  std::vector<std::optional<CopyCheck>> checked;
  // Its chunk writes run on any chunk writer, under the copy's lock; its flushes on any verifier.
  const Disk disk;

  // Sizes the per-target parts once the target list is complete.
  void prepare();
  // Writes `data` at each offset of one staging copy, then appends `line` to its journal. Each
  // file is opened for the write and closed after it: a release may have more files than the
  // process may open. Every few MiB written into a copy, its pages start on their way to the disk.
  Status write(std::size_t position, std::span<const std::uint8_t> data,
               std::span<const std::uint64_t> offsets, std::string_view line);
};

struct ChunkPlacement {
  std::size_t target = 0;    // position in the target list
  std::uint64_t offset = 0;  // where the chunk's bytes go in that staging copy
};

// Chunk hash to every place still waiting for its bytes, in target order and file order.
using PendingMap = std::unordered_map<std::string, std::vector<ChunkPlacement>>;

// Writes `data` at every offset of each placement's staging copy, then appends the hash's line to
// the journal of each file it went into. Never waits.
Status apply_chunk(Staging& staging, std::string_view hash, std::span<const std::uint8_t> data,
                   const std::vector<ChunkPlacement>& placements);

// Opens a target's staging copy for reading, never through a link; closed with errno set when it
// cannot be opened.
Fd open_copy(const Target& target);

// Hashes a complete staging copy through one descriptor: what the copy was when hashed, when its
// hash text is `hash`, and its pages start on their way to the disk; nothing when it is not.
Result<std::optional<CopyCheck>> check_copy(const Target& target, std::string_view hash,
                                            HashThreads threads = HashThreads::workers);

// Flushes the data of a staging copy that was found right to the disk; the error names the game
// file.
Status flush_copy(const CopyFlushFn& flush, const Target& target);

// Deletes a staging copy that came out wrong, with its journal, so that the next run builds it
// afresh; the error that ends the run (`path` is the file's path in the release).
Error discard_wrong_copy(const Target& target, std::string_view path);

}  // namespace mg::patchkit::apply
