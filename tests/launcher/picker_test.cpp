#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/file_url.hpp"
#include "core/settings.hpp"
#include "harness.hpp"
#include "mg/base/file.hpp"

namespace mg::launcher {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::Harness;

std::string settings_text(Harness& h) {
  auto r = read_file(h.core.state().settings_path);
  return r ? *r : std::string("<none>");
}

TEST(PickInstallDir, BusyWhileTheGameRunsOrAnUpdateIsUnfinished) {
  Harness h("http://127.0.0.1:9");
  h.app.picked = PickedFolder{"/games/mg", false};
  {
    *h.core.state().game_pid.lock() = 4242u;
    auto r = h.call("pick_install_dir");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "busy");
    h.core.state().game_pid.lock()->reset();
  }
  TaskHandle job = spawn(h.core.executor(), sleep_for(std::chrono::hours(1)));
  *h.core.state().update_handle.lock() = job;
  auto r = h.call("pick_install_dir");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "busy");
  EXPECT_EQ(h.app.picker_opened, 0);
  EXPECT_EQ(settings_text(h), "<none>");

  // A finished job whose handle is still stored does not count.
  job.abort();
  job.wait();
  r = h.call("pick_install_dir");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "/games/mg");
  EXPECT_EQ(h.app.picker_opened, 1);
}

TEST(PickInstallDir, AnOpenPickerHoldsNoThread) {
  // More pickers open at once than the runtime has threads of either kind: each waits for the
  // player without holding one, and the runtime keeps answering other commands meanwhile.
  Harness h("http://127.0.0.1:9");
  h.app.hold_pickers = true;
  constexpr int kOpen = 5;
  std::vector<std::future<testing::Reply>> calls;
  for (int i = 0; i < kOpen; ++i)
    calls.push_back(h.start("pick_install_dir"));
  auto all_open = [&] { return h.app.open_pickers() == kOpen; };
  for (int waited = 0; !all_open() && waited < 600; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(all_open()) << h.app.open_pickers() << " pickers open";
  auto news = h.call("news");
  EXPECT_FALSE(news.ok);
  EXPECT_EQ(news.value, "offline");

  // The player closes them, on a thread that is none of the runtime's; each call answers the
  // folder chosen in its own picker.
  std::vector<PickedFolder> folders;
  std::set<std::string> chosen;
  for (int i = 0; i < kOpen; ++i) {
    folders.push_back({fmt::format("/games/{}", i), false});
    chosen.insert(folders.back().value);
  }
  h.app.close_pickers(folders);
  std::set<std::string> answered;
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    testing::Reply r = call.get();
    EXPECT_TRUE(r.ok);
    if (r.value.is_string()) answered.insert(std::string(r.value.get_string()));
  }
  EXPECT_EQ(answered, chosen);
  ASSERT_TRUE(h.settings().install_dir);
  EXPECT_TRUE(chosen.contains(h.settings().install_dir->string()));
}

TEST(PickInstallDir, CancelStoresNothing) {
  Harness h("http://127.0.0.1:9");
  h.app.picked = std::nullopt;
  auto r = h.call("pick_install_dir");
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  EXPECT_EQ(h.app.picker_opened, 1);
  EXPECT_FALSE(h.settings().install_dir);
  EXPECT_EQ(settings_text(h), "<none>");
}

TEST(PickInstallDir, StoresAndSavesTheChosenFolder) {
  Harness h("http://127.0.0.1:9");
  struct Case {
    PickedFolder picked;
    std::string path;
  };
  const Case cases[] = {
      {{"/home/ana/Jogos/Marrowgate", false}, "/home/ana/Jogos/Marrowgate"},
      // The same folder again is stored and saved again.
      {{"/home/ana/Jogos/Marrowgate", false}, "/home/ana/Jogos/Marrowgate"},
      // A local path is taken as it is, even when it is no file URL's path form.
      {{"relative/dir with %20", false}, "relative/dir with %20"},
      {{"file:///home/ana/Meus%20Jogos/mg%C3%A9", true}, "/home/ana/Meus Jogos/mgé"},
      {{"file://localhost/srv/mg", true}, "/srv/mg"},
  };
  for (const auto& c : cases) {
    fs::remove(h.core.state().settings_path);
    h.app.picked = c.picked;
    auto r = h.call("pick_install_dir");
    EXPECT_TRUE(r.ok) << c.picked.value;
    EXPECT_EQ(r.value, json::value(c.path)) << c.picked.value;
    EXPECT_EQ(h.settings().install_dir, std::optional<fs::path>(c.path));
    EXPECT_EQ(load_settings(h.core.state().settings_path).install_dir,
              std::optional<fs::path>(c.path));
  }
}

TEST(PickInstallDir, AnAnswerThatNamesNoLocalFolderIsRefused) {
  Harness h("http://127.0.0.1:9");
  h.app.picked = PickedFolder{"/kept", false};
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  const std::string saved = settings_text(h);
  const PickedFolder refused[] = {
      {"smb://server/share/games", true},
      {"file://server/share", true},
      {"file:///a%2Fb", true},
      {"not a url", true},
      {"file:///bad%zzescape", true},
      // Names that are not UTF-8 text: the settings file could not hold them.
      {"/home/ana/Jogos/caf\xe9", false},
      {"file:///home/ana/caf%E9", true},
  };
  for (const auto& picked : refused) {
    h.app.picked = picked;
    auto r = h.call("pick_install_dir");
    EXPECT_FALSE(r.ok) << picked.value;
    EXPECT_EQ(r.value, "folder") << picked.value;
  }
  EXPECT_EQ(h.settings().install_dir, std::optional<fs::path>("/kept"));
  EXPECT_EQ(settings_text(h), saved);
  // Nothing unusable was stored: later saves still work.
  h.app.picked = PickedFolder{"/next", false};
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  EXPECT_EQ(load_settings(h.core.state().settings_path).install_dir,
            std::optional<fs::path>("/next"));
}

TEST(PickInstallDir, ASettingsFileThatCannotBeWrittenKeepsTheChoiceForThisRun) {
  Harness h("http://127.0.0.1:9");
  h.app.picked = PickedFolder{"/first", false};
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  const std::string saved = settings_text(h);
  // A folder in the temporary file's place makes the save fail, for root as well.
  fs::path tmp = h.core.state().settings_path;
  tmp.replace_extension("tmp");
  fs::create_directories(tmp / "x");
  h.app.picked = PickedFolder{"/second", false};
  auto r = h.call("pick_install_dir");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.value, "/second");
  EXPECT_EQ(h.settings().install_dir, std::optional<fs::path>("/second"));
  EXPECT_EQ(settings_text(h), saved);
  // A later start reads the folder stored before.
  EXPECT_EQ(load_settings(h.core.state().settings_path).install_dir,
            std::optional<fs::path>("/first"));

  // The failure is logged with its reason, once while saves keep failing for it; once a save
  // succeeds, the next failure is logged again.
  auto failures = [&] {
    auto log = read_file(h.data_dir() / "launcher.log");
    std::string line =
        fmt::format(" cannot save {}: Is a directory\n", h.core.state().settings_path.string());
    std::size_t n = 0;
    for (auto at = log ? log->find(line) : std::string::npos; at != std::string::npos;
         at = log->find(line, at + 1))
      ++n;
    return n;
  };
  h.app.picked = PickedFolder{"/third", false};
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  EXPECT_EQ(failures(), 1u);
  fs::remove_all(tmp);
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  EXPECT_EQ(load_settings(h.core.state().settings_path).install_dir,
            std::optional<fs::path>("/third"));
  fs::create_directories(tmp / "x");
  ASSERT_TRUE(h.call("pick_install_dir").ok);
  EXPECT_EQ(failures(), 2u);
}

TEST(FileUrl, TurnsLocalFileUrlsIntoPaths) {
  struct Case {
    const char* url;
    const char* path;  // null: refused
  };
  const Case cases[] = {
      {"file:///", "/"},
      {"file:///home/ana/a%20b", "/home/ana/a b"},
      {"FILE:///x", "/x"},
      {"file://LocalHost/x/y/", "/x/y/"},
      {"file:/x", "/x"},
      {"file:///caf%C3%A9/%25", "/café/%"},
      {"file://host/x", nullptr},
      {"file://user@localhost/x", nullptr},
      {"file://localhost:8/x", nullptr},
      {"file:///x?y", nullptr},
      {"file:///x#y", nullptr},
      {"file:///x%00y", nullptr},
      {"file:///x%2fy", nullptr},
      {"file:///x%4", nullptr},
      {"file:relative", nullptr},
      {"http://localhost/x", nullptr},
      {"/plain/path", nullptr},
  };
  for (const auto& c : cases) {
    auto r = file_url_to_path(c.url);
    if (c.path) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().full();
      EXPECT_EQ(r->string(), c.path) << c.url;
    } else {
      EXPECT_FALSE(r) << c.url;
    }
  }
}

}  // namespace
}  // namespace mg::launcher
