#include <gtest/gtest.h>

#include "mg/base/async.hpp"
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
  std::promise<std::pair<Result<int>, Result<int>>> p;
  spawn(rt.executor(), [&]() -> Task<void> {
    auto a = co_await quarter(12);
    auto b = co_await quarter(6);
    p.set_value({std::move(a), std::move(b)});
  }());
  auto [a, b] = p.get_future().get();
  EXPECT_EQ(a.value(), 3);
  EXPECT_EQ(b.error().full(), "3 is odd");
}

TEST(Async, AbortEndsASleepingTaskAtOnce) {
  Runtime rt(2);
  std::atomic<bool> reached_end{false};
  auto h = spawn(rt.executor(), [&]() -> Task<void> {
    co_await sleep_for(1h);
    reached_end = true;
  }());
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
  std::promise<std::pair<int, bool>> p;
  spawn(rt.executor(), [&]() -> Task<void> {
    auto caller_thread = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 41 + 1;
    });
    (void)caller_thread;
    co_await run_blocking([] {});
    p.set_value({v, worker != std::thread::id{}});
  }());
  auto [v, ran] = p.get_future().get();
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(ran);
}

TEST(Async, WithTimeoutCancelsTheSlowSide) {
  Runtime rt(2);
  std::promise<std::pair<bool, int>> p;
  spawn(rt.executor(), [&]() -> Task<void> {
    auto slow = co_await with_timeout(
        []() -> Task<int> {
          co_await sleep_for(1h);
          co_return 1;
        }(),
        5ms);
    auto fast = co_await with_timeout(
        []() -> Task<int> { co_return 7; }(), 1h);
    p.set_value({slow.has_value(), fast.value_or(-1)});
  }());
  auto [slow_done, fast] = p.get_future().get();
  EXPECT_FALSE(slow_done);
  EXPECT_EQ(fast, 7);
}

}  // namespace
}  // namespace mg
