// A deterministic synthetic game release for the install benchmarks, and its next version.
//
//   install_bench_gen OUT_DIR [SCALE]
//
// Writes OUT_DIR/v1 (150 files, about 2 GiB at SCALE 1: a few large packs, many mid-sized ones
// and a tail of small files; a third each of random, text-like and record-like data, so some of
// it compresses and some does not) and OUT_DIR/v2, the same game with about 5 % of its bytes
// changed: insertions that shift the data after them, edits in place, cuts, files rebuilt
// whole, one file added in a new folder and one removed. SCALE (a fraction) shrinks every size,
// for trying the script quickly. The same arguments always give the same bytes.
//
// Prints "v1_bytes V1 v2_bytes V2 changed_bytes C": C counts the bytes inserted, overwritten,
// cut, rebuilt and added.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gen_files.hpp"

namespace fs = std::filesystem;

namespace {

// xoshiro256**: fast and fixed, so the bytes do not depend on the standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    for (auto& w : s_) {
      seed += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      w = z ^ (z >> 31);
    }
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::uint64_t s_[4];
};

enum class Kind { random, text, records };

using bench::fill_random;
using bench::write_file;

// Word soup: compresses about three to one.
void fill_text(std::string& out, std::size_t n, Rng& rng) {
  static const char* words[] = {"the",   "ember",  "gate",  "marrow", "realm",   "stone",   "quill",
                                "fen",   "ash",    "tower", "road",   "night",   "lantern", "wyrm",
                                "crown", "frost",  "mire",  "of",     "and",     "a",       "to",
                                "blade", "shield", "keep",  "hollow", "whisper", "cinder",  "vault",
                                "rune",  "spire",  "grave", "thorn"};
  std::size_t end = out.size() + n;
  while (out.size() < end) {
    std::uint64_t r = rng.next();
    for (int k = 0; k < 8 && out.size() < end; ++k, r >>= 8) {
      out += words[r & 31];
      out += (r & 0xe0) == 0 ? '\n' : ' ';
    }
  }
  out.resize(end);
}

// Fixed-size records of small numbers and a few random fields: compresses about five to one.
void fill_records(std::string& out, std::size_t n, Rng& rng) {
  std::size_t end = out.size() + n;
  std::uint32_t id = static_cast<std::uint32_t>(rng.below(1000));
  while (out.size() < end) {
    char rec[32] = {};
    id += 1 + static_cast<std::uint32_t>(rng.below(3));
    std::copy_n(reinterpret_cast<const char*>(&id), 4, rec);
    std::uint64_t r = rng.next();
    rec[4] = static_cast<char>(r & 7);
    rec[8] = static_cast<char>((r >> 8) & 15);
    std::copy_n(reinterpret_cast<const char*>(&r) + 4, 4, rec + 16);
    out.append(rec, std::min<std::size_t>(sizeof rec, end - out.size()));
  }
}

void fill(std::string& out, Kind kind, std::size_t n, Rng& rng) {
  switch (kind) {
    case Kind::random:
      return fill_random(out, n, rng);
    case Kind::text:
      return fill_text(out, n, rng);
    case Kind::records:
      return fill_records(out, n, rng);
  }
}

struct Spec {
  std::string path;
  std::size_t size;
  Kind kind;
  std::uint64_t seed;
};

std::vector<Spec> layout(double scale) {
  static const char* folders[] = {"data/",         "data/maps/",    "assets/textures/",
                                  "assets/sound/", "assets/video/", "lib/"};
  Rng rng(1);
  std::vector<Spec> specs;
  auto add = [&](std::size_t count, std::size_t base, std::size_t spread, const char* stem) {
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t index = specs.size();
      std::size_t size = base + rng.below(spread + 1);
      Kind kind = static_cast<Kind>(index % 3);
      std::string path = std::string(folders[rng.below(std::size(folders))]) + stem + "_" +
                         std::to_string(index) + ".pck";
      specs.push_back({path, static_cast<std::size_t>(size * scale), kind, 1000 + index});
    }
  };
  const std::size_t MiB = 1 << 20;
  specs.push_back(
      {"bin/game.x86_64", static_cast<std::size_t>(40 * MiB * scale), Kind::random, 999});
  add(8, 88 * MiB, 16 * MiB, "pack");
  add(24, 20 * MiB, 8 * MiB, "level");
  add(47, 6 * MiB, 4 * MiB, "asset");
  add(70, 1024, 7 * MiB, "small");
  return specs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: install_bench_gen OUT_DIR [SCALE]\n");
    return 2;
  }
  const fs::path out = argv[1];
  const double scale = argc == 3 ? std::atof(argv[2]) : 1.0;
  if (!(scale > 0 && scale <= 1)) {
    std::fprintf(stderr, "SCALE must be in (0, 1]\n");
    return 2;
  }
  fs::remove_all(out / "v1");
  fs::remove_all(out / "v2");

  std::vector<Spec> specs = layout(scale);
  Rng edits(2);
  std::uint64_t v1_bytes = 0, v2_bytes = 0, changed = 0;
  // One mid-sized file is dropped in v2; the game binary and one level are rebuilt whole.
  const std::size_t removed = 40, rebuilt[] = {0, 12};
  std::string data;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const Spec& s = specs[i];
    Rng rng(s.seed);
    data.clear();
    fill(data, s.kind, s.size, rng);
    write_file(out / "v1" / s.path, data);
    v1_bytes += data.size();

    if (i == removed) {
      changed += data.size();
      continue;
    }
    if (std::find(std::begin(rebuilt), std::end(rebuilt), i) != std::end(rebuilt)) {
      Rng again(s.seed + 500);
      data.clear();
      fill(data, s.kind, s.size, again);
      changed += data.size();
    } else if (edits.below(100) < 45 && !data.empty()) {
      // A few edits of 1 to 64 KiB each: inserted, overwritten or cut.
      for (std::uint64_t e = 0, count = 1 + edits.below(4); e < count; ++e) {
        std::size_t at = edits.below(data.size());
        std::size_t len = 1024 + edits.below(63 * 1024);
        std::string piece;
        fill(piece, s.kind, len, edits);
        switch (edits.below(3)) {
          case 0:
            data.insert(at, piece);
            break;
          case 1:
            len = std::min(len, data.size() - at);
            data.replace(at, len, piece.substr(0, len));
            break;
          default:
            len = std::min(len, data.size() - at);
            data.erase(at, len);
            break;
        }
        changed += len;
      }
    }
    write_file(out / "v2" / s.path, data);
    v2_bytes += data.size();
  }
  // New content in a new folder.
  Rng extra(3);
  data.clear();
  fill(data, Kind::random, static_cast<std::size_t>(24 * (1 << 20) * scale), extra);
  write_file(out / "v2" / "data/dlc/expansion.pck", data);
  v2_bytes += data.size();
  changed += data.size();

  std::printf("v1_bytes %llu v2_bytes %llu changed_bytes %llu\n",
              static_cast<unsigned long long>(v1_bytes), static_cast<unsigned long long>(v2_bytes),
              static_cast<unsigned long long>(changed));
  return 0;
}
