// The run's heartbeat: whenever a while passes without a progress report, the last one goes out
// again, from the first report to the run's end, whatever the run is doing meanwhile.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "mg/base/async.hpp"
#include "mg/patchkit/install.hpp"

namespace mg::patchkit::apply {

// How long the run may go without a report before its last one is repeated.
constexpr std::chrono::milliseconds kRepeatEvery{500};

class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;

  // Reports go to `progress`, which may be empty. The beat runs on a strand of its own beneath
  // `ex` (the runtime's executor beneath the run's strand).
  Heartbeat(ProgressFn progress, const asio::any_io_executor& ex);

  // The callback the run reports through. A report is made on the reporter's thread; one that
  // comes while a repeat is being made waits for that call to return, so reports and repeats
  // never overlap and a repeat never follows a newer report.
  const ProgressFn& progress() const { return progress_; }

  // Repeats the last report whenever kRepeatEvery has passed without one, until stop(). The beat
  // never waits for a report: a beat that comes while a report is being made has nothing to
  // repeat and passes, so a report that takes long holds its own thread alone. The last report of
  // all (done) is never repeated. Runs on executor().
  Task<void> beat() const { return beat_on(shared_); }
  const asio::any_io_executor& executor() const { return shared_->strand; }
  // Ends the beat; from any thread. Cancellation is not used for it: Asio emits a cancellation on
  // the canceller's thread, while the beat runs on a strand of its own.
  void stop() const;

 private:
  struct Shared {
    asio::any_io_executor strand;
    ProgressFn inner;
    std::mutex m;  // held while `inner` is called, and for what follows
    std::optional<Progress> last;
    Clock::time_point at;  // when it came, or when it was last repeated
    // On the strand.
    std::optional<asio::steady_timer> timer;
    bool stopped = false;
  };
  static Task<void> beat_on(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  ProgressFn progress_;
};

// Runs `work` with `heartbeat` beating beside it, so that work that holds its strand (freeing a
// large download's state, stamping tens of thousands of files) still leaves the page with news.
// The two are one group: the work's end, whichever way, stops the beat, and the group ends once
// both have. An abort reaches the work alone, and through it the beat.
template <typename T>
Task<T> with_heartbeat(const Heartbeat& heartbeat, Task<T> work) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<T> out;
  auto run_work = [](Task<T> w, std::optional<T>& o, const Heartbeat& h) -> Task<void> {
    struct StopBeat {
      const Heartbeat& h;
      ~StopBeat() { h.stop(); }
    } stop_beat{h};
    o.emplace(co_await std::move(w));
  };
  // The beat is awaited here, on the run's strand, with no cancellation slot: an abort reaches
  // the work alone.
  auto await_beat = [](const Heartbeat& h) -> Task<void> {
    co_await asio::co_spawn(
        h.executor(), h.beat(),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, await_beat(heartbeat), asio::deferred),
      asio::co_spawn(ex, run_work(std::move(work), out, heartbeat), asio::deferred));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto& [order, beaten, worked] = ended;
  // An abort ends the work, as the exception it ended with.
  if (worked) std::rethrow_exception(worked);
  co_return std::move(*out);
}

}  // namespace mg::patchkit::apply
