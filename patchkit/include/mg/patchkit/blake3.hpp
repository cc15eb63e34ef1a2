// BLAKE3 in its plain hashing mode (no key, no derivation context) with the default 32-byte
// output, and the whole-file and in-memory hash texts built on it.
//
// The compression runs on the widest SIMD level the CPU offers (portable, SSE4.1, AVX2,
// AVX-512), picked once at run time; every level gives the same digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::patchkit {

using Digest = std::array<std::uint8_t, 32>;

// An incremental hasher: feed it any number of pieces, read the digest at any point.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // As update(), with the chunk subtrees of a large buffer spread over the oneTBB workers. The
  // calling thread waits for them.
  void update_parallel(std::span<const std::uint8_t> data);
  // Reads what `read(offset, into)` fills in, `window` bytes at a time (a power of two of 1 KiB
  // chunks), each window read and hashed by one oneTBB worker into a buffer of its own that it
  // keeps for later calls, several windows side by side. `read` is called from the workers, for
  // [offset, offset + into.size()) of the first `size` bytes, and returns the bytes it placed at
  // the front of `into`, fewer only at the end of the data. The hasher must not have taken any
  // bytes yet. Returns the bytes hashed: `size`, or less when a read came short (the data ended
  // early), in which case the hasher holds a prefix that must not be used. The first error of a
  // read is returned and ends the work.
  Result<std::uint64_t> update_parallel_reads(
      std::uint64_t size, std::size_t window,
      const std::function<Result<std::size_t>(std::uint64_t, std::span<std::uint8_t>)>& read);
  // The digest of everything fed so far; the hasher stays usable.
  Digest finalize() const;

 private:
  static constexpr std::size_t kChunkLen = 1024;
  static constexpr std::size_t kBlockLen = 64;
  // A 2^54-chunk input would be 16 EiB; one extra slot for the entry pushed before a merge.
  static constexpr std::size_t kMaxDepth = 54;

  void update_impl(std::span<const std::uint8_t> data, bool parallel);
  // Adds bytes of the current chunk; never more than it can hold.
  void chunk_update(const std::uint8_t* data, std::size_t len);
  std::size_t chunk_len() const { return kBlockLen * blocks_compressed_ + buf_len_; }
  void chunk_reset();
  void push_cv(const std::uint8_t* cv, std::uint64_t chunk_counter);
  void merge_cv_stack(std::uint64_t total_chunks);

  // The chunk being filled.
  std::array<std::uint32_t, 8> chunk_cv_;
  std::uint64_t chunk_counter_ = 0;
  std::array<std::uint8_t, kBlockLen> buf_{};
  std::uint8_t buf_len_ = 0;
  std::uint8_t blocks_compressed_ = 0;
  // Chaining values of finished subtrees, left to right, merged lazily so that the root is only
  // ever compressed by finalize().
  std::uint8_t cv_stack_len_ = 0;
  std::array<std::uint8_t, (kMaxDepth + 1) * 32> cv_stack_{};
};

// The digest of `data` in one call on the calling thread.
Digest blake3(std::span<const std::uint8_t> data);

// 64 lower-case hex characters.
std::string to_hex(const Digest& digest);

// The hash text of `data`, hashed on the calling thread.
std::string hash_bytes(std::span<const std::uint8_t> data);
std::string hash_bytes(std::string_view data);

// hash_file's workers read and hash a file this many bytes at a time, each into a buffer of its
// own.
inline constexpr std::size_t kHashFileWindow = std::size_t{1} << 20;

// The hash text of a whole file. From 16 KiB on it is read 1 MiB at a time by the oneTBB workers
// into buffers of their own, each hashing what it read (no page of the file is ever mapped); a
// smaller file, or one that is not a regular file, is read in blocks on the calling thread. Errors
// are the system's own message, without the path.
Result<std::string> hash_file(const std::filesystem::path& path);
// Who reads and hashes a file of 16 KiB or more: the oneTBB workers side by side, or the calling
// thread alone, for a caller whose other work keeps every core busy already (the workers would
// then only wait for the cores, and spin while they wait).
enum class HashThreads { workers, caller };
// The same for a file already open for reading, hashed from its start; the descriptor stays open.
Result<std::string> hash_open_file(int fd, HashThreads threads = HashThreads::workers);

}  // namespace mg::patchkit
