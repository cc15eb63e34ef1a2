#include "mg/patchkit/chunk_file.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "mg/patchkit/blake3.hpp"

namespace mg::patchkit {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

class ChunkFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "chunk_file_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
    return path;
  }

  fs::path dir_;
};

// Offsets, lengths and hashes that the patch server's cutter gives for the fixture.
TEST_F(ChunkFile, MatchesThePublishedSpansOfTheSekienFixture) {
  const auto json = boost::json::parse(read_text(MG_TEST_DATA_DIR "/fastcdc2020_vectors.json"));
  const auto& set = json.at("parameter_sets").at(0);
  const Chunking c{set.at("min").to_number<std::uint32_t>(),
                   set.at("avg").to_number<std::uint32_t>(),
                   set.at("max").to_number<std::uint32_t>()};
  std::vector<ChunkSpan> expected;
  for (const auto& chunk : set.at("chunks").as_array()) {
    expected.push_back({std::string(chunk.at("hash").as_string()),
                        chunk.at("offset").to_number<std::uint64_t>(),
                        chunk.at("length").to_number<std::uint64_t>()});
  }
  ASSERT_EQ(expected.size(), 5u);

  const auto spans = chunk_file(MG_TEST_DATA_DIR "/SekienAkashita.jpg", c);
  ASSERT_TRUE(spans.ok()) << spans.error().full();
  EXPECT_EQ(*spans, expected);
}

TEST_F(ChunkFile, SpansCoverTheFileAndEachHashIsItsOwnSpans) {
  const auto data = random_bytes(1'000'001, 42);
  const fs::path path = write("random.bin", data);
  for (const Chunking c : {Chunking{4096, 16384, 65535}, Chunking{64, 256, 1024}}) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.avg << " " << c.max);
    const auto spans = chunk_file(path, c);
    ASSERT_TRUE(spans.ok()) << spans.error().full();
    ASSERT_GT(spans->size(), 40u);  // many spans, so the parallel hashing has work to spread

    std::uint64_t next = 0;
    for (const ChunkSpan& s : *spans) {
      ASSERT_EQ(s.offset, next);
      ASSERT_GT(s.length, 0u);
      EXPECT_EQ(s.hash, hash_bytes(std::span(data).subspan(s.offset, s.length)))
          << "span at " << s.offset;
      next = s.offset + s.length;
    }
    EXPECT_EQ(next, data.size());

    // The same bytes elsewhere, or cut again, or cut from memory: the same spans.
    const fs::path copy = write("copy.bin", data);
    const auto again = chunk_file(copy, c);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *spans);
    EXPECT_EQ(collect_chunk_spans(data, MUST(FastCdc::create(c))), *spans);
  }
}

TEST_F(ChunkFile, AFileNoLongerThanMinIsOneSpan) {
  const auto data = random_bytes(4096, 1);
  for (std::size_t n : {std::size_t{1}, std::size_t{4095}, std::size_t{4096}}) {
    const auto part = std::span(data).first(n);
    const auto spans = chunk_file(write("small.bin", part), {4096, 16384, 65535});
    ASSERT_TRUE(spans.ok()) << spans.error().full();
    EXPECT_EQ(*spans, (std::vector<ChunkSpan>{{hash_bytes(part), 0, n}})) << n << " bytes";
  }
}

TEST_F(ChunkFile, AnEmptyFileHasNoSpansWhateverTheParameters) {
  const fs::path path = write("empty.bin", {});
  const auto spans = chunk_file(path, Chunking{0, 0, 0});
  ASSERT_TRUE(spans.ok()) << spans.error().full();
  EXPECT_TRUE(spans->empty());
}

TEST_F(ChunkFile, RefusesOutOfBoundsParametersForANonEmptyFile) {
  const fs::path path = write("one.bin", std::vector<std::uint8_t>{7});
  const struct {
    Chunking chunking;
    const char* message;
  } cases[] = {
      {{0, 16384, 512}, "assertion failed: min_size >= MINIMUM_MIN"},
      {{2'000'000, 16384, 65536}, "assertion failed: min_size <= MINIMUM_MAX"},
      {{4096, 100, 512}, "assertion failed: avg_size >= AVERAGE_MIN"},
      {{4096, 5'000'000, 512}, "assertion failed: avg_size <= AVERAGE_MAX"},
      {{4096, 16384, 512}, "assertion failed: max_size >= MAXIMUM_MIN"},
      {{4096, 16384, 20'000'000}, "assertion failed: max_size <= MAXIMUM_MAX"},
  };
  for (const auto& [c, message] : cases) {
    const auto spans = chunk_file(path, c);
    ASSERT_FALSE(spans.ok()) << message;
    EXPECT_EQ(spans.error().full(), message);
  }
}

TEST_F(ChunkFile, AMissingFileCannotBeOpened) {
  const fs::path path = dir_ / "no such file";
  const auto spans = chunk_file(path, {4096, 16384, 65535});
  ASSERT_FALSE(spans.ok());
  EXPECT_EQ(spans.error().message(), "cannot open " + path.string());
  ASSERT_EQ(spans.error().chain().size(), 2u);
  EXPECT_EQ(spans.error().chain()[1], std::generic_category().message(ENOENT));
}

}  // namespace
}  // namespace mg::patchkit
