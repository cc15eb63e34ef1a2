// Timing program for the chunker; bench/fastcdc/run.sh drives it and compares with b3sum.
//   fastcdc_bench cut BYTES MIN AVG MAX RUNS      cut random bytes in memory on one thread, one
//                                                 chunk after another and as two halves side by
//                                                 side
//   fastcdc_bench write PATH BYTES                write a file of random bytes, 64 KiB a write
//   fastcdc_bench chunk PATH MIN AVG MAX RUNS     chunk_file (cut and parallel hash)
// Each timing is the best of RUNS runs; output is one "key value" line per figure.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "mg/patchkit/chunk_file.hpp"
#include "mg/patchkit/fastcdc.hpp"

namespace {

using namespace mg::patchkit;
using Clock = std::chrono::steady_clock;

std::uint64_t number(const char* s) {
  return std::strtoull(s, nullptr, 10);
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9e3779b97f4a7c15;  // splitmix64
  for (std::size_t i = 0; i < n; i += 8) {
    x += 0x9e3779b97f4a7c15;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < n; ++k)
      out[i + k] = static_cast<std::uint8_t>(z >> 8 * k);
  }
  return out;
}

template <typename F>
double best_seconds(std::uint64_t runs, F&& f) {
  double best = 1e300;
  for (std::uint64_t r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

int cut(char** a) {
  const auto data = random_bytes(number(a[0]));
  const Chunking c{static_cast<std::uint32_t>(number(a[1])),
                   static_cast<std::uint32_t>(number(a[2])),
                   static_cast<std::uint32_t>(number(a[3]))};
  const FastCdc cdc = MUST(FastCdc::create(c));
  std::size_t chunks = 0, covered = 0;
  const double s = best_seconds(number(a[4]), [&] {
    chunks = covered = 0;
    for (std::size_t off = 0; off < data.size(); ++chunks) {
      const std::size_t len = cdc.cut(std::span(data).subspan(off));
      off += len;
      covered += len;
    }
  });
  if (covered != data.size()) return fmt::print(stderr, "cut lost bytes\n"), 1;
  fmt::print("seconds {:.4f}\nchunks {}\ngbps {:.2f}\n", s, chunks, data.size() / s / 1e9);

  // The same bytes as two halves cut side by side, as chunk_file's workers cut their segments.
  const std::size_t half = data.size() / 2;
  std::size_t ends = 0;
  const double two = best_seconds(number(a[4]), [&] {
    ends = 0;
    cdc.cut_two(data, {FastCdc::Stretch{0, half}, FastCdc::Stretch{half, data.size()}},
                [&](int, std::size_t offset, std::size_t length) { ends += offset + length; });
  });
  if (ends == 0) return fmt::print(stderr, "no chunks cut\n"), 1;
  fmt::print("gbps_two {:.2f}\n", data.size() / two / 1e9);
  return 0;
}

// In 64 KiB writes, as an install writes its staging copies (the page cache keeps a file written
// in one piece in large folios, which every reader gets through faster).
int write(char** a) {
  const auto data = random_bytes(number(a[1]));
  int fd = ::open(a[0], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  for (std::size_t at = 0; at < data.size();) {
    ssize_t n = ::write(fd, data.data() + at, std::min<std::size_t>(64 * 1024, data.size() - at));
    if (n <= 0) {
      ::close(fd);
      return 1;
    }
    at += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 ? 0 : 1;
}

int chunk(char** a) {
  const Chunking c{static_cast<std::uint32_t>(number(a[1])),
                   static_cast<std::uint32_t>(number(a[2])),
                   static_cast<std::uint32_t>(number(a[3]))};
  std::size_t spans = 0;
  bool failed = false;
  const double s = best_seconds(number(a[4]), [&] {
    auto r = chunk_file(a[0], c);
    if (!r.ok()) {
      fmt::print(stderr, "{}\n", r.error().full());
      failed = true;
      return;
    }
    spans = r->size();
  });
  if (failed) return 1;
  fmt::print("seconds {:.4f}\nspans {}\n", s, spans);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "cut" && argc == 7) return cut(argv + 2);
  if (mode == "write" && argc == 4) return write(argv + 2);
  if (mode == "chunk" && argc == 7) return chunk(argv + 2);
  fmt::print(stderr, "usage: see the comment at the top of fastcdc_bench.cpp\n");
  return 2;
}
