// What hash_file shares with open_mapped: mapping a file it already holds open, and errors made
// from errno.
#pragma once

#include <system_error>

#include "mg/patchkit/mapped_file.hpp"

namespace mg::patchkit {

// As open_mapped after the open; `fd` stays open and is the caller's to close.
Result<std::optional<MappedFile>> map_open_file(int fd);

// The system's own text for `err` ("No such file or directory"), nothing added.
inline Error os_error(int err) {
  return Error(std::error_code(err, std::system_category()).message());
}

// Closes a file descriptor on every way out of a scope.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser();

 private:
  int fd_;
};

}  // namespace mg::patchkit
