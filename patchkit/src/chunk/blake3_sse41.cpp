// SSE4.1: four inputs at a time in 128-bit registers. Built with -msse4.1 and called only on
// CPUs that have it.
#include "chunk/blake3_simd.hpp"

namespace mg::patchkit::blake3_detail {
namespace {

struct Sse41 {
  using T = __m128i;
  // Four 32-bit words fit in one 128-bit register, so each lane carries one input.
  static constexpr int kLanes = 4;

  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
  static T set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static T loadu(const void* p) { return _mm_loadu_si128(static_cast<const T*>(p)); }
  static void storeu(void* p, T x) { _mm_storeu_si128(static_cast<T*>(p), x); }
  // Rotates each 32-bit word right by 16 by swapping its two 16-bit halves with a byte shuffle.
  static T rot16(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
  }
  // Rotates right by 12 with two shifts, since 12 is not a whole number of bytes and a byte
  // shuffle cannot do it.
  static T rot12(T x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
  // Byte shuffle that rotates each word right by 8: byte 0 of each word takes its old byte 1, and
  // byte 3 takes its old byte 0.
  static T rot8(T x) {
    return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
  }
  static T rot7(T x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

  static void store_cvs(const T h[8], std::uint8_t* out) { store_cvs4(h, out); }

  // Pass q loads bytes off+16q to off+16q+15 from each of the four inputs, one input per register,
  // and transpose4 then regroups those four registers.
  static void load_msg(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int q = 0; q < 4; ++q) {
      for (int i = 0; i < 4; ++i)
        m[4 * q + i] = loadu(in[i] + off + 16 * q);
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
  }
};

}  // namespace

void compress_sse41(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                    std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  compress_rows<Sse41>(cv, block, block_len, counter, flags);
}

void hash_many_sse41(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  // Full groups of four inputs: with increment_counter each group's counter starts 4 above the
  // last, and out moves past four outputs.
  while (num_inputs >= 4) {
    hash_lanes<Sse41>(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                      flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * kOutLen;
  }
  // Leftovers: 7 inputs leave 3 for the padded lane path, while 5 leave 1 for hash_one.
  if (num_inputs > 1) {
    hash_lanes_padded<Sse41>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                             flags_start, flags_end, out);
  } else if (num_inputs == 1) {
    hash_one<compress_sse41>(*inputs, blocks, key, counter, flags, flags_start, flags_end, out);
  }
}

}  // namespace mg::patchkit::blake3_detail
