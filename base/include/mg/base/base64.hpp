// Base64 in the standard alphabet (A-Z, a-z, 0-9, "+", "/") with "=" padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mg/base/error.hpp"

namespace mg {

std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);

// Strict decoding, so that one value has exactly one text: the length must be a multiple of 4
// (padding required), "=" may only end the text (at most two), no other character (no white
// space) is allowed, and the bits of the last character that carry no data must be zero.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace mg
