#include "apply/heartbeat.hpp"

namespace mg::patchkit::apply {

Heartbeat::Heartbeat(ProgressFn progress)
    : shared_(std::make_shared<Shared>()),
      progress_(
          std::make_shared<const std::function<void(Progress)>>([shared = shared_](Progress p) {
            std::lock_guard lock(shared->m);
            if (shared->inner && *shared->inner) (*shared->inner)(p);
            shared->last = p;
            shared->at = Clock::now();
          })) {
  shared_->inner = std::move(progress);
}

Task<void> Heartbeat::beat_on(std::shared_ptr<Shared> shared) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    Clock::time_point next;
    {
      std::lock_guard lock(shared->m);
      const Clock::time_point now = Clock::now();
      if (!shared->last || shared->last->phase == Phase::done) {
        next = now + kRepeatEvery;
      } else if (now - shared->at < kRepeatEvery) {
        next = shared->at + kRepeatEvery;
      } else {
        if (shared->inner && *shared->inner) (*shared->inner)(*shared->last);
        shared->at = now;
        next = now + kRepeatEvery;
      }
    }
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace mg::patchkit::apply
