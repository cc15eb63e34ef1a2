// A published release read back the way the launcher reads it: signature, manifest hash, records,
// and every file rebuilt from its chunk objects.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>

#include "mg/base/base64.hpp"
#include "mg/patchkit/blake3.hpp"
#include "mg/patchkit/manifest.hpp"
#include "mg/patchkit/path_safety.hpp"
#include "patchtool.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_dir.hpp"

namespace mg::patchtool {
namespace {

using test::random_bytes;

namespace fs = std::filesystem;

// Reads the whole file as bytes; a missing file gives an empty string, because the stream then
// yields nothing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Creates the parent folders first, so nested paths such as "data/deep/b.pak" can be written.
void write(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Checks an Ed25519 signature with OpenSSL directly, without patchkit code, so the publish output
// is judged from outside. A key that does not load, or a failed verify, gives false.
bool verifies(const std::string& pub_base64, std::string_view message, const std::string& sig) {
  std::vector<std::uint8_t> pub = MUST(base64_decode(pub_base64));
  std::vector<std::uint8_t> raw_sig = MUST(base64_decode(sig));
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok =
      key && ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, raw_sig.data(), raw_sig.size(),
                       reinterpret_cast<const std::uint8_t*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Each test gets a fresh temporary folder with a key pair already made in it; the source and
// output folders of publish live under the same folder.
class Publish : public ::testing::Test {
 protected:
  // keygen takes a base path, writes "release.key" and "release.pub" beside it, and returns the
  // public key in base64.
  void SetUp() override { pub_ = MUST(keygen((dir_ / "release").string())); }

  // The options every test starts from; tests change single fields before publishing.
  PublishOptions options() {
    PublishOptions o;
    o.key = dir_ / "release.key";
    o.version = "1.4.0";
    o.build = 140;
    o.launch = "bin/game.x86_64";
    o.chunking = {64, 256, 1024};  // many chunks from small files
    o.source = dir_ / "src";
    o.out = dir_ / "out";
    return o;
  }

  // temp_ is declared before dir_, so it is built first and dir_ can read its path; swapping the
  // two would read the path of an unbuilt object.
  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
  std::string pub_;
};

TEST_F(Publish, KeygenWritesAPairThatSignsAndVerifies) {
  // 32 key bytes base64-encode to 44 characters, padding included.
  EXPECT_EQ(pub_.size(), 44u);
  EXPECT_EQ(slurp(dir_ / "release.pub"), pub_);
  // The private key file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir_ / "release.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::string sig = MUST(sign(dir_ / "release.key", "payload"));
  EXPECT_EQ(MUST(base64_decode(sig)).size(), 64u);
  EXPECT_TRUE(verifies(pub_, "payload", sig));
  EXPECT_FALSE(verifies(pub_, "payloaD", sig));
  // An existing private key is never overwritten.
  EXPECT_FALSE(keygen((dir_ / "release").string()).ok());
}

TEST_F(Publish, ReleaseReadsBackAndRebuildsEveryFile) {
  // The same seeded block sits at the start of one file and at the end of another, so
  // content-defined chunking can find common chunks.
  const std::string shared = random_bytes(5000, 1);
  std::map<std::string, std::string> files = {
      {"bin/game.x86_64", random_bytes(20000, 2)},
      {"data/a.pak", shared + random_bytes(3000, 3)},
      {"data/deep/b.pak", random_bytes(3000, 4) + shared},  // shares chunks with a.pak
      {"data/zeros", std::string(50000, '\0')},             // one chunk many times over
      {"empty", ""},
      {"tiny", "x"},
  };
  for (const auto& [path, content] : files)
    write(dir_ / "src" / path, content);

  PublishSummary summary = MUST(publish(options()));
  fs::path out = dir_ / "out";

  // latest.json is a signed envelope: its payload is the release record, and its signature must
  // verify against the key from keygen.
  patchkit::Signed envelope = MUST(patchkit::read_signed(slurp(out / "latest.json")));
  EXPECT_TRUE(verifies(pub_, envelope.payload, envelope.sig));
  patchkit::Release release = MUST(patchkit::read_release(envelope.payload));
  EXPECT_EQ(release.version, "1.4.0");
  EXPECT_EQ(release.build, 140u);
  EXPECT_EQ(release.launch, "bin/game.x86_64");
  EXPECT_EQ(release.manifest, summary.manifest);

  // The manifest is stored under a path derived from its own hash; its hash and size must match
  // what the release records.
  std::string manifest_bytes = slurp(out / patchkit::manifest_path(release.manifest));
  EXPECT_EQ(patchkit::hash_bytes(manifest_bytes), release.manifest);
  EXPECT_EQ(release.manifest_size, manifest_bytes.size());
  patchkit::Manifest manifest = MUST(patchkit::read_manifest(manifest_bytes));
  ASSERT_TRUE(patchkit::validate_manifest(manifest).ok());
  EXPECT_EQ(manifest.version, "1.4.0");
  EXPECT_EQ(manifest.build, 140u);
  EXPECT_EQ(manifest.chunking.min, 64u);
  EXPECT_EQ(manifest.chunking.avg, 256u);
  EXPECT_EQ(manifest.chunking.max, 1024u);

  ASSERT_EQ(manifest.files.size(), files.size());
  // std::map orders keys by byte value, the same order the manifest lists files in, so the two are
  // walked side by side.
  auto expected = files.begin();
  for (const patchkit::FileEntry& entry : manifest.files) {
    const auto& [path, content] = *expected++;
    EXPECT_EQ(entry.path, path);  // in byte order, "/" separators
    EXPECT_EQ(entry.size, content.size());
    EXPECT_EQ(entry.hash, patchkit::hash_bytes(content));
    std::string rebuilt;
    for (const patchkit::Chunk& chunk : entry.chunks) {
      // Each chunk object is zstd-compressed: z is its stored size, n its plain size and h the
      // hash of the plain bytes.
      std::string object = slurp(out / patchkit::chunk_path(chunk.h));
      EXPECT_EQ(object.size(), chunk.z);
      std::string plain(chunk.n, '\0');
      // ZSTD_decompress returns either the plain size or an error code, so comparing with n checks
      // both success and length.
      EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), object.data(), object.size()), chunk.n);
      EXPECT_EQ(patchkit::hash_bytes(plain), chunk.h);
      rebuilt += plain;
    }
    // Concatenating the chunks in order must give the file back exactly.
    EXPECT_EQ(rebuilt, content) << path;
  }

  // On a first publish into an empty folder every distinct chunk is new, so the unique and new
  // counts match.
  patchkit::ChunkTable table = patchkit::unique_chunks(manifest);
  EXPECT_EQ(summary.unique_chunks, table.size());
  EXPECT_EQ(summary.new_chunks, table.size());
  EXPECT_EQ(summary.stored_bytes, patchkit::unique_bytes(manifest));
  std::size_t objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(out / "chunks")) {
    if (e.is_regular_file()) ++objects;
  }
  EXPECT_EQ(objects, table.size());  // each distinct chunk once, no temporaries left

  // Publishing again keeps every object and names the same manifest.
  PublishSummary again = MUST(publish(options()));
  // The same inputs give the same manifest hash, and chunks already present are not counted as
  // new.
  EXPECT_EQ(again.manifest, summary.manifest);
  EXPECT_EQ(again.new_chunks, 0u);
}

TEST_F(Publish, RefusesBadParametersBeforeWriting) {
  write(dir_ / "src" / "f", "data");
  PublishOptions o = options();
  // A max of 512 fails the chunker's own parameter assertion, whose text comes back unchanged.
  o.chunking.max = 512;
  Result<PublishSummary> r = publish(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "assertion failed: max_size >= MAXIMUM_MIN");

  o = options();
  // Pointing the key at the public file makes publish fail. The output folder must still not
  // exist, so neither refusal writes anything.
  o.key = dir_ / "release.pub";
  EXPECT_FALSE(publish(o).ok());
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST(RecordJson, ReadsBackWithTheLaunchersReaders) {
  // Edge values: a version holding a quote and a backslash, the largest 64-bit build and the
  // largest 32-bit avg, to check escaping and that numbers read back without loss.
  patchkit::Manifest m{"v\"1\"\\", 18446744073709551615u, {64, 4294967295u, 1024}, {}};
  // A path with a non-ASCII letter and quotes, and a chunk whose z is the largest 64-bit value.
  m.files.push_back({"a/\u00e9 \"q\"", 9, "h", {{"ab", 4, 5}, {"cd", 5, 18446744073709551615u}}});
  // A file with no chunks must read back with an empty chunk list.
  m.files.push_back({"b", 0, "e", {}});
  patchkit::Manifest back = MUST(patchkit::read_manifest(manifest_json(m)));
  EXPECT_EQ(back.version, m.version);
  EXPECT_EQ(back.build, m.build);
  EXPECT_EQ(back.chunking.avg, 4294967295u);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[0].path, m.files[0].path);
  ASSERT_EQ(back.files[0].chunks.size(), 2u);
  EXPECT_EQ(back.files[0].chunks[1].h, "cd");
  EXPECT_EQ(back.files[0].chunks[1].z, 18446744073709551615u);
  EXPECT_TRUE(back.files[1].chunks.empty());

  // The launch value holds a backslash, so its escaping through release_json is exercised.
  patchkit::Release r{"p", "1", 2, 3, "m", 4, "bin/g\\x", 5};
  // The signature text is only carried through signed_json and read_signed; nothing checks it
  // here.
  patchkit::Signed s{release_json(r), "c2ln"};
  patchkit::Signed s_back = MUST(patchkit::read_signed(signed_json(s)));
  EXPECT_EQ(s_back.payload, s.payload);
  patchkit::Release r_back = MUST(patchkit::read_release(s_back.payload));
  EXPECT_EQ(r_back.launch, "bin/g\\x");
  EXPECT_EQ(r_back.released, 5u);
}

}  // namespace
}  // namespace mg::patchtool
