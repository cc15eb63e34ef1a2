// Seeded pseudo-random test data: a seed gives the same bytes on every run and every machine, so a
// failing case can be run again as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace mg::test {

template <class Bytes = std::string>
Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes out(n, 0);
  for (auto& b : out)
    b = static_cast<typename Bytes::value_type>(rng());
  return out;
}

inline std::vector<std::uint8_t> random_byte_vector(std::size_t n, std::uint64_t seed) {
  return random_bytes<std::vector<std::uint8_t>>(n, seed);
}

}  // namespace mg::test
