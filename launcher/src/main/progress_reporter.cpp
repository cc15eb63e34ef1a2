/*
 * Throttles patch progress events to the page: under a mutex, report_progress emits "progress"
 * only when the phase changes, the counts reach their total, or more than kInterval has passed
 * since the last emit.
 */
#include "main/progress_reporter.hpp"

namespace mg::launcher {

ProgressReporter::ProgressReporter(App& app, std::function<Clock::time_point()> now)
    : app_(app), now_(std::move(now)), last_emit_(now_()) {}

void ProgressReporter::report_progress(patchkit::Progress progress) {
  std::lock_guard lock(mutex_);
  Clock::time_point now = now_();
  // A clock that reads earlier than the last emit counts as no time passed.
  auto since = now > last_emit_ ? now - last_emit_ : Clock::duration::zero();
  // Because done equal to total always emits, a finished phase is never dropped.
  if (progress.phase == last_phase_ && progress.done != progress.total && since <= kInterval)
    return;
  last_phase_ = progress.phase;
  last_emit_ = now;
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
