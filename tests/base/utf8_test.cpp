/*
 * Tests utf8_lossy and is_valid_utf8 against each other. Each case gives an input and its expected
 * lossy output, with r(n) spelling n replacement characters. The names mark how many replacements
 * each kind of bad input yields: a cut-off sequence counts as one, while overlong, surrogate and
 * out-of-range forms give one per byte.
 */
#include "mg/base/utf8.hpp"

#include <gtest/gtest.h>

namespace mg {
namespace {

constexpr std::string_view kR = "\xEF\xBF\xBD";  // U+FFFD

std::string r(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += kR;
  return out;
}

TEST(Utf8, LossyDecodeReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"empty", "", ""},
      {"truncated 2 at end", "a\xC3", "a" + r(1)},
      {"truncated 3 is one", "\xE2\x82z", r(1) + "z"},
      {"truncated 4 is one", "\xF0\x9F\x98z", r(1) + "z"},
      {"truncated 4 at end", "\xF0\x9F", r(1)},
      {"overlong 2", "\xC0\xAF", r(2)},
      {"overlong 3", "\xE0\x80\xAF", r(3)},
      {"overlong 4", "\xF0\x8F\xBF\xBF", r(4)},
      {"surrogate", "\xED\xA0\x80x", r(3) + "x"},
      {"stray continuation bytes", "\x80\xBFx", r(2) + "x"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r(4)},
      {"F5 and FF", "\xF5\xFF", r(2)},
      {"lead then lead", "\xE2\xC3\xA9", r(1) + "\xC3\xA9"},
      {"Unicode's own example",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b",
       "a" + r(3) + "b"},
  };
  // An input is valid exactly when lossy decoding leaves it unchanged, so the second check needs
  // no column of its own.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.name;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.name;
  }
}

}  // namespace
}  // namespace mg
