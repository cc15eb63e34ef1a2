// FastCDC 2020 content-defined cutting, exactly as the patch server cuts release files:
// normalisation level 1, gear seed 0, two bytes per step. Cut points must match the server's
// byte for byte, or the install run cannot find reusable chunks in old files.
//
// The cutter is pure: it is handed the bytes not yet cut and answers the length of the next chunk.
// Reading, mapping and hashing are its callers' business (see chunk_file.hpp).
//
// Parameters outside the meaningful range of the algorithm:
// - avg > max: the strict (pre-average) search ends at the end of the search window, so a chunk
//   never extends past `max` bytes or past the data; such parameters are accepted.
// - min > max: a remainder of at most `min` bytes is still one chunk, so the last chunk can then be
//   longer than `max`; any other chunk is exactly `max` bytes.
// - odd min: the search starts at min rounded down to an even position, so a chunk can be
//   min - 1 bytes long.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "mg/base/error.hpp"
#include "mg/patchkit/records.hpp"

namespace mg::patchkit {

inline constexpr std::uint32_t MINIMUM_MIN = 64;
inline constexpr std::uint32_t MINIMUM_MAX = 1'048'576;
inline constexpr std::uint32_t AVERAGE_MIN = 256;
inline constexpr std::uint32_t AVERAGE_MAX = 4'194'304;
inline constexpr std::uint32_t MAXIMUM_MIN = 1'024;
inline constexpr std::uint32_t MAXIMUM_MAX = 16'777'216;

// Tests min, then avg, then max, each lower bound before its upper one, and reports the first
// violation ("assertion failed: min_size >= MINIMUM_MIN", ...). The order of the three values
// among themselves is not tested.
Status check_chunking(const Chunking& chunking);

class FastCdc {
 public:
  // Fails with the message of check_chunking when the parameters are out of bounds.
  static Result<FastCdc> create(const Chunking& chunking);

  // Length of the next chunk of `rest`, the bytes not yet cut; the chunk after it starts right
  // behind. Never more than rest.size(), never reads outside `rest`, and 0 only for empty `rest`.
  std::size_t cut(std::span<const std::uint8_t> rest) const noexcept;

  // Chunks are cut from `from` on, one after another, up to and including the first that reaches
  // `until` (or the end of the data); nothing when from >= until.
  struct Stretch {
    std::size_t from = 0;
    std::size_t until = 0;
  };
  // Cuts two stretches of `data` on the calling thread, each exactly as cut() applied one chunk
  // after another from its start would, but with the two searches interleaved: about half as
  // fast again as one after the other. Each chunk goes to `emit(stretch, offset, length)` as it
  // is cut, in order within its stretch.
  void cut_two(std::span<const std::uint8_t> data, std::array<Stretch, 2> stretches,
               const std::function<void(int, std::size_t, std::size_t)>& emit) const;

  const Chunking& chunking() const noexcept { return chunking_; }

 private:
  explicit FastCdc(const Chunking& chunking) noexcept;

  Chunking chunking_;
  std::uint64_t mask_s_;     // strict mask, before the average size
  std::uint64_t mask_l_;     // loose mask, from the average size on
  std::uint64_t mask_s_ls_;  // the same, for the first byte of each pair
  std::uint64_t mask_l_ls_;
};

}  // namespace mg::patchkit
