// A launcher core wired to a stand-in window framework, a temporary data folder and (optionally)
// a fake game site, with a helper that runs one page command and waits for its answer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <future>

#include "core/core.hpp"
#include "support/temp_dir.hpp"
#include "test_framework.hpp"

namespace mg::launcher::testing {

using mg::test::TempDir;

struct Reply {
  bool handled = false;
  bool ok = false;
  boost::json::value value;
};

class Harness {
 public:
  // `site` becomes MARROWGATE_SITE for setup; nullopt leaves the variable unset.
  explicit Harness(std::optional<std::string> site, CoreConfig timings = quiet_timings())
      : runtime_(2, 2), app(dir.path() / "data"), core(app, runtime_.executor(), timings) {
    if (site) {
      ::setenv("MARROWGATE_SITE", site->c_str(), 1);
    } else {
      ::unsetenv("MARROWGATE_SITE");
    }
    EXPECT_TRUE(core.setup_core().ok());
  }

  static CoreConfig quiet_timings() {
    CoreConfig t;
    t.window_fallback = std::chrono::hours(1);
    t.keep_alive_period = std::chrono::hours(1);
    return t;
  }

  // Starts one page command; the future gets its answer (at once for a name no command has).
  std::future<Reply> start(std::string_view name, boost::json::object args = {}) {
    auto done = std::make_shared<std::promise<Reply>>();
    auto fut = done->get_future();
    bool handled =
        core.invoke_handler(name, std::move(args), [done](bool ok, boost::json::value v) {
          done->set_value(Reply{true, ok, std::move(v)});
        });
    if (!handled) done->set_value(Reply{});
    return fut;
  }

  Reply call(std::string_view name, boost::json::object args = {}) {
    auto fut = start(name, std::move(args));
    if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "command " << name << " never answered";
      return Reply{true, false, nullptr};
    }
    return fut.get();
  }

  // As the launcher does: the runtime stops, ending every task, before the app goes away. No task
  // made a window request that would have waited for the window's thread.
  ~Harness() {
    runtime_.stop();
    EXPECT_EQ(app.waiting_requests(), std::vector<std::string>{});
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Settings settings() { return *core.state().settings.lock(); }
  std::filesystem::path data_dir() const { return dir.path() / "data"; }

  TempDir dir;

 private:
  Runtime runtime_;

 public:
  TestFramework app;
  Core core;
};

}  // namespace mg::launcher::testing
