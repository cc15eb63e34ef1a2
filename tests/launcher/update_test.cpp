#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/progress_reporter.hpp"
#include "core/session.hpp"
#include "harness.hpp"
#include "mg/base/file.hpp"
#include "mg/patchkit/install_lock.hpp"
#include "mg/patchkit/install_state.hpp"
#include "support/patch_server.hpp"

namespace mg::launcher {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using patchkit::Phase;
using patchkit::Progress;
using test::PatchFault;
using test::PatchServer;
using test::TestPublisher;
using testing::Harness;

// A game site whose patch server holds a small signed release, and a launcher signed in to it.
struct UpdateFixture {
  TestPublisher publisher;
  PatchServer server{publisher.dir()};
  std::unique_ptr<Harness> h;
  fs::path install_dir;
  std::string stored_bytes_text;
  std::uint64_t stored_bytes = 0;

  explicit UpdateFixture(bool signed_in = true) {
    fs::path tree = publisher.dir() / "tree";
    test::write_tree(tree,
                     {{"game.bin", std::string(50000, 'g').append("end")}, {"data/a.txt", "a"}});
    auto rel = MUST(publisher.publish(tree, "rel", "1.0", 7));
    stored_bytes = rel.stored_bytes;
    server.set_root(rel.dir);

    CoreConfig t = Harness::quiet_timings();
    t.release_key = publisher.public_key();
    t.patch_fetch.first_wait = 1ms;
    t.patch_fetch.connect_timeout = 2000ms;
    t.patch_fetch.total_timeout = 5000ms;
    h = std::make_unique<Harness>(server.site().url(), t);
    install_dir = h->dir.path() / "games" / "mg";
    auto s = h->core.state().settings.lock();
    s->install_dir = install_dir;
    if (signed_in) {
      s->token = "tok";
      s->expires = unix_now() + 3600;
    }
  }

  // Waits for the job's "update-done" and gives it, once the job has ended: it says it is done
  // just before it ends, and until then a new update is "busy".
  json::value wait_done() {
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < limit) {
      for (const auto& [name, payload] : h->app.emitted()) {
        if (name != "update-done") continue;
        std::optional<TaskHandle> job = *h->core.state().update_handle.lock();
        if (job) job->wait();
        return payload;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no update-done";
    return nullptr;
  }
  std::vector<json::value> events(std::string_view name) {
    std::vector<json::value> out;
    for (const auto& [n, payload] : h->app.emitted())
      if (n == name) out.push_back(payload);
    return out;
  }
};

TEST(Update, RefusesInItsOrder) {
  UpdateFixture f(false);
  auto& state = f.h->core.state();
  // A game runs: refused before anything else, even without a login.
  *state.game_pid.lock() = 42;
  EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("running"));
  state.game_pid.lock()->reset();

  EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("login"));
  {
    auto s = state.settings.lock();
    s->token = "tok";
    s->expires = unix_now() + 3600;
    // A folder that cannot be created: its parent is a file.
    test::write_tree(f.h->dir.path(), {{"afile", "x"}});
    s->install_dir = f.h->dir.path() / "afile" / "game";
  }
  EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("folder"));
  EXPECT_FALSE(state.update_handle.lock()->has_value());

  // A job that never finishes keeps later updates out, even once the login has expired.
  state.settings.lock()->install_dir = f.install_dir;
  f.server.fault("latest.json", PatchFault{.kind = PatchFault::Kind::slow, .delay = 3000ms});
  auto r = f.h->call("update", {{"repair", false}});
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  state.settings.lock()->expires = 0;
  EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("busy"));
  EXPECT_EQ(f.h->call("update", {}).value,
            json::value("invalid argument `repair` of command `update`: missing"));
  EXPECT_TRUE(f.h->call("cancel_update").ok);
  EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("login"));
}

TEST(Update, AnotherProcessInstallingIntoTheFolderMakesItBusy) {
  UpdateFixture f;
  fs::create_directories(f.install_dir);
  {
    auto other = MUST(patchkit::InstallLock::take(f.install_dir));
    EXPECT_EQ(f.h->call("update", {{"repair", false}}).value, json::value("busy"));
    EXPECT_FALSE(f.h->core.state().update_handle.lock()->has_value());
  }
  // The other process starts only once the job has been started: the job says "busy" itself.
  f.server.fault("latest.json", PatchFault{.kind = PatchFault::Kind::slow, .delay = 3000ms});
  auto r = f.h->call("update", {{"repair", false}});
  ASSERT_TRUE(r.ok);
  auto other = MUST(patchkit::InstallLock::take(f.install_dir));
  EXPECT_EQ(json::serialize(f.wait_done()), R"({"error":"busy","ok":false})");
}

TEST(Update, AJobReportsItsPhasesThenItsVersion) {
  UpdateFixture f;
  ASSERT_TRUE(f.h->call("update", {{"repair", false}}).ok);
  json::value done = f.wait_done();
  EXPECT_EQ(json::serialize(done), R"({"ok":true,"version":"1.0"})");
  auto progress = f.events("progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(json::serialize(progress.front()), R"({"phase":"checking","done":0,"total":50004})");
  EXPECT_EQ(json::serialize(progress.back()), R"({"phase":"done","done":1,"total":1})");
  // Every phase's first report reaches the page.
  std::vector<std::string> phases;
  for (const auto& p : progress) {
    std::string phase(p.at("phase").as_string());
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"checking", "downloading", "verifying", "installing",
                                              "done"}));
  EXPECT_EQ(f.h->app.emitted().back().first, "update-done");
  EXPECT_EQ(MUST(read_file(f.install_dir / "data/a.txt")), "a");

  // A finished job's handle stays until the next update replaces it.
  auto& handle = f.h->core.state().update_handle;
  ASSERT_TRUE(handle.lock()->has_value());
  EXPECT_TRUE(f.h->call("update", {{"repair", true}}).ok);
  EXPECT_EQ(f.h->call("check").value.at("current"), json::value(true));
}

TEST(Update, AFailedJobLogsItsChainOnceAndSaysItsCode) {
  UpdateFixture f;
  f.server.fault("latest.json", PatchFault{.kind = PatchFault::Kind::status, .status = 401});
  ASSERT_TRUE(f.h->call("update", {{"repair", false}}).ok);
  EXPECT_EQ(json::serialize(f.wait_done()), R"({"error":"login","ok":false})");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.events("update-done").size(), 1u);
  EXPECT_TRUE(f.events("progress").empty());
  std::string log = MUST(read_file(f.h->data_dir() / "launcher.log"));
  EXPECT_EQ(log.find("update failed: "), log.rfind("update failed: "));
  EXPECT_NE(log.find("update failed: latest.json: HTTP 401"), std::string::npos) << log;
}

TEST(Update, CancelThenUpdateStartsANewJobThatFinishes) {
  UpdateFixture f;
  f.server.random_faults(3, 1.0, {PatchFault{.kind = PatchFault::Kind::slow, .delay = 300ms}});
  ASSERT_TRUE(f.h->call("update", {{"repair", false}}).ok);
  // Cancel while the chunks are on their way.
  auto downloading = [&] {
    for (const auto& p : f.events("progress"))
      if (p.at("phase") == json::value("downloading")) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !downloading(); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(downloading());
  EXPECT_TRUE(f.h->call("cancel_update").value.is_null());
  EXPECT_FALSE(f.h->core.state().update_handle.lock()->has_value());
  auto again = f.h->call("update", {{"repair", false}});
  EXPECT_TRUE(again.ok) << json::serialize(again.value);
  EXPECT_EQ(json::serialize(f.wait_done()), R"({"ok":true,"version":"1.0"})");
  std::this_thread::sleep_for(100ms);
  // The aborted job says nothing more.
  EXPECT_EQ(f.events("update-done").size(), 1u);
  EXPECT_EQ(MUST(read_file(f.install_dir / "game.bin")).size(), 50003u);
}

TEST(Check, ReportsTheReleaseAgainstTheInstalledCopy) {
  UpdateFixture f;
  auto r = f.h->call("check");
  ASSERT_TRUE(r.ok) << json::serialize(r.value);
  EXPECT_EQ(
      json::serialize(r.value),
      fmt::format(R"({{"build":7,"current":false,"installed":null,"latest":"1.0","size":{}}})",
                  f.stored_bytes));

  // A manifest that cannot be fetched only makes the size 0.
  auto manifests = f.server.served();
  std::string manifest_path;
  for (const auto& [path, served] : manifests)
    if (path.starts_with("manifests/")) manifest_path = path;
  ASSERT_FALSE(manifest_path.empty());
  f.server.fault(manifest_path, PatchFault{.kind = PatchFault::Kind::status, .status = 404});
  EXPECT_EQ(f.h->call("check").value.at("size"), json::value(0));
  f.server.clear_faults();

  ASSERT_TRUE(f.h->call("update", {{"repair", false}}).ok);
  f.wait_done();
  f.server.reset_counts();
  r = f.h->call("check");
  EXPECT_EQ(
      json::serialize(r.value),
      R"({"build":7,"current":true,"installed":{"build":7,"version":"1.0"},"latest":"1.0","size":0})");
  EXPECT_EQ(f.server.served(manifest_path).requests, 0u);

  // While a job runs check still answers.
  f.server.fault("latest.json",
                 PatchFault{.kind = PatchFault::Kind::slow, .delay = 500ms, .times = 1});
  ASSERT_TRUE(f.h->call("update", {{"repair", true}}).ok);
  EXPECT_TRUE(f.h->call("check").ok);
}

TEST(Check, RefusesWithTheCodesOfItsFailures) {
  UpdateFixture f(false);
  EXPECT_EQ(f.h->call("check").value, json::value("login"));
  {
    auto s = f.h->core.state().settings.lock();
    s->token = "tok";
    s->expires = unix_now() + 3600;
  }
  f.server.fault("latest.json", PatchFault{.kind = PatchFault::Kind::status, .status = 401});
  EXPECT_EQ(f.h->call("check").value, json::value("login"));
  f.server.fault("latest.json", PatchFault{.kind = PatchFault::Kind::close_before_head});
  EXPECT_EQ(f.h->call("check").value, json::value("offline"));
}

// The reporter with a clock the test moves.
TEST(ProgressReporter, FirstOfAPhaseAndTotalsAlwaysOtherwiseOneIn120ms) {
  testing::TestFramework app("");
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  auto now = t0;
  ProgressReporter reporter(app, [&] { return now; });
  struct Step {
    std::chrono::nanoseconds at;
    Progress report;
    bool emitted;
  };
  const std::vector<Step> steps = {
      {0ns, {Phase::checking, 0, 10}, true},  // the job's first report
      {1ms, {Phase::checking, 1, 10}, false},
      {120ms, {Phase::checking, 2, 10}, false},  // 120 ms after the last emit: dropped
      {120ms + 1ns, {Phase::checking, 3, 10}, true},
      {121ms, {Phase::checking, 10, 10}, true},  // reaches its total
      {121ms, {Phase::checking, 10, 10}, true},
      {122ms, {Phase::downloading, 0, 0}, true},  // a new phase, even with nothing to do
      {123ms, {Phase::downloading, 5, 9}, false},
      {100ms, {Phase::downloading, 6, 9}, false},  // a clock that went back counts as no time
      {400ms, {Phase::downloading, 7, 9}, true},
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    now = t0 + s.at;
    reporter.report_progress(s.report);
    expected += s.emitted;
    ASSERT_EQ(app.emitted().size(), expected) << s.at.count();
  }
  EXPECT_EQ(json::serialize(app.emitted().back().second),
            R"({"phase":"downloading","done":7,"total":9})");
}

// The reporter's lock guards its throttle, not the page's event: a report never waits while
// another is being emitted (in the launcher, each comes from a loop thread).
TEST(ProgressReporter, AReportDoesNotWaitForAnotherBeingEmitted) {
  struct HeldEmit : testing::TestFramework {
    using TestFramework::TestFramework;
    std::promise<void> entered;
    std::shared_future<void> go;
    std::atomic<int> emits{0};
    void emit(std::string_view event, const json::value& payload) override {
      if (emits++ == 0) {
        entered.set_value();
        go.wait();
      }
      TestFramework::emit(event, payload);
    }
  } app{""};
  std::promise<void> release;
  app.go = release.get_future().share();
  ProgressReporter reporter(app);
  std::thread first([&] { reporter.report_progress({Phase::checking, 0, 10}); });
  app.entered.get_future().wait();
  // The first report of a new phase passes the throttle.
  auto second = std::async(std::launch::async, [&] {
    reporter.report_progress({Phase::downloading, 0, 10});
  });
  const bool in_time = second.wait_for(60s) == std::future_status::ready;
  release.set_value();
  first.join();
  second.wait();
  EXPECT_TRUE(in_time) << "a report waited for another being emitted";
  EXPECT_EQ(app.emitted().size(), 2u);
}

}  // namespace
}  // namespace mg::launcher
