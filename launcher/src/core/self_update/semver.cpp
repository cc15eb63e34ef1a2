/*
 * Parses semantic version text into three numbers, pre-release identifiers and build metadata, and
 * orders two parsed versions by precedence. Parsing peels the text from the right: the build after
 * the first '+', then the pre-release after the first '-' of what remains, then exactly three
 * dot-separated numbers.
 */
#include "core/self_update/semver.hpp"

#include <algorithm>

namespace mg::launcher {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

Result<std::uint64_t> number(std::string_view s, std::string_view text) {
  // The 19-digit cap keeps the value below 2^64, so the loop cannot overflow; "0" passes, "01"
  // does not.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19)
    return Error::format("`{}` is not a semantic version", text);
  std::uint64_t v = 0;
  for (char c : s)
    v = v * 10 + std::uint64_t(c - '0');
  return v;
}

// Always gives at least one part: "" gives {""} and "1..2" gives {"1","","2"}. The empty parts
// then fail the digit or identifier checks, so empty identifiers are refused.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  auto bad = [&] { return Error::format("`{}` is not a semantic version", text); };
  SemVer v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (std::string_view id : split(build, '.'))
      if (!identifier_chars(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (std::string_view id : split(rest.substr(dash + 1), '.')) {
      if (!identifier_chars(id)) return bad();
      // Numeric identifiers carry no leading zeros.
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split(rest, '.');
  if (core.size() != 3) return bad();
  v.major = TRY(number(core[0], text));
  v.minor = TRY(number(core[1], text));
  v.patch = TRY(number(core[2], text));
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With both lists empty the versions are equal. Otherwise the side without identifiers wins: for
  // 1.0.0 against 1.0.0-rc.1, 1 <=> 0 gives greater.
  if (a.pre.empty() || b.pre.empty()) return b.pre.size() <=> a.pre.size();
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    bool xn = all_digits(x);
    bool yn = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (xn && yn) {
      // Length first works only because leading zeros were refused: "9" is below "10" since 1 < 2.
      c = x.size() != y.size() ? x.size() <=> y.size() : x <=> y;
    } else if (xn != yn) {
      c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      // The comparison is bytewise ASCII, so "Beta" ranks below "alpha".
      c = x <=> y;
    }
    if (c != 0) return c;
  }
  // When every shared identifier is equal the longer list wins: "alpha" is below "alpha.1".
  return a.pre.size() <=> b.pre.size();
}

}  // namespace mg::launcher
