/*
 * Unit checks of pure helpers, each walking a small table of cases with no launcher running:
 * window sizing from a monitor, mapping an error chain to a page code, the session's expiry
 * margin, Unicode trimming and cutting text by scalar values.
 */
#include <gtest/gtest.h>

#include "core/commands/commands.hpp"
#include "core/core.hpp"
#include "core/error_code.hpp"
#include "core/session.hpp"

namespace mg::launcher {
namespace {

TEST(WindowSize, FitsTheMonitorKeepingTheDesignRatio) {
  struct Case {
    Monitor m;
    double w, h;
  };
  // Every expected size keeps the 1376:768 ratio and none exceeds it. Scale divides the monitor
  // first, so 1920x1080 at 1.5 acts as 1280x720, and its 648 height is 720 × 0.9.
  const Case cases[] = {
      {{1920, 1080, 1.0}, 1376, 768}, {{1920, 1080, 1.5}, 1161, 648},
      {{1366, 768, 1.0}, 1238, 691},  {{1280, 1024, 1.0}, 1203, 672},
      {{2560, 1440, 1.0}, 1376, 768}, {{3840, 2160, 2.0}, 1376, 768},
      {{2560, 1440, 2.0}, 1161, 648},
  };
  for (const auto& c : cases) {
    auto s = fit_window_size(c.m);
    EXPECT_EQ(s.width, c.w) << c.m.width << "x" << c.m.height << "@" << c.m.scale;
    EXPECT_EQ(s.height, c.h) << c.m.width << "x" << c.m.height << "@" << c.m.scale;
  }
}

TEST(ErrorCode, MapsTheChainInOrder) {
  struct Case {
    Error e;
    std::string want;
  };
  // A chain with no known text keeps its full text, context first ("a: b"). Matching is
  // case-sensitive, so "Http 401" stays as it is. When the cause is a 401 and the context names an
  // open game, login wins.
  const Case cases[] = {
      {Error("Permission denied").context("cannot replace bin/game (is the game still open?)"),
       "running"},
      {Error("manifests/ab.json: HTTP 401 Unauthorized"), "login"},
      {Error("the manifest does not match its release"), "the manifest does not match its release"},
      {Error("HTTP 401 Unauthorized").context("cannot replace x (is the game still open?)"),
       "login"},
      {Error("connection refused").context("cannot reach the patch server (latest.json)"),
       "offline"},
      {Error("error sending request for url (http://x/)"), "offline"},
      {Error("Http 401"), "Http 401"},
      {Error("b").context("a"), "a: b"},
      {Error("another install is running in /games/mg"), "busy"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_code(c.e), c.want) << c.e.full();
}

TEST(Session, ValidOnlyWithATokenAndMoreThanAMinuteLeft) {
  Settings s;
  s.token = "t";
  s.expires = 1060;
  EXPECT_FALSE(session_token(s, 1000));  // exactly now + 60
  s.expires = 1061;
  // With now at 1000, 1060 is refused and 1061 accepted, so a token needs strictly more than 60
  // seconds left.
  EXPECT_EQ(session_token(s, 1000), "t");
  s.token.clear();
  EXPECT_FALSE(session_token(s, 1000));
  s.token = "t";
  s.expires = 61;
  EXPECT_TRUE(session_token(s, 0));  // a clock before 1970 counts as 0
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  // Blanks are removed at both ends, including Unicode no-break, ideographic and line separator
  // spaces; inner spaces stay.
  EXPECT_EQ(trim_white_space(" \t\n\r\v\f ana \u00a0\u3000\u2028"), "ana");
  EXPECT_EQ(trim_white_space("\u200b ana"), "\u200b ana");  // zero width space is no blank
  EXPECT_EQ(trim_white_space("\u2000\u200a"), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("\u0085Zé\u1680"), "Zé");
}

TEST(Text, FirstCharsCountsScalarValues) {
  // The four kept scalar values take 1, 2, 3 and 4 bytes, so the cut falls after 10 bytes, not 4.
  EXPECT_EQ(first_chars("aé€😀b", 4), "aé€😀");
  EXPECT_EQ(first_chars("abc", 5), "abc");
  EXPECT_EQ(first_chars("", 5), "");
  // A count of zero gives empty text even for non-empty input.
  EXPECT_EQ(first_chars("éé", 0), "");
}

}  // namespace
}  // namespace mg::launcher
