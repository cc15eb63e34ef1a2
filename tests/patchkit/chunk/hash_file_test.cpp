/*
 * Checks `hash_file`, `hash_open_file` and `open_mapped` against `hash_bytes` and the `b3sum`
 * command-line tool. Each test writes its files into its own temporary folder and then compares
 * digests or error texts. The file sizes reach both the block-read path and the windowed parallel
 * path. A named pipe reaches the unmappable case, and a missing path or a directory reaches the
 * failure texts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <system_error>
#include <thread>

#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/mapped_file.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace mg::patchkit {
namespace {

using test::random_byte_vector;

namespace fs = std::filesystem;

// Each test gets a fresh `TempDir`, so files written by one test never meet another.
class HashFile : public testing::Test {
 protected:
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // file is complete before its path is hashed.
  fs::path write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  test::TempDir temp_;
  // Must stay declared after `temp_`: members initialize in declaration order, and `dir_` reads
  // `temp_`.
  const fs::path dir_ = temp_.path();
};

// The digests b3sum (the reference tool) gives for the files, in order; one run for all.
std::vector<std::string> b3sum(const std::vector<fs::path>& paths) {
  // `--no-names` leaves only the digest on each output line; each path is single-quoted so that
  // spaces survive the shell.
  std::string cmd = "b3sum --no-names";
  for (const auto& p : paths)
    cmd += " '" + p.string() + "'";
  std::vector<std::string> out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr)
    out.emplace_back(line, 64);
  // A non-zero exit status, as when the tool cannot be found, empties the result, so the final
  // comparison fails instead of matching partial output.
  if (::pclose(f) != 0) out.clear();
  return out;
}

TEST_F(HashFile, AgreesWithB3sumAndHashBytes) {
  // Below 16 KiB the file is read in blocks; from there on it is read and hashed in parallel,
  // a window at a time.
  std::vector<std::size_t> sizes = {
      0, 1, 1023, 1024, 1025, 16383, 16384, 65536, 65537, 3 * 1024 * 1024 + 12345, 8 * 1024 * 1024};
  // Around the edges of the windows.
  sizes.insert(sizes.end(),
               {kHashFileWindow - 1, kHashFileWindow, kHashFileWindow + 1,
                2 * kHashFileWindow + 1024 + 3, 4 * kHashFileWindow + 1, 40 * kHashFileWindow + 5});
  std::vector<fs::path> paths;
  std::vector<std::string> ours;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    // Seeding with the size gives each file different but reproducible content.
    std::vector<std::uint8_t> bytes = random_byte_vector(size, static_cast<std::uint32_t>(size));
    paths.push_back(write("f" + std::to_string(size), bytes));
    auto got = hash_file(paths.back());
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(*got, hash_bytes(bytes));
    ours.push_back(*got);
    // The same file read and hashed on this thread alone.
    int fd = ::open(paths.back().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto alone = hash_open_file(fd, HashThreads::caller);
    ::close(fd);
    ASSERT_TRUE(alone.ok()) << alone.error().full();
    EXPECT_EQ(*alone, *got);
  }
  // The paths were collected in the same order as `ours`, so the one `b3sum` run lines up entry by
  // entry.
  EXPECT_EQ(ours, b3sum(paths));
}

TEST_F(HashFile, LargeUnmappableFileIsRead) {
  // A pipe cannot be mapped, so its 200 KiB arrive through the block reads.
  fs::path p = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  std::vector<std::uint8_t> bytes = random_byte_vector(200 * 1024 + 3, 7);
  // Opening a FIFO for writing blocks until a reader opens it, and `hash_file` is that reader, so
  // the writer needs its own thread.
  std::thread writer([&] {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  });
  auto got = hash_file(p);
  // Joined before any assertion, so an early return never destroys a joinable `std::thread`.
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(*got, hash_bytes(bytes));
}

TEST_F(HashFile, FailuresAreTheSystemsOwnText) {
  struct Case {
    fs::path path;
    int err;
  };
  // Opening a directory and reading it as a file gives `EISDIR`.
  const Case cases[] = {{dir_ / "missing", ENOENT}, {dir_, EISDIR}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = hash_file(c.path);
    ASSERT_FALSE(got.ok());
    // The whole error is the system's message, with no path or prefix added.
    EXPECT_EQ(got.error().full(), std::error_code(c.err, std::system_category()).message());
  }
}

TEST_F(HashFile, OpenMapped) {
  auto missing = open_mapped(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().full(),
            "cannot open " + (dir_ / "missing").string() + ": No such file or directory");

  auto empty = open_mapped(write("empty", {}));
  ASSERT_TRUE(empty.ok()) << empty.error().full();
  // An empty file opens successfully but yields no mapping.
  EXPECT_FALSE(empty->has_value());

  std::vector<std::uint8_t> bytes = random_byte_vector(5000, 3);
  auto mapped = open_mapped(write("some", bytes));
  ASSERT_TRUE(mapped.ok()) << mapped.error().full();
  ASSERT_TRUE(mapped->has_value());
  // Moves the mapping out of the result; `m.bytes()` then views the 5000 mapped bytes.
  MappedFile m = std::move(**mapped);
  EXPECT_TRUE(std::equal(m.bytes().begin(), m.bytes().end(), bytes.begin(), bytes.end()));

  // A directory opens but cannot be mapped: the system's error alone.
  auto dir = open_mapped(dir_);
  ASSERT_FALSE(dir.ok());
  // Only one link in the chain, so the "cannot open" context that a missing file gets is absent
  // here.
  EXPECT_EQ(dir.error().chain().size(), 1u);
  EXPECT_EQ(dir.error().full().find("cannot open"), std::string::npos);
}

}  // namespace
}  // namespace mg::patchkit
