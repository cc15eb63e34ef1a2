#include "mg/patchkit/patcher.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

#include "mg/base/base64.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/manifest.hpp"
#include "mg/patchkit/path_safety.hpp"

namespace mg::patchkit {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() {
  return Bn(BN_new());
}

// Whether 32 bytes are the encoding of a point of edwards25519 (RFC 8032, 5.1.3): y below p,
// and x^2 = (y^2 - 1) / (d y^2 + 1) a square, with x = 0 only for a clear sign bit.
Status check_point(const std::array<std::uint8_t, 32>& enc) {
  std::array<std::uint8_t, 32> be{};
  for (int i = 0; i < 32; ++i)
    be[i] = enc[31 - i];
  bool sign = be[0] & 0x80;
  be[0] &= 0x7f;
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  Bn p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), x2 = bn(), e = bn();
  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_bin2bn(be.data(), 32, y.get());
  if (BN_cmp(y.get(), p.get()) >= 0) return Error("y coordinate out of range");
  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn();
  BN_set_word(num.get(), 121665);
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(t.get(), den.get(), p.get(), ctx.get())) return Error("arithmetic failed");
  BN_mod_mul(d.get(), num.get(), t.get(), p.get(), ctx.get());
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());  // y^2
  BN_copy(u.get(), t.get());
  BN_sub_word(u.get(), 1);  // y^2 >= 0, so y^2 - 1 may be -1: normalise below
  BN_nnmod(u.get(), u.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());
  BN_add_word(v.get(), 1);
  BN_nnmod(v.get(), v.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return Error("not a curve point");
  BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get());
  if (BN_is_zero(x2.get())) {
    if (sign) return Error("not a curve point");
    return {};
  }
  // Euler's criterion: x2^((p-1)/2) is 1 exactly for a square.
  BN_copy(e.get(), p.get());
  BN_sub_word(e.get(), 1);
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(t.get(), x2.get(), e.get(), p.get(), ctx.get());
  if (!BN_is_one(t.get())) return Error("not a curve point");
  return {};
}

bool ed25519_verify(const PublicKey& key, const std::vector<std::uint8_t>& sig,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  // OpenSSL's verify is RFC 8032's without the small-order checks: S must be below L and the
  // recomputed R is compared with the signature's R as bytes.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto raw = TRY(base64_decode(text).context("public key is not base64"));
  if (raw.size() != 32) return Error("public key must be 32 bytes");
  PublicKey key;
  std::copy(raw.begin(), raw.end(), key.bytes.begin());
  TRY(check_point(key.bytes).context("bad public key"));
  return key;
}

Result<Patcher> patcher_new(PatchSource source, std::filesystem::path install_dir,
                            std::string_view key_text) {
  PublicKey key = TRY(parse_public_key(key_text));
  return Patcher{std::move(install_dir), std::move(source), PARALLEL_FETCHES, key, {}};
}

Result<Patcher> make_patcher(asio::any_io_executor executor, std::string_view site,
                             std::filesystem::path install_dir, std::string token,
                             std::string_view key_text, const FetchSettings& fetch) {
  auto source =
      patch_source_new(std::move(executor), fmt::format("{}/patch", site), std::move(token), fetch);
  if (!source) return Error(source.error().message());
  auto patcher = patcher_new(std::move(source).value(), std::move(install_dir), key_text);
  if (!patcher) return Error(patcher.error().message());
  patcher->fetch = fetch;
  return patcher;
}

Result<Release> verify_release(const Signed& signed_release, const PublicKey& key) {
  auto sig = TRY(base64_decode(signed_release.sig).context("signature is not base64"));
  if (sig.size() != 64) return Error("signature must be 64 bytes");
  if (!ed25519_verify(key, sig, signed_release.payload))
    return Error("release signature does not match: refusing it");
  return read_release(signed_release.payload);
}

Task<Result<Release>> latest_release(const Patcher& patcher) {
  CO_TRY_INTO(std::string bytes,
              co_await fetch_object(patcher.source, "latest.json", patcher.fetch));
  CO_TRY_INTO(Signed signed_release,
              read_signed(bytes).context("latest.json is not a signed release"));
  co_return verify_release(signed_release, patcher.key);
}

Task<Result<Manifest>> fetch_manifest(const Patcher& patcher, const Release& release) {
  // Only the release's manifest is wanted, so a longer one is a manifest that does not match.
  const Error mismatch("the manifest does not match its release");
  CO_TRY_INTO(std::string bytes,
              co_await fetch_object(patcher.source, manifest_path(release.manifest), patcher.fetch,
                                    release.manifest_size, mismatch));
  if (hash_bytes(bytes) != release.manifest) co_return mismatch;
  CO_TRY_INTO(Manifest manifest, read_manifest(bytes));
  // The manifest decides file and object paths: nothing in it may point outside the install
  // folder or the patch base.
  CO_TRY(validate_manifest(manifest));
  co_return manifest;
}

}  // namespace mg::patchkit
