/*
 * Tests replace_file and read_file. replace_file writes new contents into a temporary file and
 * then renames it over the target. ReplaceOptions choose the temporary's name, kind and mode, and
 * whether it is flushed or kept after a failure. An optional ReplaceStep out-parameter reports the
 * step that failed: create, write or rename.
 */
#include "mg/base/file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace mg {
namespace {

namespace fs = std::filesystem;

// Masking with 07777 keeps the permission bits and drops the file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts directory entries, showing that no temporary is left next to the file.
std::size_t entries(const fs::path& dir) {
  return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFile, ReplacesWholeAndLeavesOnlyTheFile) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a.json";
  ASSERT_TRUE(replace_file(path, "old").ok());
  // The three forms are default options, a named fresh temporary with mode 0600, and a unique name
  // pattern with mode 0751 and a flush.
  const ReplaceOptions forms[] = {
      {},
      {.temporary = dir.path() / "t", .kind = Temporary::fresh, .mode = 0600, .exact_mode = true},
      {.temporary = dir.path() / ".a.XXXXXX",
       .kind = Temporary::unique,
       .mode = 0751,
       .exact_mode = true,
       .flush = true},
  };
  for (const auto& options : forms) {
    ASSERT_TRUE(replace_file(path, "new", options).ok());
    EXPECT_EQ(MUST(read_file(path)), "new");
    EXPECT_EQ(entries(dir.path()), 1u);
    if (options.exact_mode) {
      EXPECT_EQ(mode_of(path), options.mode);
    }
    // Resetting the contents to "old" makes every pass change the file for real.
    ASSERT_TRUE(replace_file(path, "old").ok());
  }
}

TEST(ReplaceFile, AFailureSaysWhereAndKeepsTheTemporaryOnlyWhenAsked) {
  test::TempDir dir;
  const fs::path path = dir.path() / "a";
  // The target is a non-empty directory, so the rename fails with "Is a directory". The default
  // temporary is the path plus ".tmp", as the check on a.tmp shows.
  fs::create_directory(path / "");  // a folder cannot be renamed over by a file
  fs::create_directory(path / "inside");
  for (bool keep : {false, true}) {
    ReplaceStep step{};
    Status s = replace_file(path, "x", {.keep_temporary = keep}, &step);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(step, ReplaceStep::rename);
    EXPECT_EQ(s.error().full(), "Is a directory");
    EXPECT_EQ(fs::exists(dir.path() / "a.tmp"), keep);
  }
  // What the filler returns fails the write; the file stays as it was.
  ASSERT_TRUE(replace_file(dir.path() / "b", "old").ok());
  ReplaceStep step{};
  // A function can stand in for the contents. Its error becomes the result at the write step, and
  // the temporary is removed.
  Status s = replace_file(
      dir.path() / "b", [](int) -> Status { return Error("full"); }, {}, &step);
  EXPECT_EQ(step, ReplaceStep::write);
  EXPECT_EQ(s.error().full(), "full");
  EXPECT_EQ(MUST(read_file(dir.path() / "b")), "old");
  EXPECT_FALSE(fs::exists(dir.path() / "b.tmp"));
  // A fresh temporary is never written through a link planted under its name.
  fs::create_symlink(dir.path() / "target", dir.path() / "c.tmp");
  ASSERT_TRUE(replace_file(dir.path() / "c", "x", {.kind = Temporary::fresh}).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "target"));
  // A temporary that cannot be made.
  s = replace_file(dir.path() / "none" / "d", "x", {}, &step);
  EXPECT_EQ(step, ReplaceStep::create);
  EXPECT_EQ(s.error().full(), "No such file or directory");
}

}  // namespace
}  // namespace mg
