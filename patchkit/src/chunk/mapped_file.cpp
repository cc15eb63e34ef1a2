/*
 * Maps a whole file read-only into memory and owns the mapping through MappedFile, which unmaps it
 * in its destructor and on move assignment. A moved-from MappedFile holds a null pointer and size
 * 0, so it unmaps nothing. open_mapped opens a path and passes the descriptor to map_open_file,
 * and FdCloser closes the descriptor on every return. map_open_file sizes the mapping with fstat,
 * and drop_pages lets a reader give back pages it has finished with.
 */
#include "mg/patchkit/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "chunk/mapped_file_internal.hpp"

namespace mg::patchkit {

FdCloser::~FdCloser() {
  if (fd_ >= 0) ::close(fd_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    // Frees this object's own mapping before taking over the other's; the self-check above keeps
    // it from unmapping the mapping it is about to keep.
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void MappedFile::drop_pages(std::size_t begin, std::size_t end) const {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Only whole pages inside [begin, end) are dropped, so begin rounds up and end rounds down, both
  // clamped to size_. With 4096-byte pages, begin 100 and end 9000 give 4096 and 8192, which is
  // one page; begin 100 and end 4000 give 4096 and 0, so nothing is done.
  begin = (std::min(begin, size_) + page - 1) / page * page;
  end = std::min(end, size_) / page * page;
  if (begin >= end) return;
  // The mapping is read-only, so it holds no private copies that this could lose; a failure only
  // leaves the pages resident.
  ::madvise(const_cast<std::uint8_t*>(data_) + begin, end - begin, MADV_DONTNEED);
}

Result<std::optional<MappedFile>> map_open_file(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  // mmap rejects a zero length, so an empty file comes back as an empty optional, not as an error.
  if (st.st_size == 0) return std::optional<MappedFile>();
  auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return os_error(errno);
  return std::optional<MappedFile>(MappedFile(static_cast<const std::uint8_t*>(p), size));
}

Result<std::optional<MappedFile>> open_mapped(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("cannot open " + path.string());
  FdCloser closer(fd);
  // The mapping keeps its own reference to the file; the descriptor closes here.
  return map_open_file(fd);
}

}  // namespace mg::patchkit
