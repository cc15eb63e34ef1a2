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

  // Reports go to `progress`, which may be empty.
  explicit Heartbeat(ProgressFn progress);

  // The callback the run reports through. Its reports and the repeats pass one lock: they never
  // overlap, and a repeat never follows a newer report.
  const ProgressFn& progress() const { return progress_; }

  // Repeats the last report whenever kRepeatEvery has passed without one, until it is cancelled.
  // The last report of all (done) is never repeated.
  Task<void> beat() const { return beat_on(shared_); }

 private:
  struct Shared {
    std::mutex m;
    ProgressFn inner;
    std::optional<Progress> last;
    Clock::time_point at;
  };
  static Task<void> beat_on(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  ProgressFn progress_;
};

// Runs `work` with `heartbeat` beating beside it on a strand of its own, so that work that holds
// its strand (freeing a large download's state, stamping tens of thousands of files) still leaves
// the page with news. The two are one group: the beat stops when the work ends, and the group ends
// only once both have. An abort reaches both.
template <typename T>
Task<T> with_heartbeat(const Heartbeat& heartbeat, Task<T> work) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::optional<T> out;
  auto run_work = [](Task<T> w, std::optional<T>& o) -> Task<void> {
    o.emplace(co_await std::move(w));
  };
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(asio::make_strand(runtime_executor(ex)), heartbeat.beat(), asio::deferred),
      asio::co_spawn(ex, run_work(std::move(work), out), asio::deferred));
  auto ended = co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto& [order, beaten, worked] = ended;
  // The work ends the group; an abort ends it too, as the exception the work ended with.
  if (worked) std::rethrow_exception(worked);
  co_return std::move(*out);
}

}  // namespace mg::patchkit::apply
