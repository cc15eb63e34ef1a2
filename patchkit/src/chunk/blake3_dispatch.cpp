// The one place that picks the compression code path: the widest level the CPU and the OS
// (saved register state) support, unless a test or benchmark forces another.
#include <cpuid.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "chunk/blake3_impl.hpp"
#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit {
namespace blake3_detail {
namespace {

const Backend kPortable{compress_portable, hash_many_portable, 1};

const Backend* backend_of(Blake3Backend level) {
  switch (level) {
    case Blake3Backend::portable:
      return &kPortable;
    default:
      return nullptr;
  }
}

std::vector<Blake3Backend> detect() {
  return {Blake3Backend::portable};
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

}  // namespace mg::patchkit
