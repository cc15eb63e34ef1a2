// The update job's progress reporter: passes an install run's reports on to the page as
// "progress" events, at most one per 120 ms within a phase, besides the first report of every
// phase and every report that reaches its total.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "core/window_framework.hpp"
#include "mg/patchkit/install.hpp"
#include "mg/patchkit/progress_throttle.hpp"

namespace mg::launcher {

class ProgressReporter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kInterval = patchkit::ProgressThrottle::kInterval;

  // `now` reads the clock; tests give their own.
  explicit ProgressReporter(WindowFramework& app,
                            std::function<Clock::time_point()> now = Clock::now);

  // Called from any thread, one report at a time (as an install run makes them): the lock guards
  // the throttle alone, and no caller waits while another emits.
  void report_progress(patchkit::Progress progress);

 private:
  WindowFramework& app_;
  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  patchkit::ProgressThrottle throttle_;
};

// The "progress" event's payload: {"phase": name, "done": n, "total": n}, in that order.
boost::json::object progress_json(const patchkit::Progress& progress);

}  // namespace mg::launcher
