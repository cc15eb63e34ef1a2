#include "mg/patchkit/fastcdc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/random_bytes.hpp"

namespace mg::patchkit {
namespace {

using test::random_byte_vector;

std::string read_text(const std::string& name) {
  std::ifstream in(std::string(MG_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> read_bytes(const std::string& name) {
  const std::string s = read_text(name);
  return {s.begin(), s.end()};
}

FastCdc make(const Chunking& c) {
  auto r = FastCdc::create(c);
  EXPECT_TRUE(r.ok()) << r.error().full();
  return std::move(r).value();
}

std::vector<std::size_t> cut_all(const FastCdc& cdc, std::span<const std::uint8_t> data) {
  std::vector<std::size_t> lengths;
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t len = cdc.cut(data.subspan(off));
    if (len == 0 || len > data.size() - off) {
      ADD_FAILURE() << "cut of " << len << " with " << data.size() - off << " bytes left";
      break;
    }
    lengths.push_back(len);
    off += len;
  }
  return lengths;
}

// A second statement of the cut rules in their one-byte-per-step form, with the gear table and the
// masks read from the reference texts rather than taken from the library, and the average's bit
// count from floating point. Agreement on many cuts catches a wrong table entry, a wrong mask, a
// floored logarithm, a search that starts at an odd `min`, a rolling value carried over between
// chunks, or an examined last byte of an odd window.
class ReferenceCutter {
 public:
  ReferenceCutter() {
    std::istringstream gear(read_text("fastcdc2020_gear.txt"));
    std::string line;
    std::size_t i = 0;
    while (std::getline(gear, line) && i < gear_.size())
      gear_[i++] = std::stoull(line, nullptr, 16);
    EXPECT_EQ(i, 256u);

    // The mask table: rows of "| bits | 0x... |", two columns per row.
    const std::string md = read_text("fastcdc2020.md");
    const std::regex cell(R"(\|\s*(\d+)\s*\|\s*(0x[0-9a-f]{16})\s*\|)");
    for (auto it = std::sregex_iterator(md.begin(), md.end(), cell); it != std::sregex_iterator();
         ++it)
      masks_[std::stoi((*it)[1])] = std::stoull((*it)[2], nullptr, 16);
    EXPECT_EQ(masks_.size(), 21u);
  }

  std::vector<std::size_t> cut_all(std::span<const std::uint8_t> data, const Chunking& c) const {
    const int bits = static_cast<int>(std::round(std::log2(static_cast<double>(c.avg))));
    const std::uint64_t strict = masks_.at(bits + 1), loose = masks_.at(bits - 1);
    std::vector<std::size_t> lengths;
    for (std::size_t off = 0; off < data.size();) {
      const std::size_t n = data.size() - off;
      std::size_t len = n;
      if (n > c.min) {
        const std::size_t window = std::min<std::size_t>(n, c.max);
        const std::size_t strict_end = 2 * (std::min<std::size_t>(c.avg, window) / 2);
        len = window;
        std::uint64_t h = 0;
        for (std::size_t pos = 2 * (c.min / 2); pos < 2 * (window / 2); ++pos) {
          h = (h << 1) + gear_[data[off + pos]];
          if ((h & (pos < strict_end ? strict : loose)) == 0) {
            len = pos;
            break;
          }
        }
      }
      lengths.push_back(len);
      off += len;
    }
    return lengths;
  }

 private:
  std::array<std::uint64_t, 256> gear_{};
  std::map<int, std::uint64_t> masks_;
};

TEST(FastCdc, CutsTheSekienFixtureAtThePublishedPoints) {
  const auto json = boost::json::parse(read_text("fastcdc2020_vectors.json"));
  const auto& set = json.at("parameter_sets").at(0);
  const Chunking c{static_cast<std::uint32_t>(set.at("min").as_int64()),
                   static_cast<std::uint32_t>(set.at("avg").as_int64()),
                   static_cast<std::uint32_t>(set.at("max").as_int64())};
  const auto data = read_bytes(std::string(set.at("input").at("name").as_string()));
  ASSERT_EQ(data.size(), 109466u);

  std::vector<std::size_t> expected;
  for (const auto& chunk : set.at("chunks").as_array())
    expected.push_back(static_cast<std::size_t>(chunk.at("length").as_int64()));
  EXPECT_EQ(cut_all(make(c), data), expected);
}

// Each set aims at one rule: the project's setting; the smallest bounds; an odd min above avg (cuts
// at min - 1); a min close to an odd max (the window's last byte); averages that are not powers of
// two (rounded, not floored, logarithm); avg above max (strict search bounded by the window); min
// above max.
const Chunking kParameterSets[] = {
    {4096, 16384, 65535}, {64, 256, 1024},    {301, 256, 1025},       {1000, 256, 1025},
    {4096, 12288, 32768}, {1100, 1500, 8192}, {2048, 1100, 4096},     {8192, 65536, 16384},
    {5000, 1024, 2048},   {65, 363, 1024},    {16384, 65536, 262144},
};

class FastCdcSets : public ::testing::TestWithParam<Chunking> {};

TEST_P(FastCdcSets, AgreesWithTheReferenceOnRandomAndUniformData) {
  static const ReferenceCutter reference;
  const Chunking c = GetParam();
  const FastCdc cdc = make(c);

  const auto random = random_byte_vector(1 << 20, 0x5eed0000 + c.min + c.avg + c.max);
  EXPECT_EQ(cut_all(cdc, random), reference.cut_all(random, c));

  // Short inputs put the remainder below avg, below max and below min.
  std::mt19937 rng(c.avg);
  for (int k = 0; k < 40; ++k) {
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 3 * c.max)(rng);
    const std::span<const std::uint8_t> prefix(random.data(), n);
    EXPECT_EQ(cut_all(cdc, prefix), reference.cut_all(prefix, c)) << "prefix of " << n;
  }

  // Uniform bytes give a constant rolling value: either no cut at all or the same cut every time.
  for (std::uint8_t b : {0x00, 0x5a, 0xff}) {
    const std::vector<std::uint8_t> uniform(300'000, b);
    EXPECT_EQ(cut_all(cdc, uniform), reference.cut_all(uniform, c)) << "byte " << int{b};
  }
}

TEST_P(FastCdcSets, ChunksStayWithinTheirBoundsAndCoverTheData) {
  const Chunking c = GetParam();
  const FastCdc cdc = make(c);
  const auto data = random_byte_vector((1 << 20) + 12345, c.max);
  const auto lengths = cut_all(cdc, data);
  ASSERT_FALSE(lengths.empty());

  std::size_t total = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    total += lengths[i];
    const bool last = i + 1 == lengths.size();
    if (c.min <= c.max) {
      EXPECT_LE(lengths[i], c.max) << "chunk " << i;
      if (!last) {
        EXPECT_GE(lengths[i], c.min / 2 * 2) << "chunk " << i;
      }
    } else {
      // A remainder of at most min bytes stays whole, so only the last chunk may exceed max.
      if (last) {
        EXPECT_LE(lengths[i], c.min);
      } else {
        EXPECT_EQ(lengths[i], c.max) << "chunk " << i;
      }
    }
  }
  EXPECT_EQ(total, data.size());

  // Same bytes, same cuts: nothing carries over from one call to the next.
  EXPECT_EQ(cut_all(cdc, data), lengths);
}

// Two stretches cut side by side give the cuts of each cut on its own, whatever their lengths:
// one lane ending long before the other, an empty one, one that starts near the end of the data.
TEST_P(FastCdcSets, TwoStretchesCutSideBySideAsEachAlone) {
  const Chunking c = GetParam();
  const FastCdc cdc = make(c);
  const auto random = random_byte_vector(600'001, 0x7700 + c.avg);
  std::vector<std::uint8_t> mixed = random;
  std::fill(mixed.begin() + 200'000, mixed.begin() + 400'000, 0);  // no cut in a run of zeros
  using Stretch = FastCdc::Stretch;
  const std::array<Stretch, 2> pairs[] = {
      {Stretch{0, 300'000}, Stretch{300'000, 600'001}},
      {Stretch{0, 5}, Stretch{1234, 600'001}},
      {Stretch{77, 500'000}, Stretch{100, 90'000}},
      {Stretch{10, 10}, Stretch{0, 600'001}},
      {Stretch{599'990, 600'001}, Stretch{3, 400'001}},
      {Stretch{150'000, 450'000}, Stretch{150'001, 450'000}},
  };
  const std::span<const std::uint8_t> inputs[] = {random, mixed};
  for (std::span<const std::uint8_t> data : inputs) {
    for (const auto& pair : pairs) {
      std::array<std::vector<std::pair<std::size_t, std::size_t>>, 2> alone, together;
      for (int k = 0; k < 2; ++k) {
        for (std::size_t at = pair[k].from; at < pair[k].until;) {
          const std::size_t length = cdc.cut(data.subspan(at));
          alone[k].emplace_back(at, length);
          at += length;
        }
      }
      cdc.cut_two(data, pair, [&](int k, std::size_t offset, std::size_t length) {
        together[k].emplace_back(offset, length);
      });
      EXPECT_EQ(together, alone) << pair[0].from << ".." << pair[0].until << " and " << pair[1].from
                                 << ".." << pair[1].until;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Parameters, FastCdcSets, ::testing::ValuesIn(kParameterSets),
                         [](const auto& info) {
                           const Chunking& c = info.param;
                           return std::to_string(c.min) + "_" + std::to_string(c.avg) + "_" +
                                  std::to_string(c.max);
                         });

TEST(FastCdc, ShortRemaindersAreOneChunk) {
  const FastCdc cdc = make({4096, 16384, 65535});
  const auto data = random_byte_vector(4097, 7);
  EXPECT_EQ(cdc.cut({}), 0u);
  EXPECT_EQ(cdc.cut(std::span(data).first(1)), 1u);
  EXPECT_EQ(cdc.cut(std::span(data).first(4096)), 4096u);
}

TEST(FastCdc, RefusesOutOfBoundsParametersInOrder) {
  struct Case {
    Chunking chunking;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {{0, 0, 0}, "assertion failed: min_size >= MINIMUM_MIN"},
      {{0, 16384, 512}, "assertion failed: min_size >= MINIMUM_MIN"},
      {{63, 16384, 65536}, "assertion failed: min_size >= MINIMUM_MIN"},
      {{1048577, 0, 0}, "assertion failed: min_size <= MINIMUM_MAX"},
      {{64, 255, 0}, "assertion failed: avg_size >= AVERAGE_MIN"},
      {{64, 4194305, 0}, "assertion failed: avg_size <= AVERAGE_MAX"},
      {{4096, 16384, 512}, "assertion failed: max_size >= MAXIMUM_MIN"},
      {{4096, 16384, 1023}, "assertion failed: max_size >= MAXIMUM_MIN"},
      {{4096, 16384, 16777217}, "assertion failed: max_size <= MAXIMUM_MAX"},
      {{64, 256, 1024}, nullptr},
      {{1048576, 4194304, 16777216}, nullptr},
      {{1048576, 256, 1024}, nullptr},  // the order among the three is not tested
  };
  for (const auto& [c, message] : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.avg << " " << c.max);
    const auto checked = check_chunking(c);
    const auto created = FastCdc::create(c);
    if (message == nullptr) {
      EXPECT_TRUE(checked.ok());
      EXPECT_TRUE(created.ok());
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().full(), message);
      ASSERT_FALSE(created.ok());
      EXPECT_EQ(created.error().full(), message);
    }
  }
}

}  // namespace
}  // namespace mg::patchkit
