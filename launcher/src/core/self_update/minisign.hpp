// minisign public keys and signatures, and their verification: the Ed25519 signature of the
// file ("Ed") or of its BLAKE2b-512 digest ("ED"), made by the key with the same key id, and the
// global signature that binds the trusted comment to it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "mg/base/error.hpp"

namespace mg::launcher {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  // "Ed" signs the data itself, "ED" its BLAKE2b-512 digest.
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key in the form the launcher is built with: base64 of the whole public key file (an
// untrusted comment line, then the key line).
Result<MinisignKey> parse_minisign_key(std::string_view encoded_file);
// The key line alone: base64 of "Ed", the key id and the Ed25519 public key.
Result<MinisignKey> parse_minisign_key_line(std::string_view line);

// The text of a signature file: an untrusted comment line, the signature line, the trusted
// comment line and the global signature line.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Succeeds only when `data` carries a valid signature of `key` and the trusted comment is signed.
Status verify_minisign(std::string_view data, const MinisignSignature& signature,
                       const MinisignKey& key);

// The key id as minisign prints it: upper-case hexadecimal, last byte first, no leading zeros.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

}  // namespace mg::launcher
