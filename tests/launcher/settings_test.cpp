/*
 * Tests the settings reader, writer, save and load against a fixed JSON form. parse_settings takes
 * either an object keyed by member name or a positional array of up to six values, and refuses
 * anything else. settings_json writes a fixed layout with two-space indents. save_settings writes
 * through launcher.tmp with private modes, and load_settings gives defaults for any file it cannot
 * use. Each test builds its files in its own TempDir, so the tests share no state.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <system_error>

#include "support/temp_dir.hpp"

namespace mg::launcher {
namespace {

using test::TempDir;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, since the
// stream then yields no characters.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(Settings, ReaderAcceptsTheDocumentedForms) {
  struct Case {
    std::string text;
    Settings want;
  };
  Settings en;
  en.lang = "en";
  // The fields follow the JSON members' order: lang, install_dir, account, token, expires,
  // performance. expires is the largest 64-bit value, 18446744073709551615.
  Settings full{"pt", std::filesystem::path("/games/mg"), "ana", "tok", 18446744073709551615ull,
                true};
  Settings empty_dir;
  // An empty path is a set install_dir. It differs from the nullopt that Settings{} holds, which
  // is also what JSON null reads as.
  empty_dir.install_dir = std::filesystem::path("");
  // An unknown member is skipped whatever it holds, however deep its objects and lists nest, and
  // the known members around it are still read.
  auto deep = [](int pairs) {
    // Wraps null in `pairs` levels of {"a":[ ... ]}, so each pair adds one object and one list.
    // For example, deep(2) gives {"a":[{"a":[null]}]}.
    std::string out;
    for (int i = 0; i < pairs; ++i)
      out += R"({"a":[)";
    out += "null";
    for (int i = 0; i < pairs; ++i)
      out += "]}";
    return out;
  };
  Settings pt_tok;
  pt_tok.lang = "pt";
  pt_tok.token = "tok";
  // deep(5000) nests 10000 levels, beyond the depth the reader descends to. It is still skipped,
  // and lang and token after it are still read. An escaped character in a text reads as the
  // character it names.
  const Case cases[] = {
      {R"({"lang":"en","deep":)" + deep(50) + "}", en},
      {R"({"lang":"pt","deep":)" + deep(128) + R"(,"token":"tok"})", pt_tok},
      {R"({"lang":"pt","deep":)" + deep(5000) + R"(,"token":"tok"})", pt_tok},
      {R"({"deep":[)" + deep(200) + "," + deep(70) + R"(],"lang":"pt","token":"tok"})", pt_tok},
      {R"({"x":-1.5e300,"y":null,"z":true,"w":"\u0000","lang":"en","v":-0})", en},
      {R"({"lang":"en"})", en},
      {" \t\r\n{\"lang\":\"en\"}\n\r\t ", en},
      {R"({"lang":"pt","install_dir":"/games/mg","account":"ana","token":"tok",)"
       R"("expires":18446744073709551615,"performance":true})",
       full},
      {R"(["pt","/games/mg","ana","tok",18446744073709551615,true])", full},
      {R"(["en"])", en},
      {R"({"lang":"en","extra":{"nested":[1,{"x":null}]},"Lang":5})", en},
      {R"({"install_dir":""})", empty_dir},
      {R"({"install_dir":null})", Settings{}},
      {R"({"lang":"\u0065n"})", en},
      {R"({})", Settings{}},
  };
  // ASSERT stops at the first refused text and prints it with the full error.
  for (const auto& c : cases) {
    auto got = parse_settings(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().full();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(Settings, ReaderRefusesEverythingElse) {
  const char* bad[] = {
      "\xef\xbb\xbf{}",                       // byte-order mark
      R"({"expires":-1})",                    // negative
      R"({"expires":1.0})",                   // fraction
      R"({"expires":1e3})",                   // exponent
      R"({"expires":-0})",                    // minus zero
      R"({"expires":18446744073709551616})",  // beyond 64 bits
      R"({"expires":"5"})",                   // string
      R"({"lang":null})",                     // null text
      R"({"performance":"true"})",            // wrong type
      R"({"token":"a","token":"b"})",         // a member twice
      R"({"lang":"en"} x)",                   // trailing text
      R"({"lang":"en"}{})",                   // a second value
      R"(["en",null,"","",0,false,1])",       // a seventh element
      R"([["en"]])",                          // nested value in the array form
      R"({"lang":["en"]})",                   // compound value for a text
      R"("en")",
      "42",
      "null",
      "",                          // not a record
      R"({"lang":"\ud800"})",      // lone surrogate
      "{\"lang\":\"\xff\"}",       // not UTF-8
      R"({"lang":"en",})",         // trailing comma
      R"({"lang":"en"} // note)",  // comment
  };
  // expires takes only a plain non-negative integer that fits 64 bits. Here -0 is refused, while
  // the unknown member v:-0 above was accepted, because unknown members are only checked to be
  // JSON.
  for (const char* text : bad)
    EXPECT_FALSE(parse_settings(text).ok()) << text;
  // A skipped member deeper than the reader descends is still checked to be JSON.
  std::string deep = R"({"lang":"en","deep":)";
  // 300 opening brackets go past the reader's descent depth. The leading zero in 01 is not valid
  // JSON, so the text is refused.
  deep += std::string(300, '[') + "01" + std::string(300, ']') + "}";
  EXPECT_FALSE(parse_settings(deep).ok());
  // 1e999 overflows a double, and the text is refused even though it sits inside a skipped member.
  deep = R"({"lang":"en","deep":)" + std::string(300, '[') + "1e999" + std::string(300, ']') + "}";
  EXPECT_FALSE(parse_settings(deep).ok());
}

TEST(Settings, WriterIsExact) {
  // A default Settings writes install_dir as null and every text as empty, with two-space indents
  // and no trailing newline.
  EXPECT_EQ(MUST(settings_json(Settings{})),
            "{\n  \"lang\": \"\",\n  \"install_dir\": null,\n  \"account\": \"\",\n"
            "  \"token\": \"\",\n  \"expires\": 0,\n  \"performance\": false\n}");
  Settings s{"pt", std::filesystem::path("C:\\Jogos\\\"MG\"\n"), "Zé\x01", "t", 42, true};
  EXPECT_EQ(MUST(settings_json(s)),
            "{\n  \"lang\": \"pt\",\n  \"install_dir\": \"C:\\\\Jogos\\\\\\\"MG\\\"\\n\",\n"
            "  \"account\": \"Zé\\u0001\",\n  \"token\": \"t\",\n  \"expires\": 42,\n"
            "  \"performance\": true\n}");
  Settings bad;
  // A path byte that is not UTF-8 makes writing fail instead of producing invalid JSON.
  bad.install_dir = std::filesystem::path("/tmp/\xff");
  EXPECT_FALSE(settings_json(bad).ok());
}

TEST(Settings, SaveAndLoadRoundTripWithPrivateModes) {
  TempDir dir;
  // The sub folder does not exist yet, so save_settings has to create it; its mode is checked
  // below.
  auto path = dir.path() / "sub" / "launcher.json";
  Settings s{"en", std::filesystem::path("/g"), "ana", "secret", 99, true};
  ASSERT_TRUE(save_settings(s, path).ok());
  EXPECT_EQ(load_settings(path), s);
  EXPECT_EQ(read_file(path), MUST(settings_json(s)));
  // No temporary file is left beside the target after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "launcher.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared. 0600 limits the file, token included, to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Settings, MissingOrCorruptFileGivesDefaultsAndStaysUntouched) {
  TempDir dir;
  auto path = dir.path() / "launcher.json";
  EXPECT_EQ(load_settings(path), Settings{});
  std::filesystem::create_directory(dir.path() / "folder");
  // A folder in the file's place also loads as defaults.
  EXPECT_EQ(load_settings(dir.path() / "folder"), Settings{});
  std::ofstream(path) << R"({"token":"a","token":"b"})";
  // A duplicate member makes the file unusable. Load gives defaults and, as the next line checks,
  // leaves the file's bytes as they were.
  EXPECT_EQ(load_settings(path), Settings{});
  EXPECT_EQ(read_file(path), R"({"token":"a","token":"b"})");
}

TEST(Settings, FailedSaveKeepsTheOldFile) {
  TempDir dir;
  auto path = dir.path() / "launcher.json";
  Settings old;
  old.lang = "pt";
  ASSERT_TRUE(save_settings(old, path).ok());
  // A folder in the temporary file's place makes the write fail, for root as well.
  std::filesystem::create_directory(dir.path() / "launcher.tmp");
  Settings next;
  next.lang = "en";
  EXPECT_FALSE(save_settings(next, path).ok());
  // The failed save left the old launcher.json with its lang of pt.
  EXPECT_EQ(load_settings(path).lang, "pt");
  // A parent that is a file fails before anything is written.
  EXPECT_FALSE(save_settings(next, path / "launcher.json").ok());
}

TEST(Settings, ASaveIntoAFolderThatCannotBeWrittenNamesTheFileAndWhatToDo) {
  TempDir dir;
  auto path = dir.path() / "launcher.json";
  Settings old;
  old.lang = "pt";
  ASSERT_TRUE(save_settings(old, path).ok());
  // An administrator writes whatever the modes say: the folder is mounted again read-only.
  int err = EACCES;
  const char* folder = dir.path().c_str();
  if (::geteuid() == 0) {
    err = EROFS;
    if (::mount(folder, folder, nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot mount";
    if (::mount(nullptr, folder, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(folder, MNT_DETACH);
      GTEST_SKIP() << "cannot mount the folder read-only";
    }
  } else {
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  }
  Settings next;
  next.lang = "en";
  Status saved = save_settings(next, path);
  // Restores the folder before any ASSERT can return early, so TempDir can still remove it.
  if (err == EROFS) {
    ::umount2(folder, MNT_DETACH);
  } else {
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  }
  ASSERT_FALSE(saved.ok());
  // The message names the path, gives the system's text for the error code, and says what to do.
  EXPECT_EQ(saved.error().full(),
            fmt::format("cannot save {}: {}; make its folder writable", path.string(),
                        std::error_code(err, std::system_category()).message()));
  EXPECT_EQ(load_settings(path).lang, "pt");
}

TEST(Settings, LinksAndOtherFilesAreNeitherReadNorWrittenThrough) {
  namespace fs = std::filesystem;
  // What stands in the place of launcher.json or launcher.tmp before the launcher starts and
  // saves. "elsewhere" is another file with settings of its own; "nowhere" does not exist.
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> place;
    bool json_left_alone;  // launcher.json is not a regular file: left as it is, the save fails
  };
  // The first three cases put something at launcher.tmp; the save must not write through it, and
  // launcher.json ends up as a regular file. The last four put a non-regular entry at
  // launcher.json itself, which is neither followed nor replaced.
  const Case cases[] = {
      {"launcher.tmp links to a file",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "launcher.tmp"); }, false},
      {"launcher.tmp links to nothing",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "launcher.tmp"); }, false},
      {"launcher.tmp is a hard link",
       [](const fs::path& d) { fs::create_hard_link(d / "elsewhere", d / "launcher.tmp"); }, false},
      {"launcher.json links to a file",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "launcher.json"); }, true},
      {"launcher.json links to nothing",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "launcher.json"); }, true},
      {"launcher.json is a FIFO",
       [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "launcher.json").c_str(), 0600), 0); },
       true},
      {"launcher.json is a folder",
       [](const fs::path& d) { fs::create_directory(d / "launcher.json"); }, true},
  };
  const std::string theirs = R"({"lang":"pt","token":"theirs"})";
  const Settings mine{"en", std::nullopt, "ana", "secret", 99, false};
  for (const auto& c : cases) {
    TempDir dir;
    auto path = dir.path() / "launcher.json";
    std::ofstream(dir.path() / "elsewhere") << theirs;
    c.place(dir.path());
    // Uses symlink_status so a link is recorded as a link, not as its target; the type is compared
    // again after the save.
    fs::file_type placed = fs::symlink_status(path).type();

    EXPECT_EQ(load_settings(path), Settings{}) << c.what;
    Status saved = save_settings(mine, path);
    EXPECT_EQ(saved.ok(), !c.json_left_alone) << c.what;
    // In every case the file a link points to keeps its contents, and a dangling target is never
    // created.
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), theirs) << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere"))) << c.what;
    std::string log = read_file(dir.path() / "launcher.log");
    if (c.json_left_alone) {
      EXPECT_EQ(fs::symlink_status(path).type(), placed) << c.what;
      EXPECT_NE(saved.error().full().find("is not a regular file"), std::string::npos) << c.what;
      // One line, from the start (load); the caller of a save logs its failures itself.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
      EXPECT_NE(log.find(path.string() + " is not a regular file"), std::string::npos) << log;
    } else {
      EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular) << c.what;
      EXPECT_EQ(load_settings(path), mine) << c.what;
      // launcher.tmp is gone, including the hard link, while elsewhere, its other name, keeps
      // theirs.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "launcher.tmp"))) << c.what;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
      EXPECT_EQ(log, "") << c.what;
    }
  }
}

}  // namespace
}  // namespace mg::launcher
