#include "apply/heartbeat.hpp"

namespace mg::patchkit::apply {

Heartbeat::Heartbeat(ProgressFn progress, const asio::any_io_executor& ex)
    : shared_(std::make_shared<Shared>()),
      progress_(
          std::make_shared<const std::function<void(Progress)>>([shared = shared_](Progress p) {
            {
              std::lock_guard lock(shared->m);
              shared->last = p;
              shared->at = Clock::now();
              if (shared->calling) {
                shared->waiting.push_back(p);
                return;
              }
              shared->calling = true;
            }
            call(*shared, p);
          })) {
  shared_->strand = asio::make_strand(runtime_executor(ex));
  shared_->inner = std::move(progress);
}

void Heartbeat::call(Shared& shared, Progress first) {
  std::optional<Progress> next = first;
  while (next) {
    if (shared.inner && *shared.inner) (*shared.inner)(*next);
    std::lock_guard lock(shared.m);
    next.reset();
    if (shared.waiting.empty()) {
      shared.calling = false;
    } else {
      next = shared.waiting.front();
      shared.waiting.pop_front();
    }
  }
}

void Heartbeat::stop() const {
  asio::post(shared_->strand, [shared = shared_] {
    shared->stopped = true;
    if (shared->timer) shared->timer->cancel();
  });
}

Task<void> Heartbeat::beat_on(std::shared_ptr<Shared> shared) {
  asio::steady_timer& timer = shared->timer.emplace(shared->strand);
  while (!shared->stopped) {
    Clock::time_point next;
    std::optional<Progress> repeat;
    {
      std::lock_guard lock(shared->m);
      const Clock::time_point now = Clock::now();
      if (!shared->last || shared->last->phase == Phase::done || shared->calling) {
        next = now + kRepeatEvery;
      } else if (now - shared->at < kRepeatEvery) {
        next = shared->at + kRepeatEvery;
      } else {
        repeat = shared->last;
        shared->calling = true;
        shared->at = now;
        next = now + kRepeatEvery;
      }
    }
    if (repeat) call(*shared, *repeat);
    timer.expires_at(next);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  shared->timer.reset();
}

}  // namespace mg::patchkit::apply
