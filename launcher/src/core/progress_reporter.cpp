/*
 * Passes throttled progress reports on to the page as JSON events.
 */
#include "core/progress_reporter.hpp"

namespace mg::launcher {

// throttle_ is started from now_(), which works because now_ is declared before throttle_ and so
// is set first.
ProgressReporter::ProgressReporter(WindowFramework& app, std::function<Clock::time_point()> now)
    : app_(app), now_(std::move(now)), throttle_(now_()) {}

void ProgressReporter::report_progress(patchkit::Progress progress) {
  {
    std::lock_guard lock(mutex_);
    if (!throttle_.pass(progress, now_())) return;
  }
  app_.emit("progress", progress_json(progress));
}

boost::json::object progress_json(const patchkit::Progress& progress) {
  boost::json::object o;
  o["phase"] = patchkit::phase_name(progress.phase);
  o["done"] = progress.done;
  o["total"] = progress.total;
  return o;
}

}  // namespace mg::launcher
