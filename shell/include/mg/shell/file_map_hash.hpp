// The slot hash of the compiled-in file map. Header-only and free of the toolkit: the page
// embedder (a build tool that does not link the shell) lays the map out with the same function
// the shell looks it up with.
#pragma once

#include <cstdint>
#include <string_view>

namespace mg::shell {

// FNV-1a 64 seeded with `seed`, its high bits then mixed down: the slot is taken from the low
// bits.
constexpr std::uint64_t file_map_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  return h;
}

}  // namespace mg::shell
