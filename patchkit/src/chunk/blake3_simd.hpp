// The round function and the many-inputs driver shared by the SIMD levels. Each level's file
// includes this with its own instruction set enabled and supplies a vector type V:
//   V::T                         the register type
//   add, xor_, set1, loadu, storeu
//   rot16, rot12, rot8, rot7     right rotations of each 32-bit lane
//   kLanes                       32-bit lanes per register
//   load_msg(inputs, offset, m)  block words of kLanes inputs, transposed: m[w] lane i = word w
//                                of input i's block at `offset`
//   store_cvs(h, out)            the reverse for the chaining values: lane i of h[0..7] becomes
//                                the 32 bytes at out + 32 * i
// Everything here has internal linkage: each level gets its own copy built for its own
// instructions, and the linker never swaps one level's copy for another's.
#pragma once

#include <immintrin.h>

#include "chunk/blake3_impl.hpp"

namespace mg::patchkit::blake3_detail {
namespace {

// Rows a..d (one per input) of four words each, transposed in place into four columns.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i ab_lo = _mm_unpacklo_epi32(a, b);  // a0 b0 a1 b1
  __m128i ab_hi = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
  __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);  // a0 b0 c0 d0
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

// Four lanes' chaining values out of word-major h[0..7].
inline void store_cvs4(const __m128i h[8], std::uint8_t* out) {
  __m128i lo[4] = {h[0], h[1], h[2], h[3]};
  __m128i hi[4] = {h[4], h[5], h[6], h[7]};
  transpose4(lo[0], lo[1], lo[2], lo[3]);
  transpose4(hi[0], hi[1], hi[2], hi[3]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), lo[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), hi[i]);
  }
}

#ifdef __AVX2__
// Eight rows (one per input) of eight words, transposed in place into eight columns.
inline void transpose8(__m256i v[8]) {
  // Within each 128-bit half: 4x4 transposes of rows 0-3 and 4-7.
  __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]);
  __m256i t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]);
  __m256i t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]);
  __m256i t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]);
  __m256i t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  __m256i u0 = _mm256_unpacklo_epi64(t0, t2);  // rows 0-3, words 0 | 4
  __m256i u1 = _mm256_unpackhi_epi64(t0, t2);  // words 1 | 5
  __m256i u2 = _mm256_unpacklo_epi64(t1, t3);  // words 2 | 6
  __m256i u3 = _mm256_unpackhi_epi64(t1, t3);  // words 3 | 7
  __m256i u4 = _mm256_unpacklo_epi64(t4, t6);  // rows 4-7
  __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // Join the low halves (words 0-3) and the high halves (words 4-7) of both row groups.
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// Eight lanes' chaining values out of word-major h[0..7].
inline void store_cvs8(const __m256i h[8], std::uint8_t* out) {
  __m256i t[8] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7]};
  transpose8(t);
  for (int i = 0; i < 8; ++i)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), t[i]);
}
#endif

template <class V, int R>
__attribute__((always_inline)) inline void round_wide(typename V::T v[16],
                                                      const typename V::T m[16]) {
  constexpr const std::uint8_t* s = kMsgSchedule[R];
  // The four G functions of a step are interleaved by hand so each dependency chain has three
  // independent neighbours while it waits.
  v[0] = V::add(V::add(v[0], m[s[0]]), v[4]);
  v[1] = V::add(V::add(v[1], m[s[2]]), v[5]);
  v[2] = V::add(V::add(v[2], m[s[4]]), v[6]);
  v[3] = V::add(V::add(v[3], m[s[6]]), v[7]);
  v[12] = V::rot16(V::xor_(v[12], v[0]));
  v[13] = V::rot16(V::xor_(v[13], v[1]));
  v[14] = V::rot16(V::xor_(v[14], v[2]));
  v[15] = V::rot16(V::xor_(v[15], v[3]));
  v[8] = V::add(v[8], v[12]);
  v[9] = V::add(v[9], v[13]);
  v[10] = V::add(v[10], v[14]);
  v[11] = V::add(v[11], v[15]);
  v[4] = V::rot12(V::xor_(v[4], v[8]));
  v[5] = V::rot12(V::xor_(v[5], v[9]));
  v[6] = V::rot12(V::xor_(v[6], v[10]));
  v[7] = V::rot12(V::xor_(v[7], v[11]));
  v[0] = V::add(V::add(v[0], m[s[1]]), v[4]);
  v[1] = V::add(V::add(v[1], m[s[3]]), v[5]);
  v[2] = V::add(V::add(v[2], m[s[5]]), v[6]);
  v[3] = V::add(V::add(v[3], m[s[7]]), v[7]);
  v[12] = V::rot8(V::xor_(v[12], v[0]));
  v[13] = V::rot8(V::xor_(v[13], v[1]));
  v[14] = V::rot8(V::xor_(v[14], v[2]));
  v[15] = V::rot8(V::xor_(v[15], v[3]));
  v[8] = V::add(v[8], v[12]);
  v[9] = V::add(v[9], v[13]);
  v[10] = V::add(v[10], v[14]);
  v[11] = V::add(v[11], v[15]);
  v[4] = V::rot7(V::xor_(v[4], v[8]));
  v[5] = V::rot7(V::xor_(v[5], v[9]));
  v[6] = V::rot7(V::xor_(v[6], v[10]));
  v[7] = V::rot7(V::xor_(v[7], v[11]));

  // Diagonals: (0,5,10,15) (1,6,11,12) (2,7,8,13) (3,4,9,14).
  v[0] = V::add(V::add(v[0], m[s[8]]), v[5]);
  v[1] = V::add(V::add(v[1], m[s[10]]), v[6]);
  v[2] = V::add(V::add(v[2], m[s[12]]), v[7]);
  v[3] = V::add(V::add(v[3], m[s[14]]), v[4]);
  v[15] = V::rot16(V::xor_(v[15], v[0]));
  v[12] = V::rot16(V::xor_(v[12], v[1]));
  v[13] = V::rot16(V::xor_(v[13], v[2]));
  v[14] = V::rot16(V::xor_(v[14], v[3]));
  v[10] = V::add(v[10], v[15]);
  v[11] = V::add(v[11], v[12]);
  v[8] = V::add(v[8], v[13]);
  v[9] = V::add(v[9], v[14]);
  v[5] = V::rot12(V::xor_(v[5], v[10]));
  v[6] = V::rot12(V::xor_(v[6], v[11]));
  v[7] = V::rot12(V::xor_(v[7], v[8]));
  v[4] = V::rot12(V::xor_(v[4], v[9]));
  v[0] = V::add(V::add(v[0], m[s[9]]), v[5]);
  v[1] = V::add(V::add(v[1], m[s[11]]), v[6]);
  v[2] = V::add(V::add(v[2], m[s[13]]), v[7]);
  v[3] = V::add(V::add(v[3], m[s[15]]), v[4]);
  v[15] = V::rot8(V::xor_(v[15], v[0]));
  v[12] = V::rot8(V::xor_(v[12], v[1]));
  v[13] = V::rot8(V::xor_(v[13], v[2]));
  v[14] = V::rot8(V::xor_(v[14], v[3]));
  v[10] = V::add(v[10], v[15]);
  v[11] = V::add(v[11], v[12]);
  v[8] = V::add(v[8], v[13]);
  v[9] = V::add(v[9], v[14]);
  v[5] = V::rot7(V::xor_(v[5], v[10]));
  v[6] = V::rot7(V::xor_(v[6], v[11]));
  v[7] = V::rot7(V::xor_(v[7], v[8]));
  v[4] = V::rot7(V::xor_(v[4], v[9]));
}

// Hashes exactly V::kLanes inputs of `blocks` blocks each, one input per lane.
template <class V>
void hash_lanes(const std::uint8_t* const* inputs, std::size_t blocks, const std::uint32_t key[8],
                std::uint64_t counter, bool increment_counter, std::uint8_t flags,
                std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  using T = typename V::T;
  constexpr int kLanes = V::kLanes;
  T h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = V::set1(key[i]);

  alignas(64) std::uint32_t lo[kLanes];
  alignas(64) std::uint32_t hi[kLanes];
  for (int i = 0; i < kLanes; ++i) {
    std::uint64_t c = counter + (increment_counter ? static_cast<std::uint64_t>(i) : 0);
    lo[i] = counter_low(c);
    hi[i] = counter_high(c);
  }
  const T counter_lo = V::loadu(lo);
  const T counter_hi = V::loadu(hi);
  const T block_len = V::set1(kBlockLen);

  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    T m[16];
    V::load_msg(inputs, b * kBlockLen, m);
    T v[16] = {h[0],
               h[1],
               h[2],
               h[3],
               h[4],
               h[5],
               h[6],
               h[7],
               V::set1(kIv[0]),
               V::set1(kIv[1]),
               V::set1(kIv[2]),
               V::set1(kIv[3]),
               counter_lo,
               counter_hi,
               block_len,
               V::set1(block_flags)};
    round_wide<V, 0>(v, m);
    round_wide<V, 1>(v, m);
    round_wide<V, 2>(v, m);
    round_wide<V, 3>(v, m);
    round_wide<V, 4>(v, m);
    round_wide<V, 5>(v, m);
    round_wide<V, 6>(v, m);
    for (int i = 0; i < 8; ++i)
      h[i] = V::xor_(v[i], v[i + 8]);
    block_flags = flags;
  }

  V::store_cvs(h, out);
}

// Fewer than V::kLanes inputs (at least one) in one pass: the spare lanes hash copies of the last
// input and their chaining values are dropped. A pass costs about the same whatever the number of
// lanes in use, so this beats splitting the inputs over narrower passes.
template <class V>
void hash_lanes_padded(const std::uint8_t* const* inputs, std::size_t num_inputs,
                       std::size_t blocks, const std::uint32_t key[8], std::uint64_t counter,
                       bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                       std::uint8_t flags_end, std::uint8_t* out) {
  const std::uint8_t* lanes[V::kLanes];
  for (std::size_t i = 0; i < static_cast<std::size_t>(V::kLanes); ++i)
    lanes[i] = inputs[i < num_inputs ? i : num_inputs - 1];
  alignas(64) std::uint8_t cvs[V::kLanes * kOutLen];
  hash_lanes<V>(lanes, blocks, key, counter, increment_counter, flags, flags_start, flags_end, cvs);
  __builtin_memcpy(out, cvs, num_inputs * kOutLen);
}

// The single-block compression on four row registers (row-major state), for a 128-bit V.
template <class V>
__attribute__((always_inline)) inline void g_rows(__m128i& r0, __m128i& r1, __m128i& r2,
                                                  __m128i& r3, __m128i mx, __m128i my) {
  r0 = V::add(V::add(r0, mx), r1);
  r3 = V::rot16(V::xor_(r3, r0));
  r2 = V::add(r2, r3);
  r1 = V::rot12(V::xor_(r1, r2));
  r0 = V::add(V::add(r0, my), r1);
  r3 = V::rot8(V::xor_(r3, r0));
  r2 = V::add(r2, r3);
  r1 = V::rot7(V::xor_(r1, r2));
}

inline __m128i words4(const std::uint32_t m[16], int a, int b, int c, int d) {
  return _mm_setr_epi32(static_cast<int>(m[a]), static_cast<int>(m[b]), static_cast<int>(m[c]),
                        static_cast<int>(m[d]));
}

template <class V>
void compress_rows(std::uint32_t cv[8], const std::uint8_t block[kBlockLen], std::uint8_t block_len,
                   std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  __builtin_memcpy(m, block, sizeof m);
  __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  __m128i r2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  __m128i r3 = _mm_setr_epi32(static_cast<int>(counter_low(counter)),
                              static_cast<int>(counter_high(counter)), block_len, flags);
  for (int r = 0; r < 7; ++r) {
    const std::uint8_t* s = kMsgSchedule[r];
    g_rows<V>(r0, r1, r2, r3, words4(m, s[0], s[2], s[4], s[6]), words4(m, s[1], s[3], s[5], s[7]));
    // Row 1 stays; rotating rows 0, 2 and 3 lines the diagonals up as columns, lane j holding
    // the diagonal whose b is word 4 + j: (3,4,9,14) (0,5,10,15) (1,6,11,12) (2,7,8,13).
    r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(2, 1, 0, 3));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(0, 3, 2, 1));
    g_rows<V>(r0, r1, r2, r3, words4(m, s[14], s[8], s[10], s[12]),
              words4(m, s[15], s[9], s[11], s[13]));
    r0 = _mm_shuffle_epi32(r0, _MM_SHUFFLE(0, 3, 2, 1));
    r3 = _mm_shuffle_epi32(r3, _MM_SHUFFLE(1, 0, 3, 2));
    r2 = _mm_shuffle_epi32(r2, _MM_SHUFFLE(2, 1, 0, 3));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), V::xor_(r0, r2));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), V::xor_(r1, r3));
}

// Inputs one at a time through a single-block compression.
template <void (*Compress)(std::uint32_t*, const std::uint8_t*, std::uint8_t, std::uint64_t,
                           std::uint8_t)>
void hash_one(const std::uint8_t* input, std::size_t blocks, const std::uint32_t key[8],
              std::uint64_t counter, std::uint8_t flags, std::uint8_t flags_start,
              std::uint8_t flags_end, std::uint8_t* out) {
  std::uint32_t cv[8];
  __builtin_memcpy(cv, key, sizeof cv);
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    Compress(cv, input + b * kBlockLen, kBlockLen, counter, block_flags);
    block_flags = flags;
  }
  for (int w = 0; w < 8; ++w)
    store32(out + 4 * w, cv[w]);
}

}  // namespace
}  // namespace mg::patchkit::blake3_detail
