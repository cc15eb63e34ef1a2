#include "mg/base/utf8.hpp"

namespace mg {

namespace {

// How many bytes of the sequence at the start of `s` are right so far (1 to 4), and whether they
// make a whole one. A lead byte that cannot start a sequence counts as one wrong byte.
struct Prefix {
  std::size_t length;
  bool whole;
};

Prefix well_formed_prefix(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c == 0xE0) {
    need = 3, lo = 0xA0;  // below is overlong
  } else if (c == 0xED) {
    need = 3, hi = 0x9F;  // above is a surrogate
  } else if (c >= 0xE1 && c <= 0xEF) {
    need = 3;
  } else if (c == 0xF0) {
    need = 4, lo = 0x90;  // below is overlong
  } else if (c == 0xF4) {
    need = 4, hi = 0x8F;  // above is beyond U+10FFFF
  } else if (c >= 0xF1 && c <= 0xF3) {
    need = 4;
  } else {
    return {1, false};
  }
  if (s.size() < 2 || b(1) < lo || b(1) > hi) return {1, false};
  std::size_t k = 2;
  while (k < need && k < s.size() && is_utf8_continuation(s[k]))
    ++k;
  return {k, k == need};
}

}  // namespace

std::size_t utf8_sequence(std::string_view s) {
  Prefix p = well_formed_prefix(s);
  return p.whole ? p.length : 0;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Prefix p = well_formed_prefix(s.substr(i));
    if (p.whole) {
      out.append(s.substr(i, p.length));
    } else {
      out += kReplacement;
    }
    i += p.length;
  }
  return out;
}

std::pair<char32_t, std::size_t> utf8_decode(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len && k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
  return {cp, len};
}

}  // namespace mg
