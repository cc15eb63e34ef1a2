/*
 * The wrapper callback passes each report on, then records it and its time under the mutex.
 * beat_on runs on the strand and repeats the last report once kRepeatEvery has passed since that
 * time. stop posts to the same strand, so stopped and the timer are only touched there.
 */
#include "apply/heartbeat.hpp"

namespace mg::patchkit::apply {

Heartbeat::Heartbeat(ProgressFn progress, const asio::any_io_executor& ex)
    : shared_(std::make_shared<Shared>()),
      progress_(
          std::make_shared<const std::function<void(Progress)>>([shared = shared_](Progress p) {
            std::lock_guard lock(shared->m);
            if (shared->inner && *shared->inner) (*shared->inner)(p);
            shared->last = p;
            shared->at = Clock::now();
          })) {
  // The strand and inner are set after construction, through shared_, which the progress_ lambda
  // already holds. The callback keeps the state alive even past the Heartbeat.
  shared_->strand = asio::make_strand(runtime_executor(ex));
  shared_->inner = std::move(progress);
}

void Heartbeat::stop() const {
  asio::post(shared_->strand, [shared = shared_] {
    shared->stopped = true;
    if (shared->timer) shared->timer->cancel();
  });
}

Task<void> Heartbeat::beat_on(std::shared_ptr<Shared> shared) {
  // cancel() in stop wakes this wait early. as_tuple makes that end return an error code instead
  // of throwing.
  asio::steady_timer& timer = shared->timer.emplace(shared->strand);
  while (!shared->stopped) {
    Clock::time_point next = Clock::now() + kRepeatEvery;
    {
      // A report being made right now is news: there is nothing to repeat.
      std::unique_lock lock(shared->m, std::try_to_lock);
      if (lock.owns_lock() && shared->last && shared->last->phase != Phase::done) {
        const Clock::time_point now = Clock::now();
        if (now - shared->at < kRepeatEvery) {
          // For a report at 0.3 s, a beat at 0.5 s has nothing to repeat and sleeps until 0.8 s.
          next = shared->at + kRepeatEvery;
        } else {
          if (shared->inner && *shared->inner) (*shared->inner)(*shared->last);
          shared->at = now;
          next = now + kRepeatEvery;
        }
      }
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  shared->timer.reset();
}

}  // namespace mg::patchkit::apply
