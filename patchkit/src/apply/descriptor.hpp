// Owned POSIX file descriptors and the whole reads and writes the install run makes through them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "mg/base/error.hpp"

namespace mg::patchkit::apply {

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
  // Hands the descriptor over to the caller.
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
};

// Opens a file of the run's own (a staging copy, a journal), `name` in the open `folder`, with
// `flags`: never through a link, and only a regular file with no other name, so that nothing
// written into it lands in a file elsewhere. With O_CREAT a missing one is created exclusively.
Result<Fd> open_own(int folder, const std::string& name, int flags);

// A work folder ("staging", "trash") reached from the state folder without following a link:
// what goes in or out through it stays inside the install folder even if a link is put in its
// place meanwhile. Closed with errno set when it cannot be opened.
Fd open_work_folder(const std::filesystem::path& state_dir, const char* name);

// The system's text for the current errno.
Error last_os_error();

// Writes all of `data` at `offset`.
Status write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset);

// Appends all of `text` (the descriptor is open for appending).
Status append_all(int fd, std::string_view text);

// Fills `buf` from `fd` at `offset`; a file that ends first gives "unexpected end of file".
Status read_exact_at(int fd, std::span<std::uint8_t> buf, std::uint64_t offset);

// Flushes a file to disk.
Status flush_file(const std::filesystem::path& p);

}  // namespace mg::patchkit::apply
