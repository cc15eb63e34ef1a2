// AVX-512 (F and VL): sixteen inputs at a time in 512-bit registers, the rest in one pass of
// 512-, 256- or 128-bit ones, all with the native lane rotation. Built with -mavx512f
// -mavx512vl and called only on CPUs (and OS states) that have both.
#include "chunk/blake3_simd.hpp"

// GCC 12's AVX-512 unpack intrinsics pass a deliberately undefined vector as the unused merge
// source, which its own flow analysis then reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace mg::patchkit::blake3_detail {
namespace {

struct Avx512 {
  using T = __m512i;
  static constexpr int kLanes = 16;

  static T add(T a, T b) { return _mm512_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm512_xor_si512(a, b); }
  static T set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
  static T loadu(const void* p) { return _mm512_loadu_si512(p); }
  static void storeu(void* p, T x) { _mm512_storeu_si512(p, x); }
  static T rot16(T x) { return _mm512_ror_epi32(x, 16); }
  static T rot12(T x) { return _mm512_ror_epi32(x, 12); }
  static T rot8(T x) { return _mm512_ror_epi32(x, 8); }
  static T rot7(T x) { return _mm512_ror_epi32(x, 7); }

  // Sixteen rows (one per input's block) of sixteen words, transposed in place.
  static void transpose(T v[16]) {
    // 4x4 transposes inside every 128-bit lane of each group of four rows: afterwards t[4g + k]
    // lane L holds word 4L + k of rows 4g..4g+3.
    T t[16];
    for (int g = 0; g < 4; ++g) {
      T ab_lo = _mm512_unpacklo_epi32(v[4 * g], v[4 * g + 1]);
      T ab_hi = _mm512_unpackhi_epi32(v[4 * g], v[4 * g + 1]);
      T cd_lo = _mm512_unpacklo_epi32(v[4 * g + 2], v[4 * g + 3]);
      T cd_hi = _mm512_unpackhi_epi32(v[4 * g + 2], v[4 * g + 3]);
      t[4 * g] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
      t[4 * g + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
      t[4 * g + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
      t[4 * g + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
    }
    // Then a 4x4 transpose of 128-bit lanes across the groups: word 4L + k of all sixteen rows
    // is lane L of t[k], t[4 + k], t[8 + k], t[12 + k].
    for (int k = 0; k < 4; ++k) {
      T p = _mm512_shuffle_i32x4(t[k], t[4 + k], _MM_SHUFFLE(1, 0, 1, 0));
      T q = _mm512_shuffle_i32x4(t[k], t[4 + k], _MM_SHUFFLE(3, 2, 3, 2));
      T r = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], _MM_SHUFFLE(1, 0, 1, 0));
      T s = _mm512_shuffle_i32x4(t[8 + k], t[12 + k], _MM_SHUFFLE(3, 2, 3, 2));
      v[k] = _mm512_shuffle_i32x4(p, r, _MM_SHUFFLE(2, 0, 2, 0));
      v[4 + k] = _mm512_shuffle_i32x4(p, r, _MM_SHUFFLE(3, 1, 3, 1));
      v[8 + k] = _mm512_shuffle_i32x4(q, s, _MM_SHUFFLE(2, 0, 2, 0));
      v[12 + k] = _mm512_shuffle_i32x4(q, s, _MM_SHUFFLE(3, 1, 3, 1));
    }
  }

  // The chaining values of all sixteen lanes: 4x4 transposes inside the 128-bit lanes, then
  // each input's two 16-byte halves put side by side.
  static void store_cvs(const T h[8], std::uint8_t* out) {
    T t[8];
    for (int g = 0; g < 2; ++g) {
      T ab_lo = _mm512_unpacklo_epi32(h[4 * g], h[4 * g + 1]);
      T ab_hi = _mm512_unpackhi_epi32(h[4 * g], h[4 * g + 1]);
      T cd_lo = _mm512_unpacklo_epi32(h[4 * g + 2], h[4 * g + 3]);
      T cd_hi = _mm512_unpackhi_epi32(h[4 * g + 2], h[4 * g + 3]);
      // Lane L of t[4g + k]: words 4g..4g+3 of input 4L + k.
      t[4 * g] = _mm512_unpacklo_epi64(ab_lo, cd_lo);
      t[4 * g + 1] = _mm512_unpackhi_epi64(ab_lo, cd_lo);
      t[4 * g + 2] = _mm512_unpacklo_epi64(ab_hi, cd_hi);
      t[4 * g + 3] = _mm512_unpackhi_epi64(ab_hi, cd_hi);
    }
    const T lanes01 = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const T lanes23 = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    for (int k = 0; k < 4; ++k) {
      T a = _mm512_permutex2var_epi64(t[k], lanes01, t[4 + k]);  // inputs k, 4 + k
      T b = _mm512_permutex2var_epi64(t[k], lanes23, t[4 + k]);  // inputs 8 + k, 12 + k
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm512_castsi512_si256(a));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (4 + k)),
                          _mm512_extracti64x4_epi64(a, 1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (8 + k)),
                          _mm512_castsi512_si256(b));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * (12 + k)),
                          _mm512_extracti64x4_epi64(b, 1));
    }
  }

  static void load_msg(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int i = 0; i < 16; ++i) {
      m[i] = loadu(in[i] + off);
      // Within a chunk the hardware prefetcher keeps up; what it misses is the start of the
      // next sixteen chunks, which the tree walk hashes next. A prefetch past the end of the
      // input is dropped, never faults.
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + off + 16 * kChunkLen), _MM_HINT_T0);
    }
    transpose(m);
  }
};

struct Avx512x8 {
  using T = __m256i;
  static constexpr int kLanes = 8;

  static T add(T a, T b) { return _mm256_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm256_xor_si256(a, b); }
  static T set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
  static T loadu(const void* p) { return _mm256_loadu_si256(static_cast<const T*>(p)); }
  static void storeu(void* p, T x) { _mm256_storeu_si256(static_cast<T*>(p), x); }
  static T rot16(T x) { return _mm256_ror_epi32(x, 16); }
  static T rot12(T x) { return _mm256_ror_epi32(x, 12); }
  static T rot8(T x) { return _mm256_ror_epi32(x, 8); }
  static T rot7(T x) { return _mm256_ror_epi32(x, 7); }

  static void store_cvs(const T h[8], std::uint8_t* out) { store_cvs8(h, out); }

  static void load_msg(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int i = 0; i < 8; ++i) {
      m[i] = loadu(in[i] + off);
      m[8 + i] = loadu(in[i] + off + 32);
    }
    transpose8(m);
    transpose8(m + 8);
  }
};

struct Avx512x4 {
  using T = __m128i;
  static constexpr int kLanes = 4;

  static T add(T a, T b) { return _mm_add_epi32(a, b); }
  static T xor_(T a, T b) { return _mm_xor_si128(a, b); }
  static T set1(std::uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }
  static T loadu(const void* p) { return _mm_loadu_si128(static_cast<const T*>(p)); }
  static void storeu(void* p, T x) { _mm_storeu_si128(static_cast<T*>(p), x); }
  static T rot16(T x) { return _mm_ror_epi32(x, 16); }
  static T rot12(T x) { return _mm_ror_epi32(x, 12); }
  static T rot8(T x) { return _mm_ror_epi32(x, 8); }
  static T rot7(T x) { return _mm_ror_epi32(x, 7); }

  static void store_cvs(const T h[8], std::uint8_t* out) { store_cvs4(h, out); }

  static void load_msg(const std::uint8_t* const* in, std::size_t off, T m[16]) {
    for (int q = 0; q < 4; ++q) {
      for (int i = 0; i < 4; ++i)
        m[4 * q + i] = loadu(in[i] + off + 16 * q);
      transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
  }
};

}  // namespace

void compress_avx512(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                     std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  compress_rows<Avx512x4>(cv, block, block_len, counter, flags);
}

void hash_many_avx512(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  auto step = [&](std::size_t n) {
    if (increment_counter) counter += n;
    inputs += n;
    num_inputs -= n;
    out += n * kOutLen;
  };
  while (num_inputs >= 16) {
    hash_lanes<Avx512>(inputs, blocks, key, counter, increment_counter, flags, flags_start,
                       flags_end, out);
    step(16);
  }
  // The rest in one pass of the narrowest width that holds them all.
  if (num_inputs > 8) {
    hash_lanes_padded<Avx512>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                              flags_start, flags_end, out);
  } else if (num_inputs > 4) {
    hash_lanes_padded<Avx512x8>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                                flags_start, flags_end, out);
  } else if (num_inputs > 1) {
    hash_lanes_padded<Avx512x4>(inputs, num_inputs, blocks, key, counter, increment_counter, flags,
                                flags_start, flags_end, out);
  } else if (num_inputs == 1) {
    hash_one<compress_avx512>(*inputs, blocks, key, counter, flags, flags_start, flags_end, out);
  }
}

}  // namespace mg::patchkit::blake3_detail
