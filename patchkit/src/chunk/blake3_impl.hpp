// Internals shared by the BLAKE3 hasher and its per-SIMD-level compression code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mg::patchkit::blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kOutLen = 32;
// The widest hash_many of any level (AVX-512: 16 lanes).
inline constexpr std::size_t kMaxSimdDegree = 16;

enum Flags : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
};

inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

inline constexpr std::uint8_t kMsgSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

inline std::uint32_t load32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);  // x86-64 only: little-endian
  return v;
}
inline void store32(void* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}

inline std::uint32_t counter_low(std::uint64_t c) {
  return static_cast<std::uint32_t>(c);
}
inline std::uint32_t counter_high(std::uint64_t c) {
  return static_cast<std::uint32_t>(c >> 32);
}

// Compresses one block into the chaining value `cv` (the first half of the output).
using CompressFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                            std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);

// Hashes `num_inputs` inputs of `blocks` whole blocks each, all starting from `key`, and writes
// their 32-byte chaining values side by side to `out`. Input i uses counter + i when
// `increment_counter`, else counter. The first block gets flags | flags_start, the last
// flags | flags_end.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t num_inputs,
                            std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

struct Backend {
  CompressFn compress;
  HashManyFn hash_many;
  std::size_t simd_degree;
};

// The backend every hash uses; chosen on first use from the CPU, or forced.
const Backend& backend();

// One file per level, each compiled for its own instruction set.
void compress_portable(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                       std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void hash_many_portable(const std::uint8_t* const* inputs, std::size_t num_inputs,
                        std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);

void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                    std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out);

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);

void compress_avx512(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                     std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);

}  // namespace mg::patchkit::blake3_detail
