/*
 * Converts bytes to standard padded base64 text and back. Encoding packs each three bytes into
 * four six-bit indices into kAlphabet. Decoding maps symbols back through kValues, a reverse table
 * built at compile time, and reports malformed input as an Error that names the offset at fault.
 */
#include "mg/base/base64.hpp"

#include <array>

namespace mg {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet, '=' included, maps to -1, which the decoder treats as invalid.
constexpr std::array<std::int8_t, 256> make_values() {
  std::array<std::int8_t, 256> v{};
  for (auto& x : v)
    x = -1;
  for (int i = 0; i < 64; ++i)
    v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return v;
}
constexpr std::array<std::int8_t, 256> kValues = make_values();

Error bad_symbol(char c, std::size_t at) {
  auto u = static_cast<unsigned char>(c);
  // Visible ASCII is quoted as itself; spaces, control bytes and non-ASCII bytes are shown in hex.
  if (u >= 0x21 && u < 0x7F) return Error::format("invalid symbol `{}` at offset {}", c, at);
  return Error::format("invalid byte 0x{:02x} at offset {}", u, at);
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v =
        (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes remain. For "Ma", v is 0x4D6100, giving indices 19, 22 and 4, so the output
  // ends "TWE="; a single byte yields two symbols and "==".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return Error::format("invalid length {}: not a multiple of 4", text.size());
  }
  std::size_t padding = 0;
  // Only the last two symbols can count as padding; an '=' earlier than that fails in the loop
  // below as invalid padding.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::size_t data_len = text.size() - padding;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v < 0) {
      if (text[i] == '=') return Error::format("invalid padding at offset {}", i);
      return bad_symbol(text[i], i);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    if (i % 4 == 3) {
      out.push_back(static_cast<std::uint8_t>(acc >> 16));
      out.push_back(static_cast<std::uint8_t>(acc >> 8));
      out.push_back(static_cast<std::uint8_t>(acc));
      acc = 0;
    }
  }
  // The last group holds 2 (one byte) or 3 (two bytes) symbols; the bits past the data are zero.
  if (padding == 2) {
    if (acc & 0xF) return Error::format("invalid last symbol at offset {}", data_len - 1);
    out.push_back(static_cast<std::uint8_t>(acc >> 4));
  } else if (padding == 1) {
    // Three symbols give 18 bits: the top 16 are two bytes and the low 2 must be zero, so "TWE="
    // decodes back to 0x4D 0x61.
    if (acc & 0x3) return Error::format("invalid last symbol at offset {}", data_len - 1);
    out.push_back(static_cast<std::uint8_t>(acc >> 10));
    out.push_back(static_cast<std::uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace mg
