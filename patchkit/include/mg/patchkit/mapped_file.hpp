// A read-only memory mapping of a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "mg/base/error.hpp"

namespace mg::patchkit {

// Owns the mapping; the file descriptor is already closed, the mapping stays valid until this
// object goes away. Move-only.
class MappedFile {
 public:
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::size_t size() const { return size_; }

  // Takes the pages that lie wholly within [begin, end) out of the process's resident set; the
  // data stays mapped (reading it again brings the pages back from the file, or from the page
  // cache). Safe from several threads at once.
  void drop_pages(std::size_t begin, std::size_t end) const;

 private:
  // Maps a file already open on `fd` (the caller keeps and closes it).
  friend Result<std::optional<MappedFile>> map_open_file(int fd);
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the whole file read-only. An empty file gives nothing (it is never mapped).
// Errors: "cannot open {path}" over the system's error; a failed length query or mapping is the
// system's error alone.
Result<std::optional<MappedFile>> open_mapped(const std::filesystem::path& path);

}  // namespace mg::patchkit
