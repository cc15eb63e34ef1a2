// AVX2: eight inputs at a time in 256-bit registers; four or fewer go to SSE4.1. Built with
// -mavx2 and called only on CPUs that have it.
#include "chunk/blake3_simd.hpp"

namespace mg::patchkit::blake3_detail {
namespace {

// The lane operations that hash_lanes and hash_lanes_padded are built on here: each T holds one
// 32-bit word from each of eight inputs.
struct Avx2 {
  using T = __m256i;
  static constexpr int kLanes = 8;

  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
  static T set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static T loadu(const void* p) { return _mm256_loadu_si256(static_cast<const T*>(p)); }
  static void storeu(void* p, T x) { _mm256_storeu_si256(static_cast<T*>(p), x); }
  // _mm256_shuffle_epi8 picks bytes only within each 128-bit half, so the mask places bytes for
  // each half on its own.
  static T rot16(T x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7,
                            4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // A rotation by a count that is not a whole number of bytes cannot be a byte shuffle, so it is
  // two shifts ORed together: 12 right plus 20 left makes 32.
  static T rot12(T x) {
    return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
  }
  static T rot8(T x) {
    return _mm256_shuffle_epi8(
        x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6,
                            7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rot7(T x) { return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25)); }

  static void store_cvs(const T h[8], std::uint8_t* out) { store_cvs8(h, out); }

  // Reads the 64-byte block at `off` of each of the eight inputs as two 32-byte loads, then
  // transposes each half so that a register holds the same word position of every input.
  static void load_msg(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int i = 0; i < 8; ++i) {
      m[i] = loadu(in[i] + off);
      m[8 + i] = loadu(in[i] + off + 32);
      // The same block of the next eight chunks (see the AVX-512 file).
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + 8 * kChunkLen), _MM_HINT_T0);
    }
    transpose8(m);
    transpose8(m + 8);
  }
};

}  // namespace

void hash_many_avx2(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  // With increment_counter each input has its own counter, so a batch of eight moves it on by
  // eight; otherwise every input shares the same counter.
  while (num_inputs >= 8) {
    hash_lanes<Avx2>(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end,
                     out);
    if (increment_counter) counter += 8;
    inputs += 8;
    num_inputs -= 8;
    out += 8 * kOutLen;
  }
  // Five to seven leftover inputs still go through the eight-lane code, padded.
  if (num_inputs > 4) {
    hash_lanes_padded<Avx2>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                            flags_start, flags_end, out);
    return;
  }
  hash_many_sse41(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start,
                  flags_end, out);
}

}  // namespace mg::patchkit::blake3_detail
