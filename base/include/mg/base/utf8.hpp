// UTF-8 as the log, the settings, the JSON readers and the page judge it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace mg {

// Length of the well-formed UTF-8 sequence at the start of `s` (1 to 4), or 0 when it is not one:
// overlong forms, surrogates and values above U+10FFFF are not. `s` must not be empty.
std::size_t utf8_sequence(std::string_view s);

// Whether all of `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every maximal invalid subpart replaced by one U+FFFD, as the Unicode standard
// recommends: a truncated sequence is one replacement, a byte that cannot start or continue one
// (a stray continuation byte, C0, C1, F5 to FF) is one each.
std::string utf8_lossy(std::string_view s);

// Whether `byte` continues a sequence (10xxxxxx) rather than starting one.
constexpr bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The scalar value of the well-formed sequence at the start of `s`, and its length in bytes.
std::pair<char32_t, std::size_t> utf8_decode(std::string_view s);

}  // namespace mg
