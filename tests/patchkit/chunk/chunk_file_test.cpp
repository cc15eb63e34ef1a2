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
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace mg::patchkit {

// Failures show spans as offset+length and hash.
void PrintTo(const ChunkSpan& s, std::ostream* os) {
  *os << "{" << s.offset << "+" << s.length << " " << s.hash << "}";
}

namespace {

using test::random_byte_vector;

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ChunkFile : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    EXPECT_TRUE(out.good());
    return path;
  }

  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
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
  // Several MiB, so that the workers let go of mapped pages that the join may read again.
  const auto data = random_byte_vector(9'000'001, 42);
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

// The spans of cutting one chunk after another from the start, with their hashes.
std::vector<ChunkSpan> cut_in_order(std::span<const std::uint8_t> data, const FastCdc& cutter) {
  std::vector<ChunkSpan> spans;
  for (std::size_t offset = 0; offset < data.size();) {
    const std::size_t length = cutter.cut(data.subspan(offset));
    spans.push_back({hash_bytes(data.subspan(offset, length)), offset, length});
    offset += length;
  }
  return spans;
}

// Segments cut side by side must join into exactly the cut made in one pass: for data with
// plenty of cut candidates, with none at all (every chunk is max long, so a segment's guess never
// meets the true cut points), and with a short repeating pattern; for sizes below one segment,
// at a segment boundary and with every kind of tail; for parameters where min exceeds max, min
// is odd or avg exceeds max.
TEST(CollectChunkSpans, SegmentsCutSideBySideJoinIntoTheSequentialCut) {
  const std::vector<std::uint8_t> random = random_byte_vector(300'000, 7);
  std::vector<std::uint8_t> zeros(300'000, 0);
  std::vector<std::uint8_t> pattern(300'000);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>((i * i) % 251 < 40 ? i % 7 : 0);
  struct Kind {
    const char* name;
    const std::vector<std::uint8_t>* data;
  };
  const Kind kinds[] = {{"random", &random}, {"zeros", &zeros}, {"pattern", &pattern}};
  const Chunking sets[] = {{64, 256, 1024},   {256, 1024, 4096}, {1000, 1024, 1500},
                           {2048, 512, 1024}, {65, 300, 1100},   {64, 8192, 1024}};
  const std::size_t sizes[] = {1,    63,   64,   65,     1023,    4096,
                               8191, 8192, 8193, 40'000, 123'457, 300'000};
  for (const Kind& kind : kinds) {
    for (const Chunking& c : sets) {
      const FastCdc cutter = MUST(FastCdc::create(c));
      for (std::size_t size : sizes) {
        const std::span<const std::uint8_t> data = std::span(*kind.data).first(size);
        const std::vector<ChunkSpan> expected = cut_in_order(data, cutter);
        for (std::size_t segment : {std::size_t{4096}, std::size_t{8192}, std::size_t{20'011}}) {
          SCOPED_TRACE(::testing::Message() << kind.name << " " << c.min << "/" << c.avg << "/"
                                            << c.max << " size " << size << " segment " << segment);
          ASSERT_EQ(collect_chunk_spans(data, cutter, segment), expected);
        }
        ASSERT_EQ(collect_chunk_spans(data, cutter), expected);
      }
    }
  }
}

// The published spans of the fixture, cut in segments much shorter than the file.
TEST(CollectChunkSpans, SegmentsOfTheFixtureJoinIntoItsPublishedSpans) {
  const auto json = boost::json::parse(read_text(MG_TEST_DATA_DIR "/fastcdc2020_vectors.json"));
  const std::string text = read_text(MG_TEST_DATA_DIR "/SekienAkashita.jpg");
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()),
                                           text.size());
  for (const auto& set : json.at("parameter_sets").as_array()) {
    const FastCdc cutter = MUST(FastCdc::create({set.at("min").to_number<std::uint32_t>(),
                                                 set.at("avg").to_number<std::uint32_t>(),
                                                 set.at("max").to_number<std::uint32_t>()}));
    std::vector<ChunkSpan> expected;
    for (const auto& chunk : set.at("chunks").as_array()) {
      expected.push_back({std::string(chunk.at("hash").as_string()),
                          chunk.at("offset").to_number<std::uint64_t>(),
                          chunk.at("length").to_number<std::uint64_t>()});
    }
    for (std::size_t segment : {std::size_t{1000}, std::size_t{17'000}, std::size_t{65'536}})
      EXPECT_EQ(collect_chunk_spans(data, cutter, segment), expected) << segment;
  }
}

TEST_F(ChunkFile, AFileNoLongerThanMinIsOneSpan) {
  const auto data = random_byte_vector(4096, 1);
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
