#include "mg/patchkit/blake3.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "chunk/blake3_backend.hpp"

namespace mg::patchkit {
namespace {

struct Vector {
  std::size_t len;
  std::string hex;  // the default 32-byte digest
};

std::vector<Vector> load_vectors() {
  std::ifstream in(MG_TEST_DATA_DIR "/blake3_test_vectors.json", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  boost::json::value doc = boost::json::parse(text.str());
  std::vector<Vector> out;
  for (const auto& c : doc.at("cases").as_array()) {
    out.push_back({static_cast<std::size_t>(c.at("input_len").to_number<std::uint64_t>()),
                   std::string(c.at("hash").as_string()).substr(0, 64)});
  }
  return out;
}

std::vector<std::uint8_t> pattern(std::size_t len) {
  std::vector<std::uint8_t> v(len);
  for (std::size_t i = 0; i < len; ++i)
    v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

// Feeds `data` in pieces of the given sizes, cycling through them.
Digest hash_in_pieces(std::span<const std::uint8_t> data,
                      std::initializer_list<std::size_t> sizes) {
  Blake3Hasher h;
  std::size_t pos = 0;
  for (auto it = sizes.begin(); pos < data.size(); ++it) {
    if (it == sizes.end()) it = sizes.begin();
    std::size_t n = std::min(*it, data.size() - pos);
    h.update(data.subspan(pos, n));
    pos += n;
  }
  return h.finalize();
}

// Runs every test on each code path this CPU has, then puts the default back.
class Blake3 : public testing::TestWithParam<Blake3Backend> {
 protected:
  void SetUp() override { force_blake3_backend(GetParam()); }
  void TearDown() override { force_blake3_backend(available_blake3_backends().back()); }
};

TEST_P(Blake3, OfficialVectors) {
  for (const Vector& v : load_vectors()) {
    SCOPED_TRACE(v.len);
    std::vector<std::uint8_t> input = pattern(v.len);
    std::span<const std::uint8_t> data(input);

    EXPECT_EQ(to_hex(blake3(data)), v.hex);
    EXPECT_EQ(hash_bytes(data), v.hex);
    // Odd piece sizes straddle block and chunk boundaries in every phase.
    EXPECT_EQ(to_hex(hash_in_pieces(data, {1, 63, 65, 1023, 7, 2049})), v.hex);
    EXPECT_EQ(to_hex(hash_in_pieces(data, {1024})), v.hex);

    Blake3Hasher par;
    par.update_parallel(data);
    EXPECT_EQ(to_hex(par.finalize()), v.hex);

    // A partial update() first leaves a begun chunk and an unaligned chunk count.
    for (std::size_t split : {1, 64, 1000, 1024, 3073, 8193}) {
      if (split > v.len) continue;
      SCOPED_TRACE(split);
      Blake3Hasher h;
      h.update(data.first(split));
      h.update_parallel(data.subspan(split));
      EXPECT_EQ(to_hex(h.finalize()), v.hex);
    }
  }
}

// Inputs far above the vectors' sizes take the wide subtree paths and the oneTBB split; the
// portable path (checked by the vectors) is the reference.
TEST_P(Blake3, LargeInputsMatchEveryWay) {
  std::vector<std::uint8_t> input(2 * 1024 * 1024 + 3 * 1024 + 17);
  std::uint64_t x = 0x9E3779B97F4A7C15;
  for (auto& b : input) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  force_blake3_backend(Blake3Backend::portable);
  std::vector<std::string> expected;
  const std::size_t lengths[] = {input.size(), 1024 * 1024 + 1, 300 * 1024 + 5, 129 * 1024};
  for (std::size_t len : lengths)
    expected.push_back(hash_bytes(std::span(input).first(len)));
  force_blake3_backend(GetParam());

  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    std::span<const std::uint8_t> data = std::span(input).first(lengths[i]);
    SCOPED_TRACE(lengths[i]);
    EXPECT_EQ(hash_bytes(data), expected[i]);
    EXPECT_EQ(to_hex(hash_in_pieces(data, {65536 + 1, 4096, 333})), expected[i]);
    for (std::size_t split : {1, 5 * 1024 + 3, 64 * 1024}) {
      SCOPED_TRACE(split);
      Blake3Hasher h;
      h.update(data.first(split));
      h.update_parallel(data.subspan(split));
      EXPECT_EQ(to_hex(h.finalize()), expected[i]);
    }
    // Two parallel pieces, the first ending mid-chunk.
    std::size_t cut = data.size() / 3 + 9;
    Blake3Hasher h;
    h.update_parallel(data.first(cut));
    h.update_parallel(data.subspan(cut));
    EXPECT_EQ(to_hex(h.finalize()), expected[i]);
  }
}

// Chunk-sized inputs are hashed whole in one call, all their chunks side by side and the tree a
// layer at a time; every chunk count and kind of last chunk must give the tree the incremental
// hasher builds, across the sizes where that call takes over from the hasher.
TEST_P(Blake3, EveryChunkCountMatchesTheIncrementalHasher) {
  std::vector<std::uint8_t> input(600 * 1024);
  std::uint64_t x = 0x2545F4914F6CDD1D;
  for (auto& b : input) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  std::vector<std::size_t> counts;
  for (std::size_t c = 1; c <= 40; ++c)
    counts.push_back(c);
  for (std::size_t c : {63, 64, 65, 255, 256, 257, 511, 512, 513})
    counts.push_back(c);
  for (std::size_t chunks : counts) {
    for (std::size_t tail : {0, 1, 64, 1023}) {
      std::size_t len = chunks * 1024 + tail;
      SCOPED_TRACE(len);
      std::span<const std::uint8_t> data = std::span(input).first(len);
      EXPECT_EQ(to_hex(blake3(data)), to_hex(hash_in_pieces(data, {1000, 24, 1})));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, Blake3, testing::ValuesIn(available_blake3_backends()),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST(Blake3Hasher, FinalizeLeavesTheHasherUsable) {
  Blake3Hasher h;
  h.update(std::string_view("abc"));
  EXPECT_EQ(to_hex(h.finalize()), to_hex(h.finalize()));
  EXPECT_EQ(to_hex(h.finalize()), hash_bytes(std::string_view("abc")));
  h.update(std::span<const std::uint8_t>());  // null data, mid-chunk
  h.update(std::string_view("def"));
  EXPECT_EQ(to_hex(h.finalize()), hash_bytes(std::string_view("abcdef")));
}

TEST(Blake3Hasher, KnownTextDigests) {
  // b3sum of the empty input and of "abc".
  EXPECT_EQ(hash_bytes(std::string_view()),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hash_bytes(std::string_view("abc")),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3Backends, PortableAlwaysAndWidestLast) {
  auto levels = available_blake3_backends();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels.front(), Blake3Backend::portable);
  EXPECT_EQ(current_blake3_backend(), levels.back());
}

}  // namespace
}  // namespace mg::patchkit
