#include <gtest/gtest.h>

#include <fstream>

#include "core/session.hpp"
#include "harness.hpp"
#include "mg/base/file.hpp"
#include "support/fake_site.hpp"

namespace mg::launcher {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeSite;
using testing::Harness;

template <typename F>
bool eventually(F&& f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(Setup, SiteComesFromTheEnvironmentEvenWhenEmpty) {
  {
    // An empty but set variable is used as it is, not replaced by the built-in site.
    Harness h("");
    EXPECT_EQ(h.core.state().api.base_url(), "");
  }
  {
    Harness h(std::nullopt);
    EXPECT_EQ(h.core.state().api.base_url(), MG_SITE_URL);
  }
  {
    Harness h("\xff");  // not valid text: the built-in site
    EXPECT_EQ(h.core.state().api.base_url(), MG_SITE_URL);
  }
}

TEST(Setup, FailsWithoutADataFolderAndReadsTheSettings) {
  testing::TempDir dir;
  Runtime rt(1);
  // An empty data folder path leaves no place for settings, so setup fails.
  testing::TestFramework nowhere{std::filesystem::path()};
  Core bad(nowhere, rt.executor());
  EXPECT_FALSE(bad.setup_core().ok());

  testing::TestFramework app(dir.path() / "a" / "b");
  std::filesystem::create_directories(dir.path() / "a" / "b");
  std::ofstream(dir.path() / "a/b/launcher.json") << R"({"lang":"en","performance":true})";
  Core core(app, rt.executor());
  ASSERT_TRUE(core.setup_core().ok());
  EXPECT_EQ(core.state().settings.lock()->lang, "en");
  EXPECT_TRUE(core.state().settings.lock()->performance);
  EXPECT_EQ(core.state().settings_path, dir.path() / "a/b/launcher.json");
}

TEST(Frame, SizesAndCentresOnlyWithAKnownMonitor) {
  Harness h("http://127.0.0.1:9");
  h.core.size_main_window();
  EXPECT_TRUE(h.app.window_ops().empty());  // no monitor
  h.app.monitor = Monitor{1366, 768, 1.0};
  h.core.size_main_window();
  EXPECT_EQ(h.app.window_ops(), (std::vector<std::string>{"size 1238x691", "center"}));
}

TEST(Frame, CloseWhileAGameRunsOnlyHides) {
  Harness h("http://127.0.0.1:9");
  h.app.visible = true;
  // With no game, handle_close_request answers false; a stored pid makes it hide the window and
  // answer true.
  EXPECT_FALSE(h.core.handle_close_request());
  *h.core.state().game_pid.lock() = 4242;
  EXPECT_TRUE(h.core.handle_close_request());
  EXPECT_FALSE(h.app.visible);
  h.core.handle_tray_menu("open");
  // hide comes from the earlier close; the tray's open then shows, unminimizes and focuses the
  // window.
  EXPECT_EQ(h.app.window_ops(), (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  h.core.handle_tray_menu("Quit");
  // Menu ids match exactly, so Quit in another case does not exit.
  EXPECT_FALSE(h.app.exit_code);
  h.core.handle_tray_menu("quit");
  EXPECT_EQ(h.app.exit_code, 0);
}

TEST(Frame, FallbackShowsAHiddenWindowOnceWithALogLine) {
  CoreConfig t = Harness::quiet_timings();
  t.window_fallback = 50ms;
  {
    Harness h("http://127.0.0.1:9", t);
    h.core.start_background_tasks();
    ASSERT_TRUE(eventually([&] { return h.app.window_ops() == std::vector<std::string>{"show"}; }));
    auto log = MUST(read_file(h.data_dir() / "launcher.log"));
    // The first space ends the time stamp; the rest is the message.
    EXPECT_EQ(log.substr(log.find(' ') + 1), "page never showed the window; showing it\n");
  }
  {
    Harness h("http://127.0.0.1:9", t);
    h.app.visible = true;
    h.core.start_background_tasks();
    // Four fallback periods pass with the window already visible: nothing is shown and no log file
    // is created.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(h.app.window_ops().empty());
    EXPECT_FALSE(std::filesystem::exists(h.data_dir() / "launcher.log"));
  }
}

TEST(Frame, KeepAlivePingsOnlyWhileTheLoginIsValid) {
  FakeSite site;
  site.route("POST", "/api/ping", FakeReply::json(R"({"ok":false,"error":"expired"})"));
  CoreConfig t = Harness::quiet_timings();
  t.keep_alive_period = 30ms;
  Harness h(site.url(), t);
  h.core.start_background_tasks();
  // 150 ms is five keep-alive periods with no token, and no ping is sent in any of them.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(site.count("POST", "/api/ping"), 0u);
  {
    auto s = h.core.state().settings.lock();
    s->token = "tok";
    s->expires = unix_now() + 3600;
  }
  // At least two pings show that pinging goes on once a token appears, not just a single ping.
  ASSERT_TRUE(eventually([&] { return site.count("POST", "/api/ping") >= 2; }));
  auto req = site.requests("POST", "/api/ping").front();
  EXPECT_EQ(req.body, "{}");
  ASSERT_NE(req.header("Authorization"), nullptr);
  EXPECT_EQ(*req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(h.settings().expires > unix_now(), true);  // the answer changes nothing
}

}  // namespace
}  // namespace mg::launcher
