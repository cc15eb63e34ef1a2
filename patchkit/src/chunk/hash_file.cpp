#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "chunk/mapped_file_internal.hpp"
#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit {
namespace {

// Below this a mapping costs more than reading.
constexpr off_t kMapMinSize = 16 * 1024;
constexpr std::size_t kReadBlock = 64 * 1024;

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

}  // namespace

Result<std::string> hash_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  FdCloser closer(fd);
  return hash_open_file(fd);
}

Result<std::string> hash_open_file(int fd) {
  Blake3Hasher hasher;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kMapMinSize) {
    auto mapped = map_open_file(fd);
    if (mapped.ok() && mapped->has_value()) {
      const MappedFile& file = **mapped;
      hasher.update_parallel_windows(
          file.bytes(), kMappedWindow,
          [&](std::size_t at, std::size_t len) { file.drop_pages(at, at + len); });
      return to_hex(hasher.finalize());
    }
  }
  // Read from the start, wherever an earlier reader left the descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) return os_error(errno);
  TRY(hash_by_reading(fd, hasher));
  return to_hex(hasher.finalize());
}

}  // namespace mg::patchkit
