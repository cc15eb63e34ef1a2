// The compiled-in page files and the answers of the window's own address, on the fixture page.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <fstream>

#include "app/generated.hpp"
#include "mg/shell/embedded_assets.hpp"

namespace mg::shell {
namespace {

namespace fs = std::filesystem;
// Folder whose files are compiled into the asset table; the tests compare served bytes against
// these files.
const fs::path kFixture = MG_TEST_FIXTURE_DIR;

std::vector<std::uint8_t> read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> fixture(std::string_view rel) {
  return read(kFixture / rel);
}

// SHA-256 of a fixture file in the quoted form a policy uses. 32 bytes base64-encode to 44
// characters, so the whole text is 8 + 44 + 1 = 53 characters; the zeroed 64-byte buffer holds the
// terminator that EVP_EncodeBlock writes.
std::string script_hash(std::string_view rel) {
  auto bytes = fixture(rel);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), d);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// Has no script-src, so serving a page must add one that holds the script hashes.
const std::string kPolicy =
    "default-src 'self'; img-src 'self' data: hearthfile: https://site.example; style-src 'self' "
    "'unsafe-inline'; font-src 'self'; connect-src hearthipc: http://hearthipc.localhost";

// Every regular file in the fixture folder must be in the table and decode to its exact bytes.
TEST(EmbeddedAssets, EveryFileOfTheFolderIsOneStreamOf22BitWindowAndOneMetaBlock) {
  auto table = launcher::embedded_asset_table();
  std::size_t on_disk = 0;
  for (const auto& e : fs::recursive_directory_iterator(kFixture))
    on_disk += e.is_regular_file();
  auto files = list_files(table);
  ASSERT_EQ(files.size(), on_disk);
  for (const EmbeddedFile& f : files) {
    SCOPED_TRACE(std::string(f.key));
    // Keys carry a leading "/", which is dropped here to build the fixture path.
    auto plain = fixture(f.key.substr(1));
    auto decoded = get_file(table, f.key);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, plain);
    // Stream header and first meta-block header, read bit by bit (least significant first).
    std::size_t bit = 0;
    // Reads n bits least significant first and advances the shared bit counter, so successive
    // calls walk the header in order.
    auto bits = [&](int n) {
      std::uint64_t v = 0;
      for (int i = 0; i < n; ++i, ++bit)
        v |= std::uint64_t((f.stream[bit / 8] >> (bit % 8)) & 1) << i;
      return v;
    };
    // A first bit of 1 means a 3-bit window field follows; a value of 5 there stands for a 22-bit
    // window, per the failure message.
    ASSERT_EQ(bits(1), 1u);
    ASSERT_EQ(bits(3), 5u) << "window bits other than 22";
    // When this meta-block is the last one, the next bit says whether it is empty, which must not
    // be the case.
    bool last = bits(1);
    if (last) {
      ASSERT_EQ(bits(1), 0u) << "empty stream";
    }
    // Size of the length field: values 0 to 2 mean 4, 5 or 6 nibbles, that is 16, 20 or 24 bits.
    auto nibbles = bits(2);
    ASSERT_LT(nibbles, 3u);
    // The field holds the length minus one; matching the whole file size means the first
    // meta-block carries every byte, e.g. a 1000-byte file stores 999 in 16 bits.
    EXPECT_EQ(bits(static_cast<int>(4 * (nibbles + 4))) + 1, plain.size());
  }
}

TEST(EmbeddedAssets, LookupMissesAndDamagedStreamsAreAbsent) {
  auto table = launcher::embedded_asset_table();
  EXPECT_FALSE(get_file(table, "/nothing.png"));
  EXPECT_FALSE(get_file(table, "index.html"));  // keys carry their leading "/"
  // Lookup is exact, so a key that differs only in case finds nothing.
  EXPECT_FALSE(get_file(table, "/INDEX.HTML"));

  // The same table with the page document's stream cut short.
  std::vector<EmbeddedFile> files(table.file_map.files.begin(), table.file_map.files.end());
  for (EmbeddedFile& f : files) {
    // Half of a stream cannot decode to the full file.
    if (f.key == "/index.html") f.stream = f.stream.first(f.stream.size() / 2);
  }
  EmbeddedAssetTable damaged = table;
  // damaged now refers to the local copy, which stays alive until the end of the test.
  damaged.file_map.files = files;
  EXPECT_FALSE(get_file(damaged, "/index.html"));
  // A stream that fails to decode is answered as if the file were missing: status 500, plain text
  // naming the key without its leading slash.
  auto answer = serve_request(damaged, "/", kPolicy);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "text/plain");
  EXPECT_EQ(std::string(answer.body.begin(), answer.body.end()), "asset not found: index.html");
}

TEST(EmbeddedAssets, PolicyHashesAreTheTwoScriptsThenThePagesOwn) {
  auto table = launcher::embedded_asset_table();
  // The document's hashes are those of app.js and then i18n.js; another page gets the same two.
  auto hashes = page_policy_hashes(table, "/index.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].text, script_hash("app.js"));
  EXPECT_EQ(hashes[1].text, script_hash("i18n.js"));
  EXPECT_EQ(hashes[0].kind, PolicyHash::Kind::script);
  EXPECT_EQ(hashes[0].text.size(), 53u);
  EXPECT_EQ(page_policy_hashes(table, "/about.html").size(), 2u);
}

// policy says whether the answer carries a security policy, which only the html documents do in
// these cases.
struct Case {
  const char* address;
  const char* file;  // fixture file whose bytes answer
  const char* type;
  bool policy;
};

TEST(ServeRequest, AddressesAnswerTheirFileTypeAndPolicy) {
  auto table = launcher::embedded_asset_table();
  // Query and fragment are cut before lookup, even when the query holds a path, and a trailing
  // slash is dropped. Escapes decode in either hex case, backslashes and doubled slashes act as
  // single separators, and "." parts vanish.
  const Case cases[] = {
      {"", "index.html", "text/html", true},
      {"/", "index.html", "text/html", true},
      {"/index.html?lang=pt#news", "index.html", "text/html", true},
      {"/?x=/art/frame.jpg", "index.html", "text/html", true},
      {"/art/frame.jpg/", "art/frame.jpg", "image/jpeg", false},
      {"/art/thumb%5Fframe.png", "art/thumb_frame.png", "image/png", false},
      {"/art/thumb%5fframe.png", "art/thumb_frame.png", "image/png", false},
      {"/art\\thumb_frame.png", "art/thumb_frame.png", "image/png", false},
      {"/art//thumb_frame.png", "art/thumb_frame.png", "image/png", false},
      {"//art/./thumb_frame.png", "art/thumb_frame.png", "image/png", false},
      {"/app.js", "app.js", "text/javascript", false},
      {"/i18n.js", "i18n.js", "text/javascript", false},
      {"/style.css", "style.css", "text/css", false},
      {"/fonts/Cinzel.ttf", "fonts/Cinzel.ttf", "application/font-sfnt", false},
      {"/img/emblem.png", "img/emblem.png", "image/png", false},
      // The fallback chain: path + ".html", path + "/index.html", then the page document.
      {"/about", "about.html", "text/html", true},
      {"/guide", "guide/index.html", "text/html", true},
      {"/guide/", "guide/index.html", "text/html", true},
      {"/jogo", "index.html", "text/html", true},
      {"/art/thumb_9.png", "index.html", "text/html", true},
      {"/style.css.map", "index.html", "text/html", true},
      // ".." stays a part of the key, so it never climbs out; the page document answers.
      {"/art/../app.js", "index.html", "text/html", true},
      {"/%2e%2e/app.js", "index.html", "text/html", true},
      {"/%zz", "index.html", "text/html", true},
      {"/%FF", "index.html", "text/html", true},
  };
  // Every address must answer 200 with the fixture bytes, fallbacks included; "%FF" decodes to a
  // replacement character, so like "%zz" it finds no file and falls back to the page document.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = serve_request(table, c.address, kPolicy);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, fixture(c.file));
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_EQ(a.content_security_policy.has_value(), c.policy);
  }
}

TEST(ServeRequest, DocumentPolicyIsTheConfiguredOnePlusScriptHashes) {
  auto table = launcher::embedded_asset_table();
  // kPolicy has no script-src, so one with 'self' and both hashes is appended.
  auto a = serve_request(table, "/", kPolicy);
  ASSERT_TRUE(a.content_security_policy);
  EXPECT_EQ(*a.content_security_policy, kPolicy + "; script-src 'self' " + script_hash("app.js") +
                                            " " + script_hash("i18n.js"));
  // Without a configured policy no header is sent.
  EXPECT_FALSE(serve_request(table, "/", std::nullopt).content_security_policy);
}

// With no files at all even the fallback is missing, so the answer is 500. The message shows the
// path decoded ("%20" to a space) with the query and leading slash gone, and no policy is sent.
TEST(ServeRequest, NothingToAnswerWith) {
  EmbeddedAssetTable empty;
  auto a = serve_request(empty, "/art/a%20b.png?x", kPolicy);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.content_type, "text/plain");
  EXPECT_EQ(std::string(a.body.begin(), a.body.end()), "asset not found: art/a b.png");
  EXPECT_FALSE(a.content_security_policy);
}

// Hashes join the directive of their kind when one exists, after its sources; otherwise a new
// directive starting with 'self' is appended. Runs of spaces collapse and a trailing ";" is
// dropped.
TEST(DocumentPolicy, AddsToExistingDirectivesAndKeepsTheRest) {
  std::string h1 = "'sha256-" + std::string(43, 'A') + "='";
  std::string h2 = "'sha256-" + std::string(43, 'B') + "='";
  const PolicyHash hashes[] = {{PolicyHash::Kind::script, h1}, {PolicyHash::Kind::style, h2}};
  EXPECT_EQ(
      document_policy("default-src 'self';  style-src 'self'  'unsafe-inline' ;", hashes),
      "default-src 'self'; style-src 'self' 'unsafe-inline' " + h2 + "; script-src 'self' " + h1);
  EXPECT_EQ(document_policy("script-src 'self' blob:", hashes),
            "script-src 'self' blob: " + h1 + "; style-src 'self' " + h2);
  // With no hashes the policy comes back as given.
  EXPECT_EQ(document_policy("default-src 'self'", {}), "default-src 'self'");
}

// Decodes %XX escapes and keeps incomplete or non-hex escapes literally, e.g. in "%%41" the first
// "%" stays and "%41" gives "A". Bytes that do not form valid UTF-8 become EF BF BD, the encoding
// of U+FFFD.
TEST(ServeRequestParts, PercentEscapesDecodeToTextWithReplacements) {
  const std::pair<const char*, const char*> cases[] = {
      {"a%41b", "aAb"},
      {"%4", "%4"},
      {"%", "%"},
      {"%%41", "%A"},
      {"%g1", "%g1"},
      {"%e2%82%AC", "\xE2\x82\xAC"},
      {"%FF", "\xEF\xBF\xBD"},
      {"%E2%82", "\xEF\xBF\xBD"},  // one maximal invalid subpart
      {"%E2%82x", "\xEF\xBF\xBDx"},
      {"%C0%80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong form
      {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC3\xA4%C3%A4", "\xC3\xA4\xC3\xA4"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(decode_percent_lossy(in), want) << in;
}

// asset_key splits on both slashes, drops empty and "." parts and rejoins them with a leading "/".
// ".." and "..." stay ordinary parts, which is why "/art/../app.js" misses in the serve test.
TEST(ServeRequestParts, KeysSplitAtBothSlashesAndDropEmptyAndDotParts) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "/index.html"},
      {"a/b", "/a/b"},
      {"a\\b", "/a/b"},
      {"a//b/./c/", "/a/b/c"},
      {"../x", "/../x"},
      {"a/../b", "/a/../b"},
      {"./.", "/"},
      {".../x", "/.../x"},
  };
  for (auto [in, want] : cases)
    EXPECT_EQ(asset_key(in), want) << in;
}

// A known byte signature wins over the extension: PNG magic, or html markup after leading
// whitespace. Otherwise the extension decides, case-insensitively, and an unknown or missing
// extension gives text/html.
TEST(ServeRequestParts, ContentTypeBySignatureThenExtension) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
  const std::vector<std::uint8_t> html = {' ', '\n', '<', '!', 'D', 'O', 'C', 'T', 'Y',
                                          'P', 'E',  ' ', 'h', 't', 'm', 'l', '>'};
  const std::vector<std::uint8_t> text = {'b', 'o', 'd', 'y', '{', '}'};
  EXPECT_EQ(content_type_of(png, "x.js"), "image/png");
  EXPECT_EQ(content_type_of(html, "x.css"), "text/html");
  EXPECT_EQ(content_type_of(text, "a/x.CSS"), "text/css");
  EXPECT_EQ(content_type_of(text, "x.mjs"), "text/javascript");
  EXPECT_EQ(content_type_of(text, "x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_of(text, "x.unknown"), "text/html");
  EXPECT_EQ(content_type_of(text, "a.d/noext"), "text/html");
  // An empty body has no signature, so the extension alone decides.
  EXPECT_EQ(content_type_of({}, "x.json"), "application/json");
}

}  // namespace
}  // namespace mg::shell
