/*
 * Checks the boot command's snapshot of launcher state in three cases: fresh settings, a signed-in
 * player with an install state on disk and a stored game pid, and an install folder path that is
 * not valid text. Each test builds a Harness and reads the reply of one boot call.
 */
#include <gtest/gtest.h>

#include "core/commands/commands.hpp"
#include "core/session.hpp"
#include "harness.hpp"
#include "mg/patchkit/install_state.hpp"

namespace mg::launcher {
namespace {

namespace json = boost::json;
using testing::Harness;

TEST(Boot, SnapshotBeforeAnyLoginAndWithoutState) {
  Harness h("http://127.0.0.1:9");
  // With no login, no install state and no game, account and installed are null and install_dir
  // falls back to the game folder inside the data folder.
  auto r = h.call("boot");
  ASSERT_TRUE(r.ok);
  json::object want{
      {"account", nullptr},           {"install_dir", (h.data_dir() / "game").string()},
      {"installed", nullptr},         {"lang", ""},
      {"performance", false},         {"running", false},
      {"site", "http://127.0.0.1:9"}, {"version", "0.1.2"}};
  EXPECT_EQ(r.value, json::value(want));
  // Members in ascending key order.
  EXPECT_EQ(json::serialize(r.value),
            R"({"account":null,"install_dir":")" + (h.data_dir() / "game").string() +
                R"(","installed":null,"lang":"","performance":false,"running":false,)"
                R"("site":"http://127.0.0.1:9","version":"0.1.2"})");
}

TEST(Boot, SnapshotOfASignedInPlayerWithAnInstallAndAGame) {
  Harness h("http://127.0.0.1:9");
  auto dir = h.dir.path() / "games" / "mg";
  patchkit::State state;
  // The install state is written through patchkit so that boot reads it back as an install.
  state.manifest = std::string(64, 'a');
  state.version = "1.4.0";
  state.build = 77;
  std::filesystem::create_directories(patchkit::state_dir(dir));
  ASSERT_TRUE(patchkit::write_state(dir, state).ok());
  {
    // The guard is scoped so the settings lock is released before boot reads them.
    auto s = h.core.state().settings.lock();
    *s = Settings{"en", dir, "ana", "tok", unix_now() + 3600, true};
  }
  *h.core.state().game_pid.lock() = 99;
  auto r = h.call("boot");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.at("account"), json::value("ana"));
  EXPECT_EQ(r.value.at("install_dir"), json::value(dir.string()));
  // installed carries only build and version, in key order; the manifest is left out.
  EXPECT_EQ(json::serialize(r.value.at("installed")), R"({"build":77,"version":"1.4.0"})");
  EXPECT_EQ(r.value.at("lang"), json::value("en"));
  EXPECT_EQ(r.value.at("performance"), json::value(true));
  EXPECT_EQ(r.value.at("running"), json::value(true));

  // A login within a minute of its end counts as none; an unreadable state as no install.
  h.core.state().settings.lock()->expires = unix_now() + 30;
  std::filesystem::remove(dir / ".marrowgate" / "state.json");
  // A folder in the file's place makes reading the state fail instead of finding no file.
  std::filesystem::create_directory(dir / ".marrowgate" / "state.json");
  r = h.call("boot");
  EXPECT_TRUE(r.value.at("account").is_null());
  EXPECT_TRUE(r.value.at("installed").is_null());
}

TEST(Boot, InstallFolderWithoutTextFormIsShownLossily) {
  Harness h("http://127.0.0.1:9");
  h.core.state().settings.lock()->install_dir = std::filesystem::path("/g/\xff\xc3\xa9");
  auto r = h.call("boot");
  ASSERT_TRUE(r.ok);
  // The bytes that are not valid text are replaced and the rest is kept, so boot still answers
  // with a string.
  EXPECT_EQ(r.value.at("install_dir"), json::value("/g/\xef\xbf\xbd\xc3\xa9"));
}

}  // namespace
}  // namespace mg::launcher
