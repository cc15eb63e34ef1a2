// The compression code paths of BLAKE3, for tests and benchmarks: which ones this CPU runs, and
// forcing one. The product always runs the widest.
#pragma once

#include <string_view>
#include <vector>

namespace mg::patchkit {

enum class Blake3Backend { portable, sse41, avx2, avx512 };

// The paths this CPU can run, portable first, widest last.
std::vector<Blake3Backend> available_blake3_backends();
// Makes every following hash use `backend` (which must be available), process-wide.
void force_blake3_backend(Blake3Backend backend);
// The path in use now.
Blake3Backend current_blake3_backend();
// "portable", "sse41", "avx2" or "avx512".
std::string_view name_of(Blake3Backend backend);

}  // namespace mg::patchkit
