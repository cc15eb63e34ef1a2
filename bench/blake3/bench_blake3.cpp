// BLAKE3 figures side by side with b3sum, on the same bytes in the same run.
//
//   bench_blake3 FILE SIZE RUNS
//
// Writes SIZE pseudo-random bytes to FILE in 64 KiB writes (left in the page cache) and prints,
// one per line:
//   backend NAME GBPS                    hash_bytes, one thread, in memory, per code path
//   small SIZE GBPS WHOLE_GBPS RATIO     hash_bytes of SIZE-byte inputs one after another vs
//                                        hash_bytes of all SIZE bytes at once (widest path)
//   single OURS_S B3SUM_S RATIO          hash_bytes (widest path) vs b3sum --num-threads 1
//   mapped OURS_S B3SUM_S RATIO          the file mapped and hashed on one thread (what b3sum
//                                        --num-threads 1 does) vs b3sum --num-threads 1
//   read OURS_S B3SUM_S RATIO            the file read in 64 KiB blocks into one hasher vs
//                                        b3sum --no-mmap (its one-thread read path)
//   file OURS_S B3SUM_S RATIO THREADS    hash_file vs b3sum with all its threads
// Times are in seconds per pass over SIZE bytes, the best of RUNS runs of several passes each
// (3 on one thread, 10 on all); RATIO = b3sum / ours. Our runs and b3sum's alternate, so a busy
// machine weighs on both alike.
//
// Process start-up here is slow enough to blur a 0.1 s figure, so b3sum is given the file several
// times in one process and its time on an empty file is taken off.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "chunk/blake3_backend.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"

extern char** environ;

namespace {

using mg::patchkit::Blake3Backend;
using Clock = std::chrono::steady_clock;

// Keeps the digests of timed loops from being optimised away.
volatile std::uint8_t g_sink;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

// Runs a command with its output thrown away; the wall time from spawn to exit.
double time_command(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawnp");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  double t = seconds_since(t0);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", args[0].c_str());
    std::exit(1);
  }
  return t;
}

// b3sum's time for one pass over `file`: `copies` passes in one process, less the time of the
// same command on an empty file.
double b3sum_pass(const std::vector<std::string>& flags, const std::string& file,
                  const std::string& empty, int copies) {
  auto command = [&](const std::string& f) {
    std::vector<std::string> args{"b3sum"};
    args.insert(args.end(), flags.begin(), flags.end());
    for (int i = 0; i < copies; ++i)
      args.push_back(f);
    return args;
  };
  double base = time_command(command(empty));
  double full = time_command(command(file));
  return (full - base) / copies;
}

struct Pair {
  double ours = 1e300;
  double theirs = 1e300;
};

// Time per pass, best of `runs` for each side, their runs alternating. Each of our runs makes
// as many passes in a row as b3sum's process does, so both sides average over the same stretch.
template <typename Ours>
Pair side_by_side(int runs, int copies, const std::vector<std::string>& b3sum_flags,
                  const std::string& file, const std::string& empty, Ours&& ours) {
  Pair p;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    for (int c = 0; c < copies; ++c)
      ours();
    p.ours = std::min(p.ours, seconds_since(t0) / copies);
    p.theirs = std::min(p.theirs, b3sum_pass(b3sum_flags, file, empty, copies));
  }
  return p;
}

std::string b3sum_digest(const std::string& file) {
  std::string cmd = "b3sum --no-names '" + file + "'";
  FILE* f = popen(cmd.c_str(), "r");
  char buf[80] = {};
  std::size_t n = f ? std::fread(buf, 1, 64, f) : 0;
  if (f) pclose(f);
  return std::string(buf, n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE SIZE RUNS\n", argv[0]);
    return 2;
  }
  const std::string file = argv[1];
  const std::size_t size = std::strtoull(argv[2], nullptr, 10);
  const int runs = std::max(1, std::atoi(argv[3]));
  const std::string empty = file + ".empty";

  std::vector<std::uint8_t> data(size);
  std::uint64_t x = 0x243F6A8885A308D3;
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, 8);
  }
  // In 64 KiB writes, as an install writes its staging copies: the page cache then holds the file
  // in small folios, where one large write would give it large ones that every reader (b3sum
  // included) gets through about twice as fast.
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t at = 0; fd >= 0 && at < size;) {
      ssize_t n = ::write(fd, data.data() + at, std::min<std::size_t>(64 * 1024, size - at));
      if (n <= 0) {
        std::perror("write");
        return 1;
      }
      at += static_cast<std::size_t>(n);
    }
    if (fd < 0 || ::close(fd) != 0) {
      std::perror(file.c_str());
      return 1;
    }
  }
  std::ofstream(empty, std::ios::binary).close();

  // A figure for a wrong digest would be meaningless.
  const std::string expected = b3sum_digest(file);
  if (mg::patchkit::hash_bytes(data) != expected) {
    std::fprintf(stderr, "hash_bytes disagrees with b3sum\n");
    return 1;
  }

  const auto levels = mg::patchkit::available_blake3_backends();
  std::string digest;
  for (Blake3Backend b : levels) {
    mg::patchkit::force_blake3_backend(b);
    double t = best_of(b == Blake3Backend::portable ? 1 : runs,
                       [&] { digest = mg::patchkit::hash_bytes(data); });
    if (digest != expected) return 1;
    std::printf("backend %s %.2f\n", std::string(name_of(b)).c_str(),
                static_cast<double>(size) / t / 1e9);
  }
  mg::patchkit::force_blake3_backend(levels.back());

  // Chunk-sized inputs: the same bytes hashed as one input after another, each on its own, the
  // inputs taken in order through the whole buffer as an install's chunks come; against the whole
  // buffer in one call, best of the same number of runs, alternating.
  for (std::size_t piece : {std::size_t{64} << 10, std::size_t{16} << 10}) {
    double whole = 1e300;
    double pieces = 1e300;
    std::uint8_t sink = 0;
    for (int r = 0; r < runs; ++r) {
      whole = std::min(whole, best_of(1, [&] { digest = mg::patchkit::hash_bytes(data); }));
      pieces = std::min(pieces, best_of(1, [&] {
                          for (std::size_t at = 0; at + piece <= size; at += piece)
                            sink ^= mg::patchkit::blake3(std::span(data).subspan(at, piece))[0];
                        }));
    }
    const double whole_gbps = static_cast<double>(size) / whole / 1e9;
    const double piece_gbps = static_cast<double>(size / piece * piece) / pieces / 1e9;
    g_sink = sink;
    std::printf("small %zu %.2f %.2f %.3f\n", piece, piece_gbps, whole_gbps,
                piece_gbps / whole_gbps);
  }

  const std::vector<std::string> one_thread{"--num-threads", "1"};
  Pair p = side_by_side(runs, 3, one_thread, file, empty,
                        [&] { digest = mg::patchkit::hash_bytes(data); });
  std::printf("single %.4f %.4f %.3f\n", p.ours, p.theirs, p.theirs / p.ours);
  data = {};

  p = side_by_side(runs, 3, one_thread, file, empty, [&] {
    auto m = mg::patchkit::open_mapped(file);
    if (!m.ok() || !m->has_value()) std::exit(1);
    mg::patchkit::Blake3Hasher h;
    h.update((*m)->bytes());
    if (mg::patchkit::to_hex(h.finalize()) != expected) std::exit(1);
  });
  std::printf("mapped %.4f %.4f %.3f\n", p.ours, p.theirs, p.theirs / p.ours);

  std::vector<std::uint8_t> block(64 * 1024);
  p = side_by_side(runs, 3, {"--no-mmap"}, file, empty, [&] {
    std::FILE* f = std::fopen(file.c_str(), "rb");
    if (f == nullptr) std::exit(1);
    std::setvbuf(f, nullptr, _IONBF, 0);
    mg::patchkit::Blake3Hasher h;
    while (std::size_t n = std::fread(block.data(), 1, block.size(), f))
      h.update(std::span<const std::uint8_t>(block.data(), n));
    std::fclose(f);
    if (mg::patchkit::to_hex(h.finalize()) != expected) std::exit(1);
  });
  std::printf("read %.4f %.4f %.3f\n", p.ours, p.theirs, p.theirs / p.ours);

  p = side_by_side(runs, 10, {}, file, empty, [&] {
    auto r = mg::patchkit::hash_file(file);
    if (!r.ok() || *r != expected) std::exit(1);
  });
  std::printf("file %.4f %.4f %.3f %u\n", p.ours, p.theirs, p.theirs / p.ours,
              std::thread::hardware_concurrency());

  std::remove(empty.c_str());
  return 0;
}
