// Semantic versions ("1.4.0-beta.2+build.7") and their precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/error.hpp"

namespace mg::launcher {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Pre-release identifiers; empty for a release.
  std::vector<std::string> pre;
  // Build metadata plays no part in precedence; kept only so that the text survives.
  std::string build;

  static Result<SemVer> parse(std::string_view text);
};

// Precedence: build metadata ignored, a pre-release ranks below its release, numeric identifiers
// compare as numbers and below alphanumeric ones, a longer set of identifiers wins a tie.
std::strong_ordering compare(const SemVer& a, const SemVer& b);

}  // namespace mg::launcher
