/*
 * Checks the install-state record: its exact JSON text from `serialize_state`, the replacement of
 * state.json by `write_state`, and the rejection of malformed text by `read_state` and
 * `installed_version`. It also checks that `stamp_of` truncates times to milliseconds and follows
 * links, and that `is_current` compares the manifest hash and each file's size and time. The
 * `InstallFolder` fixture gives each test a temporary install folder, with helpers to write files,
 * set their times and plant raw state text.
 */
#include "mg/patchkit/install_state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

namespace mg::patchkit {
namespace {

namespace fs = std::filesystem;

class InstallFolder : public ::testing::Test {
 protected:
  void put(const fs::path& rel, std::string_view content) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel, std::ios::binary) << content;
  }
  // Sets the access and modification times to the same value; flag 0 follows a symlink at the
  // path. A failed `ASSERT` returns only from this helper, and the calling test goes on.
  void set_mtime(const fs::path& rel, std::int64_t sec, long nsec) {
    timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / rel).c_str(), times, 0), 0) << rel;
  }
  // Writes state.json directly, bypassing `write_state`, so that invalid text can be planted.
  void put_state_text(std::string_view text) {
    fs::create_directories(state_dir(dir_));
    std::ofstream(state_dir(dir_) / "state.json", std::ios::binary) << text;
  }
  std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // A state stamping each of `files` as it is on disk now.
  State state_of(std::string manifest, std::initializer_list<std::string> files) {
    State s{std::move(manifest), "1.0", 7, {}};
    for (const std::string& f : files) {
      FileStamp now = stamp_of(dir_ / f).value();
      s.files[f] = Stamp{now.size, now.modified, "h"};
    }
    return s;
  }

  test::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

const std::string kManifest = "3f7a9e0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";

// Only the manifest is set, which is all `is_current` is given to compare here.
Release release_for(std::string manifest) {
  Release r;
  r.manifest = std::move(manifest);
  return r;
}

TEST(StateWriter, WritesTheExactText) {
  State empty{"m", "1.0", 3, {}};
  // Two-space indentation, a space after each colon and no trailing newline; an empty map prints
  // as "{}".
  EXPECT_EQ(serialize_state(empty),
            "{\n"
            "  \"manifest\": \"m\",\n"
            "  \"version\": \"1.0\",\n"
            "  \"build\": 3,\n"
            "  \"files\": {}\n"
            "}");

  State one{kManifest, "v\"2\"\x01", 18446744073709551615u, {}};
  one.files["data\\maps/a\tb.pak"] = Stamp{42, 1700000000123, "ab"};
  EXPECT_EQ(serialize_state(one),
            "{\n"
            "  \"manifest\": \"" +
                kManifest +
                "\",\n"
                "  \"version\": \"v\\\"2\\\"\\u0001\",\n"
                "  \"build\": 18446744073709551615,\n"
                "  \"files\": {\n"
                "    \"data\\\\maps/a\\tb.pak\": {\n"
                "      \"size\": 42,\n"
                "      \"modified\": 1700000000123,\n"
                "      \"hash\": \"ab\"\n"
                "    }\n"
                "  }\n"
                "}");
}

TEST(StateWriter, WritesEntriesInMapOrder) {
  State two{"m", "v", 1, {}};
  two.files["a"] = Stamp{1, 2, "x"};
  two.files["b"] = Stamp{3, 4, "y"};
  auto entry = [&](const std::string& path) {
    const Stamp& s = two.files.at(path);
    return "    \"" + path + "\": {\n      \"size\": " + std::to_string(s.size) +
           ",\n      \"modified\": " + std::to_string(s.modified) + ",\n      \"hash\": \"" +
           s.hash + "\"\n    }";
  };
  // The order is taken from the map itself, and the entries must be comma-separated with no
  // trailing comma.
  std::string first = two.files.begin()->first;
  std::string second = std::next(two.files.begin())->first;
  EXPECT_EQ(serialize_state(two),
            "{\n  \"manifest\": \"m\",\n  \"version\": \"v\",\n  \"build\": 1,\n  \"files\": {\n" +
                entry(first) + ",\n" + entry(second) + "\n  }\n}");
}

TEST_F(InstallFolder, WriteStateReplacesStateJsonAndReadsBack) {
  fs::create_directories(state_dir(dir_));
  put_state_text("old");
  State state{kManifest, "1.0", 9, {}};
  state.files["a/b"] = Stamp{1, 2, "h"};
  ASSERT_TRUE(write_state(dir_, state).ok());
  EXPECT_EQ(read(state_dir(dir_) / "state.json"), serialize_state(state));
  // After success no temporary file is left beside state.json.
  EXPECT_FALSE(fs::exists(state_dir(dir_) / "state.json.tmp"));

  std::optional<State> back = read_state(dir_);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->manifest, kManifest);
  EXPECT_EQ(back->version, "1.0");
  EXPECT_EQ(back->build, 9u);
  ASSERT_EQ(back->files.size(), 1u);
  EXPECT_EQ(back->files.at("a/b").modified, 2u);
  EXPECT_EQ(back->files.at("a/b").hash, "h");

  std::optional<InstalledVersion> installed = installed_version(dir_);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->version, "1.0");
  EXPECT_EQ(installed->build, 9u);
}

TEST_F(InstallFolder, WriteStateFailsWithTheSystemTextAndLeavesNoTemporary) {
  // The state folder does not exist yet and `write_state` does not create it, so this fails with
  // the system's text alone.
  Status status = write_state(dir_, State{"m", "v", 1, {}});
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().full(), "No such file or directory");

  // The rename fails when "state.json" is a non-empty folder.
  fs::create_directories(state_dir(dir_) / "state.json" / "x");
  status = write_state(dir_, State{"m", "v", 1, {}});
  ASSERT_FALSE(status.ok());
  EXPECT_FALSE(fs::exists(state_dir(dir_) / "state.json.tmp"));
  // A link in the state folder's place is never written through.
  fs::remove_all(state_dir(dir_));
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, state_dir(dir_));
  EXPECT_FALSE(write_state(dir_, State{"m", "v", 1, {}}).ok());
  // Writing through a symlink in the state folder's place is refused, and its target stays empty.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(InstallFolder, UnreadableStateIsNoState) {
  EXPECT_FALSE(read_state(dir_).has_value());  // no ".marrowgate"
  EXPECT_FALSE(installed_version(dir_).has_value());
  EXPECT_FALSE(is_current(dir_, release_for(kManifest)));

  // Rejected texts, in order: empty text, trailing text after the object, a negative size and a
  // missing "build". Unknown keys, as at the end of this test, are accepted.
  const std::string bad[] = {
      "",
      R"({"manifest":"m","version":"v","build":1,"files":{}} x)",
      R"({"manifest":"m","version":"v","build":1,"files":{"a":{"size":-1,"modified":1,"hash":""}}})",
      R"({"manifest":"m","version":"v","files":{}})",
  };
  for (const std::string& text : bad) {
    put_state_text(text);
    EXPECT_FALSE(read_state(dir_).has_value()) << text;
    EXPECT_FALSE(installed_version(dir_).has_value()) << text;
  }
  put_state_text(R"({"manifest":"m","version":"v","build":1,"files":{},"extra":[1]})");
  EXPECT_TRUE(read_state(dir_).has_value());
}

TEST_F(InstallFolder, StampOfTruncatesToMilliseconds) {
  put("f", "12345");
  // 123,456,700 ns truncates to 123 ms, giving 1,700,000,000 × 1000 + 123.
  set_mtime("f", 1'700'000'000, 123'456'700);
  std::optional<FileStamp> stamp = stamp_of(dir_ / "f");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 5u);
  EXPECT_EQ(stamp->modified, 1'700'000'000'123u);

  // 999,999 ns is less than one millisecond, so the time truncates to 0.
  set_mtime("f", 0, 999'999);
  EXPECT_EQ(stamp_of(dir_ / "f")->modified, 0u);

  // -1 s plus 999,000,000 ns is -1 ms, and a time before 1970 gives no stamp.
  set_mtime("f", -1, 999'000'000);  // a millisecond before 1970
  EXPECT_FALSE(stamp_of(dir_ / "f").has_value());

  EXPECT_FALSE(stamp_of(dir_ / "missing").has_value());
}

TEST_F(InstallFolder, StampOfFollowsLinks) {
  put("target", "abc");
  set_mtime("target", 1'600'000'000, 5'000'000);
  fs::create_symlink(dir_ / "target", dir_ / "link");
  // The stamp is the target's: 3 bytes at 1,600,000,000 s plus 5 ms.
  std::optional<FileStamp> stamp = stamp_of(dir_ / "link");
  ASSERT_TRUE(stamp.has_value());
  EXPECT_EQ(stamp->size, 3u);
  EXPECT_EQ(stamp->modified, 1'600'000'000'005u);
}

TEST_F(InstallFolder, IsCurrentComparesManifestAndStamps) {
  put("game", "binary");
  put("data/a.pak", "aaaa");
  set_mtime("game", 1'700'000'000, 0);
  set_mtime("data/a.pak", 1'700'000'000, 0);
  fs::create_directories(state_dir(dir_));
  State state = state_of(kManifest, {"game", "data/a.pak"});
  // Paths may use either separator.
  state.files["data\\a.pak"] = state.files.at("data/a.pak");
  ASSERT_TRUE(write_state(dir_, state).ok());

  EXPECT_TRUE(is_current(dir_, release_for(kManifest)));
  std::string upper = kManifest;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(c));
  // The manifest comparison is case-sensitive, so an uppercased hash counts as another release.
  EXPECT_FALSE(is_current(dir_, release_for(upper)));

  put("not-in-state", "x");  // files the state does not list do not matter
  EXPECT_TRUE(is_current(dir_, release_for(kManifest)));
}

TEST_F(InstallFolder, IsCurrentIsFalseOnceAFileChanges) {
  enum class Change { touch, resize, remove, before_1970 };
  // Each pass rewrites the file and the state, which undoes the previous pass's change before
  // applying the next.
  for (Change change : {Change::touch, Change::resize, Change::remove, Change::before_1970}) {
    put("game", "binary");
    set_mtime("game", 1'700'000'000, 500'000'000);
    fs::create_directories(state_dir(dir_));
    ASSERT_TRUE(write_state(dir_, state_of(kManifest, {"game"})).ok());
    ASSERT_TRUE(is_current(dir_, release_for(kManifest)));
    switch (change) {
      case Change::touch:  // same content, a millisecond later
        // Stamps are kept in milliseconds, so a 1 ms later time is enough to count as a change.
        set_mtime("game", 1'700'000'000, 501'000'000);
        break;
      case Change::resize:  // same time, another length
        put("game", "binary!");
        set_mtime("game", 1'700'000'000, 500'000'000);
        break;
      case Change::remove:
        fs::remove(dir_ / "game");
        break;
      case Change::before_1970:
        // The file's time is now before 1970, `stamp_of` gives nothing, and the entry can no
        // longer match.
        set_mtime("game", -5, 0);
        break;
    }
    EXPECT_FALSE(is_current(dir_, release_for(kManifest))) << static_cast<int>(change);
  }
}

TEST_F(InstallFolder, IsCurrentWithoutFilesAndWithUnsafePaths) {
  fs::create_directories(state_dir(dir_));
  // With no files listed, a matching manifest alone makes the folder current.
  ASSERT_TRUE(write_state(dir_, State{kManifest, "1", 1, {}}).ok());
  EXPECT_TRUE(is_current(dir_, release_for(kManifest)));

  // A path outside the install folder is never looked at, even when it would match.
  fs::path outside = dir_.parent_path() / (dir_.filename().string() + "-outside");
  std::ofstream(outside) << "x";
  FileStamp stamp = stamp_of(outside).value();
  State state{kManifest, "1", 1, {}};
  state.files["../" + outside.filename().string()] = Stamp{stamp.size, stamp.modified, "h"};
  ASSERT_TRUE(write_state(dir_, state).ok());
  EXPECT_FALSE(is_current(dir_, release_for(kManifest)));
  fs::remove(outside);
}

}  // namespace
}  // namespace mg::patchkit
