// A deterministic release of many small files and a few large ones, and its next version, for
// timing the quiet stretches of an install (bench/install/gaps.sh).
//
//   install_bench_many OUT_DIR [FILES] [LARGE_MIB]
//
// Writes OUT_DIR/v1: FILES small files (default 50000; 256 B to 8 KiB each, 100 to a folder) and
// five large ones of LARGE_MIB MiB each (default 200), and OUT_DIR/v2: the same game with a few
// KiB inserted into each large file (so an update rebuilds them and cuts the old ones for the
// chunks they still hold), one small file in a hundred rewritten, one in a thousand dropped and
// as many added. The same arguments always give the same bytes.
//
// Prints "files_v1 N1 files_v2 N2 bytes_v1 B1".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gen_files.hpp"

namespace fs = std::filesystem;

namespace {

// splitmix64: fast and fixed, so the bytes do not depend on the standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }

 private:
  std::uint64_t s_;
};

using bench::write_file;

std::string small_path(std::size_t i) {
  return "data/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".dat";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: install_bench_many OUT_DIR [FILES] [LARGE_MIB]\n");
    return 2;
  }
  const fs::path out = argv[1];
  const std::size_t files = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  const std::size_t large_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 200;
  constexpr std::size_t kLarge = 5;
  fs::remove_all(out / "v1");
  fs::remove_all(out / "v2");

  std::uint64_t files_v1 = 0, files_v2 = 0, bytes_v1 = 0;
  std::string data;
  for (std::size_t i = 0; i < files; ++i) {
    Rng rng(1000 + i);
    data.clear();
    bench::fill_random(data, 256 + rng.below(8 * 1024 - 256), rng);
    write_file(out / "v1" / small_path(i), data);
    ++files_v1;
    bytes_v1 += data.size();
    if (i % 1000 == 999) continue;  // dropped in v2
    if (i % 100 == 7) {
      data.clear();
      bench::fill_random(data, 256 + rng.below(8 * 1024 - 256), rng);
    }
    write_file(out / "v2" / small_path(i), data);
    ++files_v2;
  }
  for (std::size_t i = 0; i < files / 1000; ++i) {
    Rng rng(900000 + i);
    data.clear();
    bench::fill_random(data, 256 + rng.below(8 * 1024 - 256), rng);
    write_file(out / "v2" / ("data/new/n" + std::to_string(i) + ".dat"), data);
    ++files_v2;
  }
  for (std::size_t i = 0; i < kLarge; ++i) {
    Rng rng(500 + i);
    data.clear();
    bench::fill_random(data, large_mib << 20, rng);
    const fs::path name = "packs/pack" + std::to_string(i) + ".pck";
    write_file(out / "v1" / name, data);
    ++files_v1;
    bytes_v1 += data.size();
    // A few insertions spread over the file: most of its chunks stay, at other offsets.
    Rng edits(700 + i);
    for (int e = 0; e < 4; ++e) {
      std::string piece;
      bench::fill_random(piece, 1024 + edits.below(8 * 1024), edits);
      data.insert(edits.below(data.size()), piece);
    }
    write_file(out / "v2" / name, data);
    ++files_v2;
  }
  std::printf("files_v1 %llu files_v2 %llu bytes_v1 %llu\n",
              static_cast<unsigned long long>(files_v1), static_cast<unsigned long long>(files_v2),
              static_cast<unsigned long long>(bytes_v1));
  return 0;
}
