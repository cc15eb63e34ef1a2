/*
 * Tests Error chains and TRY. context wraps an error in an outer message, full() joins the chain
 * outermost first with ": ", and message() gives only the outermost part. TRY returns an error
 * from the enclosing function and otherwise yields the value.
 */
#include "mg/base/error.hpp"

#include <gtest/gtest.h>

namespace mg {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error::format("not a digit: {}", c);
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s)
    total += TRY(parse_digit(c).context("cannot add"));
  return total;
}

Status must_be_even(int n) {
  if (n % 2) return Error("odd");
  return {};
}

Status check_sum(std::string_view s) {
  // The inner TRY unwraps the sum, and the outer one passes on must_be_even's Status. "13" sums to
  // 4 and passes, while "12" sums to 3 and fails with "odd".
  TRY(must_be_even(TRY(sum_digits(s))));
  return {};
}

TEST(Error, ChainFormatsOutermostFirst) {
  Error e = Error("disk full").context("cannot write a.txt").context("save failed");
  EXPECT_EQ(e.full(), "save failed: cannot write a.txt: disk full");
  EXPECT_EQ(e.message(), "save failed");
  EXPECT_EQ(fmt::format("{}", e), e.full());
}

TEST(Error, TryPropagatesAndUnwraps) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("1x3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().full(), "cannot add: not a digit: x");
  EXPECT_TRUE(check_sum("13").ok());
  EXPECT_EQ(check_sum("12").error().full(), "odd");
  EXPECT_EQ(check_sum("a").error().full(), "cannot add: not a digit: a");
}

TEST(Error, WithContextBuildsOnlyOnFailure) {
  int built = 0;
  // built counts calls of the context function, showing it is called only when the result is an
  // error.
  auto ok = parse_digit('4').with_context([&] { return ++built, "x"; });
  EXPECT_EQ(ok.value(), 4);
  EXPECT_EQ(built, 0);
  auto bad = parse_digit('z').with_context([&] { return ++built, std::string("outer"); });
  EXPECT_EQ(built, 1);
  EXPECT_EQ(bad.error().full(), "outer: not a digit: z");
}

}  // namespace
}  // namespace mg
