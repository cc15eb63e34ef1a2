#include "mg/patchkit/path_safety.hpp"

#include <gtest/gtest.h>

namespace mg::patchkit {
namespace {

TEST(PathSafety, TellsSafeRelativePathsFromTheRest) {
  const std::pair<std::string, bool> cases[] = {
      {"game.x86_64", true},
      {"data/level1.pak", true},
      {"data\\level1.pak", true},
      {"a/./b", true},
      {"a..b/..c/d..", true},
      {"...", true},
      {"", false},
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
  for (const auto& [path, safe] : cases)
    EXPECT_EQ(is_safe_relative_path(path), safe) << path;
}

TEST(PathSafety, JoinsAtBothSeparators) {
  EXPECT_EQ(join_relative("/games/mg", "data\\maps/one.pak"),
            std::filesystem::path("/games/mg/data/maps/one.pak"));
  EXPECT_EQ(join_relative("/games/mg", "a//b"), std::filesystem::path("/games/mg/a/b"));
  EXPECT_EQ(join_relative("/games/mg", "..\\x"), std::nullopt);
  EXPECT_EQ(join_relative("/games/mg", "/x"), std::nullopt);
}

Manifest manifest_with(std::string path, std::string h) {
  Manifest m;
  m.files.push_back({"ok/file", 1, "h", {{"ab12", 1, 1}}});
  m.files.push_back({std::move(path), 1, "h", {{"cd", 1, 1}, {std::move(h), 1, 1}}});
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
    Status status = validate_manifest(manifest);
    EXPECT_EQ(status.ok() ? "" : status.error().full(), message);
  }
}

}  // namespace
}  // namespace mg::patchkit
