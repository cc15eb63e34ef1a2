#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <memory>

#include "chunk/mapped_file_internal.hpp"
#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit {
namespace {

// Below this one thread reads and hashes the file: handing windows to the workers would cost more.
constexpr off_t kParallelMinSize = 16 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;
// Each worker hashes what it read while it is still in the cache; a power of two of BLAKE3 chunks,
// so every whole window is one subtree of the file's hash tree.
constexpr std::size_t kReadWindow = kHashFileWindow;
// How far ahead of a worker's own window it asks the kernel to start reading.
constexpr std::uint64_t kPrefetchWindows = 16;
static_assert(std::has_single_bit(kReadWindow) && kReadWindow > 1024);

Status hash_by_reading(int fd, Blake3Hasher& hasher) {
  auto block = std::make_unique<std::uint8_t[]>(kReadBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.get(), kReadBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) return {};
    hasher.update(std::span<const std::uint8_t>(block.get(), static_cast<std::size_t>(n)));
  }
}

// Fills `into` from `offset`, fewer bytes only at the end of the file.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<std::uint8_t> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    ssize_t n = ::pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd);
  return hash_open_file(fd);
}

Result<std::string> hash_open_file(int fd, HashThreads threads) {
  struct stat st;
  if (threads == HashThreads::workers && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size >= kParallelMinSize) {
    // A hint only: the read-ahead serves the workers' windows, which come roughly in order.
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Blake3Hasher hasher;
    // Workers read their windows out of order, which the kernel's read-ahead does not follow on a
    // file that is not cached (a check of an install): each worker asks for the window a few
    // ahead of its own, so the disk is read in large requests ahead of the hashing.
    constexpr std::uint64_t ahead = kPrefetchWindows * kReadWindow;
    const std::uint64_t hashed = TRY(
        hasher.update_parallel_reads(size, kReadWindow, [fd, size](std::uint64_t at, auto into) {
          if (at + ahead < size) {
            (void)::posix_fadvise(fd, static_cast<off_t>(at + ahead),
                                  static_cast<off_t>(kReadWindow), POSIX_FADV_WILLNEED);
          }
          return read_at(fd, at, into);
        }));
    if (hashed == size) {
      // The file may have grown since it was measured: the hash covers what a read to its end
      // finds, as with a small file.
      if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return os_error(errno);
      TRY(hash_by_reading(fd, hasher));
      return to_hex(hasher.finalize());
    }
    // It shrank while it was read: read it again below, on this thread.
  }
  // From the start, wherever an earlier reader left the descriptor (a pipe has no start but its
  // next byte).
  if (::lseek(fd, 0, SEEK_SET) < 0 && errno != ESPIPE) return os_error(errno);
  Blake3Hasher hasher;
  TRY(hash_by_reading(fd, hasher));
  return to_hex(hasher.finalize());
}

}  // namespace mg::patchkit
