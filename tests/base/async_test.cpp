#include "mg/base/async.hpp"

#include <gtest/gtest.h>

#include "mg/base/error.hpp"

namespace mg {
namespace {

using namespace std::chrono_literals;

Task<Result<int>> half(int n) {
  co_await sleep_for(1ms);
  if (n % 2) co_return Error::format("{} is odd", n);
  co_return n / 2;
}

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
  auto h = spawn(rt.executor(), [](std::atomic<bool>* end) -> Task<void> {
    co_await sleep_for(1h);
    *end = true;
  }(&reached_end));
  EXPECT_FALSE(h.is_finished());
  h.abort();
  h.wait();
  EXPECT_TRUE(h.is_finished());
  EXPECT_FALSE(reached_end);
  TaskHandle empty;
  EXPECT_TRUE(empty.is_finished());
  empty.abort();
}

TEST(Async, RunBlockingReturnsOnTheCallersExecutorWithTheValue) {
  Runtime rt(2, 2);
  auto [v, worker] = block_on(rt.executor(), []() -> Task<std::pair<int, std::thread::id>> {
    std::thread::id worker;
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
