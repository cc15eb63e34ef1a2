/*
 * Parses minisign public keys and signature files and verifies them with OpenSSL. The parsers
 * decode base64 lines into fixed-size arrays and check only their sizes and algorithm bytes.
 * verify_minisign then checks that the key ids match and verifies the Ed25519 signature over the
 * data or its BLAKE2b-512 digest. Last, it verifies the global signature over the signature bytes
 * followed by the trusted comment. A parsed signature proves nothing until verify_minisign accepts
 * it.
 */
#include "core/self_update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mg/base/base64.hpp"

namespace mg::launcher {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their line feed (and without a carriage return a Windows editor may add).
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line feed adds no empty line: "a\nb\n" yields "a" and "b", and then the text is empty.
  // Blank lines in the middle are kept, so "a\n\nb" yields three lines.
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// `sig` must point to 64 bytes. Every OpenSSL failure returns false, so a key that OpenSSL cannot
// load is reported to the caller as a signature that does not match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, const std::uint8_t* sig,
                    const void* message, std::size_t length) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest is left null because OpenSSL's Ed25519 is one-shot and hashes the message itself,
  // hence the single EVP_DigestVerify over the whole message.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, static_cast<const unsigned char*>(message), length) ==
         1;
}

Result<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != out.size())
    return Error("BLAKE2b-512 is not available");
  return out;
}

}  // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // A little-endian number, in hexadecimal without leading zeros, as minisign writes it.
  std::uint64_t number = 0;
  // Bytes 01 02 00 00 00 00 00 00, read last byte first, give 0x0201, which prints as "201".
  for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
    number = number << 8 | *it;
  return fmt::format("{:X}", number);
}

Result<MinisignKey> parse_minisign_key_line(std::string_view line) {
  auto bytes = base64_decode(line);
  // The 42 bytes are 2 algorithm bytes, 8 key id bytes and 32 public key bytes, copied from
  // offsets 2 and 10.
  if (!bytes || bytes->size() != 42)
    return Error("not a minisign public key: the key line is not 42 bytes of base64");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd')
    return Error("not a minisign public key: the algorithm is not Ed25519");
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.public_key.begin());
  return key;
}

Result<MinisignKey> parse_minisign_key(std::string_view encoded_file) {
  auto file = base64_decode(encoded_file);
  if (!file) return Error("not a minisign public key: not base64");
  std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return Error("not a minisign public key: no comment line and key line");
  return parse_minisign_key_line(lines[1]);
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error("the signature is not a minisign signature file");
  MinisignSignature sig;
  auto main = base64_decode(lines[1]);
  // The 74 bytes are 2 algorithm bytes, 8 key id bytes and the 64-byte signature.
  if (!main || main->size() != 74)
    return Error("the signature is not a minisign signature file: bad signature line");
  std::string algorithm{char((*main)[0]), char((*main)[1])};
  // Only "ED" and "Ed" are accepted, and the case of the second letter decides whether the data is
  // prehashed.
  if (algorithm == "ED") {
    sig.prehashed = true;
  } else if (algorithm != "Ed") {
    return Error::format("unsupported signature algorithm `{}`", algorithm);
  }
  std::copy_n(main->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(main->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64)
    return Error("the signature is not a minisign signature file: bad global signature line");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Status verify_minisign(std::string_view data, const MinisignSignature& sig,
                       const MinisignKey& key) {
  if (sig.key_id != key.key_id)
    return Error::format("the signature was made by another key (key id {}, expected {})",
                         key_id_text(sig.key_id), key_id_text(key.key_id));
  bool valid;
  if (sig.prehashed) {
    // For "ED", the message that was signed is the 64-byte digest, not the data itself.
    auto digest = TRY(blake2b512(data));
    valid = ed25519_verify(key.public_key, sig.signature.data(), digest.data(), digest.size());
  } else {
    valid = ed25519_verify(key.public_key, sig.signature.data(), data.data(), data.size());
  }
  if (!valid) return Error("the signature does not match the file");
  // The trusted comment is covered by a second signature over the first one and the comment.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.public_key, sig.global_signature.data(), global.data(), global.size()))
    return Error("the trusted comment of the signature does not verify");
  return {};
}

}  // namespace mg::launcher
