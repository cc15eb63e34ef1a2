// The one place that picks the compression code path: the widest level the CPU and the OS
// (saved register state) support, unless a test or benchmark forces another.
#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "chunk/blake3_backend.hpp"
#include "chunk/blake3_impl.hpp"
#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit {
namespace blake3_detail {
namespace {

const Backend kPortable{compress_portable, hash_many_portable, 1};
const Backend kSse41{compress_sse41, hash_many_sse41, 4};
// AVX2 brings nothing to a single block over SSE4.1's 128-bit rows.
const Backend kAvx2{compress_sse41, hash_many_avx2, 8};
const Backend kAvx512{compress_avx512, hash_many_avx512, 16};

const Backend* backend_of(Blake3Backend level) {
  switch (level) {
    case Blake3Backend::portable:
      return &kPortable;
    case Blake3Backend::sse41:
      return &kSse41;
    case Blake3Backend::avx2:
      return &kAvx2;
    case Blake3Backend::avx512:
      return &kAvx512;
  }
  return &kPortable;
}

// The OS must save the wider registers on a context switch (XCR0), not only the CPU have them.
std::uint64_t xcr0() {
  std::uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

std::vector<Blake3Backend> detect() {
  std::vector<Blake3Backend> levels{Blake3Backend::portable};
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return levels;
  if (!(ecx & bit_SSE4_1)) return levels;
  levels.push_back(Blake3Backend::sse41);
  if (!(ecx & bit_OSXSAVE)) return levels;

  const std::uint64_t xcr = xcr0();
  constexpr std::uint64_t kAvxState = 0x6;      // XMM, upper YMM halves
  constexpr std::uint64_t kAvx512State = 0xe0;  // opmask, upper ZMM halves, ZMM16-31
  if ((xcr & kAvxState) != kAvxState) return levels;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return levels;
  if (!(ebx & bit_AVX2)) return levels;
  levels.push_back(Blake3Backend::avx2);
  if ((xcr & kAvx512State) != kAvx512State) return levels;
  if ((ebx & bit_AVX512F) && (ebx & bit_AVX512VL)) levels.push_back(Blake3Backend::avx512);
  return levels;
}

const std::vector<Blake3Backend>& levels() {
  static const std::vector<Blake3Backend> detected = detect();
  return detected;
}

std::atomic<const Backend*> chosen{nullptr};

}  // namespace

const Backend& backend() {
  const Backend* b = chosen.load(std::memory_order_acquire);
  if (b == nullptr) {
    // Racing first users all store the same choice.
    b = backend_of(levels().back());
    chosen.store(b, std::memory_order_release);
  }
  return *b;
}

}  // namespace blake3_detail

std::vector<Blake3Backend> available_blake3_backends() {
  return blake3_detail::levels();
}

void force_blake3_backend(Blake3Backend level) {
  using namespace blake3_detail;
  for (Blake3Backend l : levels()) {
    if (l == level) {
      chosen.store(backend_of(level), std::memory_order_release);
      return;
    }
  }
  // Running an instruction set the CPU lacks would crash later, far from the cause.
  std::fprintf(stderr, "fatal: BLAKE3 code path %d is not available on this CPU\n",
               static_cast<int>(level));
  std::abort();
}

Blake3Backend current_blake3_backend() {
  using namespace blake3_detail;
  const Backend* b = &backend();
  for (Blake3Backend l : levels()) {
    if (backend_of(l) == b) return l;
  }
  return Blake3Backend::portable;
}

std::string_view name_of(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::portable:
      return "portable";
    case Blake3Backend::sse41:
      return "sse41";
    case Blake3Backend::avx2:
      return "avx2";
    case Blake3Backend::avx512:
      return "avx512";
  }
  return "?";
}

}  // namespace mg::patchkit
