// Reading a large manifest: the strict streaming reader against Boost.JSON's document parser on
// the same bytes. Each mode runs in its own process so that its peak memory is its own.
//
//   manifest_bench generate FILE MB   writes a manifest of about MB megabytes
//   manifest_bench read FILE          read_manifest
//   manifest_bench dom FILE           boost::json::parse
//   manifest_bench touch MIB          MB/s of writing to fresh memory, one byte a page
// A reading mode prints: mode, MB/s of the first run, MB/s of the best run, peak memory in MiB,
// document size in MB, number of files.
#include <sys/resource.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "mg/patchkit/manifest.hpp"

namespace {

std::string load(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string doc(static_cast<std::size_t>(in.tellg()), '\0');
  in.seekg(0);
  in.read(doc.data(), static_cast<std::streamsize>(doc.size()));
  return doc;
}

// How fast this machine hands out fresh memory: a first read of a manifest pays for every page
// its records take, and on some virtual machines that cost dominates.
int touch(std::size_t mib) {
  std::size_t bytes = mib << 20;
  auto start = std::chrono::steady_clock::now();
  char* p = static_cast<char*>(std::malloc(bytes));
  for (std::size_t i = 0; i < bytes; i += 4096)
    p[i] = 1;
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("touch %.0f\n", static_cast<double>(bytes) / 1e6 / took.count());
  int sum = p[bytes / 2];
  std::free(p);
  return sum == 1 ? 0 : 1;
}

double peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Files of a game release: some large ones cut into many chunks, many small ones.
int generate(const char* path, std::size_t megabytes) {
  std::mt19937_64 rng(42);
  auto hex = [&] {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string h(64, '0');
    for (char& c : h)
      c = kDigits[rng() & 15];
    return h;
  };
  std::string out =
      R"({"version":"1.0.0","build":1234,"chunking":{"min":16384,"avg":65536,"max":262144},"files":[)";
  const std::size_t target = megabytes * 1'000'000;
  for (std::size_t i = 0; out.size() < target; ++i) {
    std::size_t chunks = (i % 10 == 0) ? 400 + rng() % 400 : 1 + rng() % 20;
    std::uint64_t size = 0;
    std::string list;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::uint64_t n = 16384 + rng() % 245760;
      size += n;
      list += (c ? ",{\"h\":\"" : "{\"h\":\"") + hex() + "\",\"n\":" + std::to_string(n) +
              ",\"z\":" + std::to_string(n * 3 / 4) + "}";
    }
    out += (i ? ",{\"path\":\"data/pack" : "{\"path\":\"data/pack") + std::to_string(i / 100) +
           "/file" + std::to_string(i) + ".pak\",\"size\":" + std::to_string(size) +
           ",\"hash\":\"" + hex() + "\",\"chunks\":[" + list + "]}";
  }
  out += "]}";
  std::ofstream(path, std::ios::binary) << out;
  std::printf("generated %s: %.1f MB\n", path, static_cast<double>(out.size()) / 1e6);
  return 0;
}

// The first run (fresh memory, as a launcher reads its manifest once) and the best of a few;
// `run` answers the seconds its timed part took.
struct Times {
  double first = 0;
  double best = 0;
};
template <typename F>
Times time_runs(F&& run) {
  Times t;
  t.first = t.best = run();
  for (int i = 0; i < 6; ++i)
    t.best = std::min(t.best, run());
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "generate") {
    return generate(argv[2], std::stoul(argv[3]));
  }
  if (argc >= 3 && std::string(argv[1]) == "touch") return touch(std::stoul(argv[2]));
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: manifest_bench generate FILE MB | read FILE | dom FILE | touch MIB\n");
    return 2;
  }
  std::string mode = argv[1];
  std::string doc = load(argv[2]);
  double mb = static_cast<double>(doc.size()) / 1e6;
  Times seconds;
  std::size_t files = 0;
  // Only the reading is timed; the records are dropped after the clock stops.
  if (mode == "read") {
    seconds = time_runs([&] {
      auto start = std::chrono::steady_clock::now();
      auto m = mg::patchkit::read_manifest(doc);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!m) {
        std::fprintf(stderr, "%s\n", m.error().full().c_str());
        std::exit(1);
      }
      files = m->files.size();
      return took.count();
    });
  } else {
    seconds = time_runs([&] {
      auto start = std::chrono::steady_clock::now();
      boost::json::value v = boost::json::parse(doc);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      files = v.at("files").as_array().size();
      return took.count();
    });
  }
  std::printf("%s %.0f %.0f %.1f %.1f %zu\n", mode.c_str(), mb / seconds.first, mb / seconds.best,
              peak_mib(), mb, files);
  return 0;
}
