/*
 * Checks release verification: verify_release decodes the base64 signature, checks its length,
 * verifies it as Ed25519 over the exact payload bytes, and only then reads the payload as a
 * release. The tests sign with keys made here through OpenSSL by TestKey. A wrong payload, key or
 * signature encoding must fail with an exact outermost message. A valid signature over a payload
 * that is not a release must get past the signature check and fail in the reader. parse_public_key
 * is checked on good and malformed 32-byte keys, and make_patcher on how its first argument picks
 * an HTTP or a local source.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/json.hpp>
#include <fstream>

#include "mg/base/base64.hpp"
#include "mg/patchkit/patcher.hpp"

namespace mg::patchkit {
namespace {

namespace json = boost::json;

// Turns pairs of hex digits into bytes, e.g. "0aff" gives {0x0a, 0xff}; the loop bound drops a
// trailing odd digit.
std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(std::uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// A fresh Ed25519 key pair made with OpenSSL.
class TestKey {
 public:
  // Each instance generates its own key, so a second instance gives a test an unrelated signer.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  // Exports the 32 raw public-key bytes and base64-encodes them, which is the text form
  // parse_public_key takes.
  std::string public_base64() const {
    std::uint8_t raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64_encode(std::span<const std::uint8_t>(raw, len));
  }
  // Ed25519 signs the whole message in one call with no separate digest, hence the null digest
  // arguments and the single EVP_DigestSign call; the result is 64 bytes.
  std::vector<std::uint8_t> sign(std::string_view msg) const {
    std::vector<std::uint8_t> sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const unsigned char*>(msg.data()),
                   msg.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// A complete release record that the tests sign as-is; the signature covers these exact bytes, not
// a parsed form.
const char* kPayload =
    R"({"product":"marrowgate","version":"1.2.0","build":42,"protocol":7,)"
    R"("manifest":"ab","manifest_size":10,"launch":"bin/game","released":1700000000})";

// A valid signature lets the payload through to the reader, whose fields come back parsed, with
// build as an unsigned number.
TEST(ReleaseCheck, VerifiesAGoodSignatureAndReadsTheRelease) {
  TestKey k;
  auto key = MUST(parse_public_key(k.public_base64()));
  Signed s{kPayload, base64_encode(k.sign(kPayload))};
  auto r = verify_release(s, key);
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->version, "1.2.0");
  EXPECT_EQ(r->build, 42u);
  EXPECT_EQ(r->launch, "bin/game");
}

TEST(ReleaseCheck, RefusesBadSignatures) {
  TestKey k, other;
  auto key = MUST(parse_public_key(k.public_base64()));
  auto sig = k.sign(kPayload);
  std::string altered = kPayload;
  // Flips the low bit of byte 10, the ':' after "product" (0x3A becomes ';'). The result is no
  // longer valid JSON, yet the expected message is the signature one, so the signature is checked
  // before the payload is parsed.
  altered[10] ^= 1;
  auto with_s_plus_l = sig;
  // S + L: the equation still holds modulo L, but S is not below L.
  const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                              0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds the constant to the second 32 bytes of the signature as little-endian numbers, carrying
  // from byte to byte; a carry out of the top byte is dropped.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = unsigned(with_s_plus_l[32 + i]) + L[i] + carry;
    with_s_plus_l[32 + i] = std::uint8_t(sum);
    carry = sum >> 8;
  }
  // 64 bytes encode to 88 base64 characters ending in "==", so cutting two characters leaves a
  // length that is not a multiple of four.
  std::string good = base64_encode(sig);
  struct Case {
    Signed s;
    std::string want;
  };
  // The messages show the order of checks: base64 form first, then the 64-byte length, then the
  // signature itself. A leading space is not skipped by the decoder.
  const Case cases[] = {
      {{altered, good}, "release signature does not match: refusing it"},
      {{kPayload, base64_encode(other.sign(kPayload))},
       "release signature does not match: refusing it"},
      {{kPayload, base64_encode(with_s_plus_l)}, "release signature does not match: refusing it"},
      {{kPayload, good.substr(0, good.size() - 2)}, "signature is not base64"},
      {{kPayload, " " + good}, "signature is not base64"},
      {{kPayload, base64_encode(std::vector<std::uint8_t>(sig.begin(), sig.end() - 1))},
       "signature must be 64 bytes"},
      {{kPayload, base64_encode([&] {
          auto v = sig;
          v.push_back(0);
          return v;
        }())},
       "signature must be 64 bytes"},
  };
  for (const auto& c : cases) {
    auto r = verify_release(c.s, key);
    // ASSERT stops at the first case that is accepted and prints its expected message to identify
    // it.
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A signed payload that is no release fails with the reader's own message.
  std::string partial = R"({"product":"p","version":"v"})";
  // The signature is valid here, so the failure comes from reading; searching full() checks the
  // reader's text without pinning the rest of the message.
  auto r = verify_release({partial, base64_encode(k.sign(partial))}, key);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().full().find("missing field `build`"), std::string::npos) << r.error().full();
}

TEST(ReleaseCheck, PublishedVectorsVerify) {
  // Reads a JSON file of published vectors from the test data folder; each holds hex fields for
  // key, message and signature, plus a name used in failure output.
  std::ifstream in(MG_TEST_DATA_DIR "/ed25519_rfc8032.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = json::parse(text);
  int n = 0;
  for (const auto& v : doc.at("vectors").as_array()) {
    auto pub = from_hex(v.at("public_key").as_string());
    auto msg = from_hex(v.at("message").as_string());
    auto key = MUST(parse_public_key(base64_encode(pub)));
    // The message bytes are copied into the payload string unchanged, so an empty message gives an
    // empty payload.
    Signed s{std::string(msg.begin(), msg.end()),
             base64_encode(from_hex(v.at("signature").as_string()))};
    auto r = verify_release(s, key);
    // The messages are not releases: a good signature gets as far as the reader.
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message(), "release signature does not match: refusing it")
        << v.at("name").as_string();
    ++n;
  }
  // Pins the vector count, so a file holding fewer vectors cannot pass.
  EXPECT_EQ(n, 5);
}

TEST(ReleaseCheck, PublicKeyForms) {
  TestKey k;
  EXPECT_TRUE(parse_public_key(k.public_base64()).ok());
  struct Case {
    std::string text;
    std::string want;
  };
  // Keys are 32 little-endian bytes: byte 0 holds the low end of y, and the top bit of byte 31 is
  // the sign of x.
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;  // y = 2 gives no square x^2
  // All bits of y set except the sign bit gives the largest 255-bit y, which the name marks as out
  // of range.
  std::vector<std::uint8_t> y_too_big(32, 0xff);
  y_too_big[31] = 0x7f;
  std::vector<std::uint8_t> zero_x_negative(32, 0);
  zero_x_negative[0] = 1;      // y = 1 gives x = 0 ...
  zero_x_negative[31] = 0x80;  // ... which cannot carry the sign bit
  // Checks run in this order: base64 form, then length (31 bytes here), then whether the bytes
  // decode to a curve point.
  const Case cases[] = {
      {"p7iqKk6/g56GKkdTG9waKFhYh6k+DLw2Bc9UuFfYkWc", "public key is not base64"},
      {base64_encode(std::vector<std::uint8_t>(31, 1)), "public key must be 32 bytes"},
      {base64_encode(not_a_point), "bad public key"},
      {base64_encode(y_too_big), "bad public key"},
      {base64_encode(zero_x_negative), "bad public key"},
  };
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
  std::vector<std::uint8_t> identity(32, 0);
  identity[0] = 1;  // the neutral point (0, 1): a small-order key is still a point
  EXPECT_TRUE(parse_public_key(base64_encode(identity)).ok());
}

TEST(ReleaseCheck, MakePatcherChoosesTheSourceAndKeepsOnlyTheOutermostMessage) {
  // make_patcher takes its executor from this runtime.
  Runtime rt(1);
  TestKey k;
  // An http URL gives an HttpSource whose base is the URL plus "/patch" and which keeps the token;
  // parallel comes back as 6.
  auto p = MUST(
      make_patcher(rt.executor(), "http://127.0.0.1:1", "/games/mg", "tok", k.public_base64()));
  ASSERT_TRUE(std::holds_alternative<HttpSource>(p.source));
  EXPECT_EQ(std::get<HttpSource>(p.source).base, "http://127.0.0.1:1/patch");
  EXPECT_EQ(std::get<HttpSource>(p.source).token, "tok");
  EXPECT_EQ(p.parallel, 6u);
  // A first argument that is not a URL gives a LocalSource; "/patch" is appended with a forward
  // slash, even after a backslash path.
  auto local = MUST(make_patcher(rt.executor(), "C:\\Games", "/g", "", k.public_base64()));
  ASSERT_TRUE(std::holds_alternative<LocalSource>(local.source));
  EXPECT_EQ(std::get<LocalSource>(local.source).dir, "C:\\Games/patch");
  std::vector<std::uint8_t> not_a_point(32, 0);
  not_a_point[0] = 2;
  auto bad = make_patcher(rt.executor(), "https://x", "/g", "", base64_encode(not_a_point));
  ASSERT_FALSE(bad.ok());
  // full() equals the bare key error, so make_patcher adds no context of its own.
  EXPECT_EQ(bad.error().full(), "bad public key");
}

}  // namespace
}  // namespace mg::patchkit
