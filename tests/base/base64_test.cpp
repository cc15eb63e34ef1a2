/*
 * Tests base64_encode and base64_decode with four kinds of case. First, known pairs covering every
 * padding length. Second, round trips over all byte values. Third, the exact error message for
 * each refused spelling. Fourth, a 44-character key. Decoding returns a Result, so each case
 * checks ok() before it reads the bytes.
 */
#include "mg/base/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mg {
namespace {

// Copies text into the byte vector type that base64_decode returns, so a decoded result can be
// compared with the plain text.
std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    Result<std::vector<std::uint8_t>> decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.ok()) << encoded << ": " << decoded.error().full();
    EXPECT_EQ(*decoded, bytes(plain)) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<std::uint8_t> all;
  // all holds 255 down to 0, so the 256-byte case contains every byte value once.
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<std::uint8_t>(255 - i));
  // Lengths 31, 32 and 33 leave remainders 1, 2 and 0 after division by 3, covering both padded
  // endings and the unpadded one.
  for (std::size_t len : {31u, 32u, 33u, 64u, 256u}) {
    std::vector<std::uint8_t> data(all.begin(), all.begin() + len);
    std::string text = base64_encode(data);
    // Each started group of three bytes becomes four characters. For 31 bytes, (31 + 2) / 3 * 4
    // gives 44.
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    EXPECT_EQ(MUST(base64_decode(text)), data) << len;
  }
}

// Offsets in the messages count from 0 at the first bad byte. A text whose length is not a
// multiple of 4 is refused by its length before any byte is checked.
TEST(Base64, StrictDecodingRefusesEveryOtherSpelling) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "invalid length 2: not a multiple of 4"},  // padding left out
      {"Zm8", "invalid length 3: not a multiple of 4"},
      {"Zh==", "invalid last symbol at offset 1"},  // unused bits set
      {"Zm9=", "invalid last symbol at offset 2"},
      {"Zm 9", "invalid byte 0x20 at offset 2"},  // white space
      {"Zm9v\nYg==", "invalid length 9: not a multiple of 4"},
      {"Zm9\n", "invalid byte 0x0a at offset 3"},
      {"Zm-v", "invalid symbol `-` at offset 2"},  // URL-safe alphabet
      {"Zg=a", "invalid padding at offset 2"},
      {"Z===", "invalid padding at offset 1"},
      {"====", "invalid padding at offset 0"},
      {"Zg==Zg==", "invalid padding at offset 2"},  // padding inside
  };
  for (const auto& [text, message] : cases) {
    Result<std::vector<std::uint8_t>> decoded = base64_decode(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().full(), message) << text;
  }
}

// 44 characters ending in one padding sign give 11 groups of 3 bytes minus 1, that is 32 bytes.
// Encoding those bytes must reproduce the same text.
TEST(Base64, DecodesAnEd25519KeyOf44Characters) {
  Result<std::vector<std::uint8_t>> key =
      base64_decode("p7iqKk6/g56GKkdTG9waKFhYh6k+DLw2Bc9UuFfYkWc=");
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(base64_encode(*key), "p7iqKk6/g56GKkdTG9waKFhYh6k+DLw2Bc9UuFfYkWc=");
}

}  // namespace
}  // namespace mg
