/*
 * Owned POSIX descriptors and helpers that move whole buffers through them. Fd closes what it
 * holds, and a move leaves the source at -1. open_own opens a file of the run relative to an
 * already open folder and accepts only a regular file with a single name. The read and write
 * helpers loop until the whole span is done and retry on EINTR. Every failure is turned into the
 * system's text for errno by last_os_error, which must run before anything else can change errno.
 */
#include "apply/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace mg::patchkit::apply {

// fd_ is set to -1 before the close, so a second close or a destructor after close does nothing.
void Fd::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<Fd> open_own(int folder, const std::string& name, int flags) {
  const bool create = (flags & O_CREAT) != 0;
  // O_CREAT is dropped so that the first open only takes an existing file. Creation happens only
  // after ENOENT, with O_EXCL, so a name that appears in between makes the open fail instead of
  // being reused.
  flags &= ~O_CREAT;
  // Non-blocking, so that a FIFO put at the name cannot hold the open; it is refused below.
  Fd fd(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd && errno == ENOENT && create)
    fd =
        Fd(::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return last_os_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_os_error();
  // A link count other than 1 means another name reaches the same file, and writes would show up
  // there as well.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Error("something that is not its own file is in its place");
  return fd;
}

Fd open_work_folder(const std::filesystem::path& state_dir, const char* name) {
  Fd state(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state) return state;
  return Fd(::openat(state.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Error last_os_error() {
  return Error(std::error_code(errno, std::system_category()).message());
}

Status write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    // pwrite may write less than asked. With 10 bytes and n = 4, the next call writes the
    // remaining 6 bytes at offset + 4.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status append_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return last_os_error();
    // A zero read before the buffer is full means the file is shorter than offset plus the buffer
    // size.
    if (n == 0) return Error("unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

Status flush_file(const std::filesystem::path& p) {
  Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return last_os_error();
  if (::fsync(fd.get()) != 0) return last_os_error();
  return {};
}

}  // namespace mg::patchkit::apply
