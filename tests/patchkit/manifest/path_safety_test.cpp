/*
 * Checks the rules that keep manifest paths inside the install folder. is_safe_relative_path
 * judges a single string, join_relative places a safe path under a base directory, and path_key
 * gives one spelling per file. validate_manifest applies these rules to a whole manifest and must
 * name the first bad entry with an exact message. The entries it refuses include unsafe paths,
 * malformed chunk hashes, files listed twice, file and folder clashes, and chunk lengths that
 * disagree with the chunking or the file size.
 */
#include "mg/patchkit/path_safety.hpp"

#include <gtest/gtest.h>

namespace mg::patchkit {
namespace {

TEST(PathSafety, TellsSafeRelativePathsFromTheRest) {
  // Both '/' and '\\' split components, and only a component that is exactly ".." is refused, so
  // "a..b/..c/d.." and "..." pass. A path made only of "." names nothing and fails, while "a/."
  // still names "a". A drive prefix such as "C:" counts as absolute even without a slash. The
  // length-taking std::string constructor keeps the embedded NUL, which must be refused.
  const std::pair<std::string, bool> cases[] = {
      {"game.x86_64", true},
      {"data/level1.pak", true},
      {"data\\level1.pak", true},
      {"a/./b", true},
      {"a..b/..c/d..", true},
      {"...", true},
      {"", false},
      {".", false},
      {"./", false},
      {"a/.", true},
      {"/etc/passwd", false},
      {"\\windows", false},
      {"C:game.exe", false},
      {"c:\\game.exe", false},
      {"..", false},
      {"../x", false},
      {"a/../../x", false},
      {"a\\..\\x", false},
      {"a/..", false},
      {"a/..\\b", false},
      {std::string("..\0/x", 5), false},
      {std::string("a\0b", 3), false},
  };
  // The path is streamed into the failure message so a broken row can be told apart from the
  // others.
  for (const auto& [path, safe] : cases)
    EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(PathSafety, JoinsAtBothSeparators) {
  // The backslash is split like a slash, so "data\\maps/one.pak" lands three levels under the
  // base.
  EXPECT_EQ(join_relative("/games/mg", "data\\maps/one.pak"),
            std::filesystem::path("/games/mg/data/maps/one.pak"));
  // Empty and "." components are dropped, not kept as path elements.
  EXPECT_EQ(join_relative("/games/mg", "a//b"), std::filesystem::path("/games/mg/a/b"));
  EXPECT_EQ(join_relative("/games/mg", "./a/./b"), std::filesystem::path("/games/mg/a/b"));
  // An unsafe input yields nullopt instead of a path, and a ".." before a backslash is still
  // caught.
  EXPECT_EQ(join_relative("/games/mg", "..\\x"), std::nullopt);
  EXPECT_EQ(join_relative("/games/mg", "/x"), std::nullopt);
}

TEST(PathSafety, JoinedFormIsTheSameForEverySpellingOfOneFile) {
  // Separators fold to '/', "." and empty components vanish and a trailing separator goes. All
  // five spellings therefore share one key, which is how a file listed twice is found.
  for (const char* spelling : {"d/f.bin", "d\\f.bin", "./d//f.bin", "d\\.\\f.bin", "d/f.bin/"})
    EXPECT_EQ(path_key(spelling), "d/f.bin") << spelling;
  EXPECT_NE(path_key("x/y.bin"), path_key("x__y.bin"));
  // Dropping every component leaves the empty key.
  EXPECT_EQ(path_key("./."), "");
}

// Only the second file's path and its second chunk hash vary, so an error naming "file 2" or
// "chunk 2" points at the injected value. The first file stays valid throughout.
Manifest manifest_with(std::string path, std::string h) {
  Manifest m;
  m.chunking = {64, 256, 1024};
  m.files.push_back({"ok/file", 1, "h", {{"ab12", 1, 1}}});
  m.files.push_back({std::move(path), 2, "h", {{"cd", 1, 1}, {std::move(h), 1, 1}}});
  return m;
}

TEST(PathSafety, ValidateManifestNamesTheBadEntry) {
  const std::string good = "0123456789abcdef";
  const std::pair<Manifest, std::string> cases[] = {
      {manifest_with("data/x", good), ""},
      {manifest_with("", good), "manifest file 2 has an unsafe path \"\": it is empty"},
      {manifest_with("/etc/cron.d/x", good),
       "manifest file 2 has an unsafe path \"/etc/cron.d/x\": it is absolute"},
      {manifest_with("\\x", good), "manifest file 2 has an unsafe path \"\\\\x\": it is absolute"},
      {manifest_with("D:x", good), "manifest file 2 has an unsafe path \"D:x\": it is absolute"},
      {manifest_with("a/../../x", good),
       "manifest file 2 has an unsafe path \"a/../../x\": it leaves its folder (\"..\")"},
      {manifest_with(std::string("..\0x", 4), good),
       "manifest file 2 has an unsafe path \"..\\u0000x\": it holds a NUL character"},
      {manifest_with("data/x", "a"), "manifest file \"data/x\" chunk 2 has a malformed hash \"a\""},
      {manifest_with("data/x", ""), "manifest file \"data/x\" chunk 2 has a malformed hash \"\""},
      {manifest_with("data/x", "AB"),
       "manifest file \"data/x\" chunk 2 has a malformed hash \"AB\""},
      {manifest_with("data/x", "../../ab"),
       "manifest file \"data/x\" chunk 2 has a malformed hash \"../../ab\""},
      {manifest_with("data/x", "abg0"),
       "manifest file \"data/x\" chunk 2 has a malformed hash \"abg0\""},
  };
  for (const auto& [manifest, message] : cases) {
    // An ok status maps to "", so the good row and the failing rows share one comparison.
    Status status = validate_manifest(manifest);
    EXPECT_EQ(status.ok() ? "" : status.error().full(), message);
  }
}

TEST(PathSafety, ValidateManifestRefusesTreesThatCannotBeInstalled) {
  const std::string h = "0123456789abcdef";
  // Each file gets size 0 and no chunks, so the size sum agrees (0 == 0) and only the path rules
  // can fail.
  auto with = [&](std::vector<std::string> paths) {
    Manifest m;
    m.chunking = {64, 256, 1024};
    for (auto& p : paths)
      m.files.push_back({std::move(p), 0, "h", {}});
    return m;
  };
  Manifest too_long = with({"a.bin"});
  // The first chunk is exactly the chunking max of 1024 and passes. The second is 2^50 =
  // 1125899906842624 bytes, and the size is set to the true sum, so only the per-chunk limit can
  // fire.
  too_long.files[0].chunks = {{h, 1024, 9}, {h, std::uint64_t(1) << 50, 9}};
  too_long.files[0].size = 1024 + (std::uint64_t(1) << 50);
  Manifest short_sum = with({"a.bin"});
  // 100 + 200 = 300 against a size of 301 shows that a one-byte gap is caught.
  short_sum.files[0].chunks = {{h, 100, 9}, {h, 200, 9}};
  short_sum.files[0].size = 301;
  // The first row shows that "x/y.bin" beside "x__y.bin" and "game" beside "game.journal" are not
  // clashes. The duplicate message quotes both spellings in list order. A folder clash is found
  // whichever separator the nested path uses. "." is refused by position as an unsafe path.
  const std::pair<Manifest, std::string> cases[] = {
      {with({"d/f.bin", "d\\g.bin", "x/y.bin", "x__y.bin", "game", "game.journal"}), ""},
      {with({"d/f.bin", "e", "d\\f.bin"}),
       R"(manifest lists the file "d/f.bin" twice (as "d/f.bin" and "d\\f.bin"))"},
      {with({"./a", "a"}), R"(manifest lists the file "a" twice (as "./a" and "a"))"},
      {with({"mods", "mods/readme.txt"}),
       R"(manifest lists "mods" both as a file and as the folder of "mods/readme.txt")"},
      {with({"a\\b\\c", "a/b"}),
       R"(manifest lists "a/b" both as a file and as the folder of "a\\b\\c")"},
      {with({".marrowgate/state.json"}),
       R"(manifest file ".marrowgate/state.json" is inside the launcher's own folder .marrowgate)"},
      {with({"."}), R"(manifest file 1 has an unsafe path ".": it names no file)"},
      {too_long,
       R"(manifest file "a.bin" chunk 2 is 1125899906842624 bytes long, over the chunking's 1024)"},
      {short_sum, R"(manifest file "a.bin" has chunks of 300 bytes in all for a size of 301)"},
  };
  for (const auto& [manifest, message] : cases) {
    Status status = validate_manifest(manifest);
    EXPECT_EQ(status.ok() ? "" : status.error().full(), message);
  }
}

}  // namespace
}  // namespace mg::patchkit
