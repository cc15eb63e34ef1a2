// What the release generators of bench/install share: random bytes from a fixed generator, and
// writing a file of the tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

// Appends `n` bytes of `rng` (anything with a next() that gives 64 bits) to `out`, eight at a
// time.
template <typename Rng>
void fill_random(std::string& out, std::size_t n, Rng& rng) {
  std::size_t i = out.size();
  out.resize(i + n);
  for (; i + 8 <= out.size(); i += 8) {
    std::uint64_t v = rng.next();
    std::memcpy(&out[i], &v, 8);
  }
  for (; i < out.size(); ++i)
    out[i] = static_cast<char>(rng.next());
}

// Writes `data` to `path`, making its folders; ends the program when it cannot.
inline void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

}  // namespace bench
