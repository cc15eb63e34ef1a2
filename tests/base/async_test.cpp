/*
 * Tests the coroutine runtime. Task coroutines run on a Runtime's executor and are driven to the
 * end from a plain thread with block_on, or started with spawn. spawn returns a TaskHandle that
 * can be aborted, waited on from a thread, or awaited from another task through until_finished.
 * run_blocking runs a callable away from the calling thread and resumes the caller with its value,
 * and with_timeout gives a task a deadline. Errors pass out of coroutines through Result and
 * CO_TRY_INTO, as TRY passes them out of plain functions.
 */
#include "mg/base/async.hpp"

#include <gtest/gtest.h>

#include <future>

#include "mg/base/error.hpp"

namespace mg {
namespace {

using namespace std::chrono_literals;

// half sleeps before it answers, so each call suspends and is resumed on the runtime rather than
// finishing inline.
Task<Result<int>> half(int n) {
  co_await sleep_for(1ms);
  if (n % 2) co_return Error::format("{} is odd", n);
  co_return n / 2;
}

// quarter(12) runs half(12) to get 6, then half(6) to get 3. quarter(6) gets 3 from half(6), then
// half(3) fails with "3 is odd", and CO_TRY_INTO returns that error from quarter with nothing
// added.
Task<Result<int>> quarter(int n) {
  CO_TRY_INTO(int h, co_await half(n));
  CO_TRY_INTO(int q, co_await half(h));
  co_return q;
}

TEST(Async, CoTryPropagatesInCoroutines) {
  Runtime rt(2);
  EXPECT_EQ(block_on(rt.executor(), quarter(12)).value(), 3);
  EXPECT_EQ(block_on(rt.executor(), quarter(6)).error().full(), "3 is odd");
}

TEST(Async, AbortEndsASleepingTaskAtOnce) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  // The task sleeps for an hour, so only the abort can end it within the test. reached_end staying
  // false shows the coroutine ended where it was suspended and was never resumed past the sleep.
  auto h = spawn(rt.executor(), [](std::atomic<bool>* end) -> Task<void> {
    co_await sleep_for(1h);
    *end = true;
  }(&reached_end));
  EXPECT_FALSE(h.is_finished());
  h.abort();
  h.wait();
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(reached_end);
  // A default-constructed handle counts as finished, and aborting it has no effect.
  TaskHandle empty;
  EXPECT_TRUE(empty.is_finished());
  empty.abort();
}

TEST(Async, UntilFinishedWaitsOnTheRuntimeAndAnAbortEndsTheWait) {
  Runtime rt(2);
  auto sleeper = [](std::atomic<bool>* end) -> Task<void> {
    co_await sleep_for(1h);
    *end = true;
  };
  // waiter takes the handle by value, so a and b each hold a copy for the same job.
  auto waiter = [](TaskHandle job, std::atomic<bool>* resumed) -> Task<void> {
    co_await job.until_finished();
    *resumed = true;
  };
  std::atomic<bool> job_end{false}, first{false}, second{false};
  auto job = spawn(rt.executor(), sleeper(&job_end));
  auto a = spawn(rt.executor(), waiter(job, &first));
  auto b = spawn(rt.executor(), waiter(job, &second));
  // Aborting b while it waits ends b alone. The job keeps sleeping and a keeps waiting, which is
  // why a is still unfinished afterwards.
  b.abort();
  b.wait();
  EXPECT_FALSE(second);
  EXPECT_FALSE(a.is_finished());
  // Ending the job by abort still completes a's until_finished, so first turns true even though
  // the job never reached its last line.
  job.abort();
  a.wait();
  EXPECT_TRUE(first);
  EXPECT_FALSE(job_end);
  // A task that has ended is not waited for.
  std::atomic<bool> third{false};
  spawn(rt.executor(), waiter(job, &third)).wait();
  EXPECT_TRUE(third);
}

TEST(Async, StoppingTheRuntimeEndsEveryWaitForATaskThatCannotEnd) {
  // A job aborted while its blocking work runs ends only when it resumes on the loop. The loop
  // stops first: a task waiting for it on the runtime and a thread waiting for it must both be
  // let go, and nothing may keep the runtime's threads.
  auto rt = std::make_unique<Runtime>(2, 2);
  // inside reports that the blocking work has started, and release holds it there, so the abort
  // below lands while that work is running.
  std::promise<void> release, inside;
  std::shared_future<void> released = release.get_future().share();
  auto job =
      spawn(rt->executor(), [](std::shared_future<void> r, std::promise<void>* in) -> Task<void> {
        auto work = [r, in] {
          in->set_value();
          r.wait();
        };
        co_await run_blocking(std::move(work));
      }(released, &inside));
  inside.get_future().wait();
  job.abort();
  auto next =
      spawn(rt->executor(), [](TaskHandle j) -> Task<void> { co_await j.until_finished(); }(job));
  // outside waits from a plain thread and next waits from a task on the runtime, and the test
  // needs both to be let go.
  auto outside = std::async(std::launch::async, [job] { job.wait(); });
  auto stopped = std::async(std::launch::async, [&rt] { rt->stop(); });
  // release is set only after stop has been started, so the work may end before or after the loop
  // stops, and the checks below hold in either order.
  release.set_value();
  // A hang aborts the whole process after 20 seconds instead of leaving the test run stuck.
  if (stopped.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "the runtime did not stop";
    std::abort();
  }
  if (outside.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "a thread still waits for a task the runtime dropped";
    std::abort();
  }
  EXPECT_TRUE(job.is_finished());
  // The waiting task has ended either way: resumed, when the job ended before the runtime stopped,
  // or dropped with the runtime.
  EXPECT_TRUE(next.is_finished());
  // The runtime is destroyed here, while the handles job and next are still in scope.
  rt.reset();
}

TEST(Async, RunBlockingReturnsOnTheCallersExecutorWithTheValue) {
  Runtime rt(2, 2);
  auto [v, worker] = block_on(rt.executor(), []() -> Task<std::pair<int, std::thread::id>> {
    std::thread::id worker;
    // The first callable returns a value and records the thread it ran on. The second returns
    // nothing, showing that a void callable can be awaited too.
    int v = co_await run_blocking([&worker] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    co_await run_blocking([] {});
    co_return std::pair{v, worker};
  }());
  EXPECT_EQ(v, 42);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_NE(worker, std::thread::id{});
}

TEST(Async, WithTimeoutCancelsTheSlowSide) {
  Runtime rt(2);
  auto [slow_done, fast] = block_on(rt.executor(), []() -> Task<std::pair<bool, int>> {
    // The slow side sleeps an hour against a 5 ms limit, so its result is empty. The fast side
    // returns 7 well inside its hour.
    auto slow = co_await with_timeout(
        []() -> Task<int> {
          co_await sleep_for(1h);
          co_return 1;
        }(),
        5ms);
    auto fast = co_await with_timeout([]() -> Task<int> { co_return 7; }(), 1h);
    co_return std::pair{slow.has_value(), fast.value_or(-1)};
  }());
  EXPECT_FALSE(slow_done);
  EXPECT_EQ(fast, 7);
}

}  // namespace
}  // namespace mg

namespace mg {
namespace {

// The blocking callable returns a Result, and run_blocking hands it back whole. On failure,
// context puts "cannot read x" in front of the original message.
Task<Result<std::string>> read_or_explain(bool fail) {
  auto r = co_await run_blocking([fail]() -> Result<std::string> {
    if (fail) return Error("No such file or directory");
    return std::string(100, 'x');
  });
  if (!r) co_return std::move(r).error().context("cannot read x");
  co_return std::move(r).value();
}

TEST(Async, RunBlockingCarriesResults) {
  Runtime rt(2, 2);
  EXPECT_EQ(block_on(rt.executor(), read_or_explain(false)).value(), std::string(100, 'x'));
  EXPECT_EQ(block_on(rt.executor(), read_or_explain(true)).error().full(),
            "cannot read x: No such file or directory");
}

}  // namespace
}  // namespace mg
