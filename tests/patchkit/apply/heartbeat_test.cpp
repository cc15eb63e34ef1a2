#include "apply/heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace mg::patchkit::apply {
namespace {

using namespace std::chrono_literals;

// Work that holds its strand's thread (as freeing a large download's state does) still leaves the
// page with news: the repeats come from beside it. The run's last report is never repeated.
TEST(Heartbeat, RepeatsTheLastReportWhileTheWorkHoldsItsThreadButNeverTheLastOfAll) {
  Runtime runtime;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Progress> seen;
  auto progress = std::make_shared<const std::function<void(Progress)>>([&](Progress p) {
    std::lock_guard lock(m);
    seen.push_back(p);
    cv.notify_all();
  });
  const Progress last{Phase::installing, 7, 7};
  const Progress done{Phase::done, 1, 1};
  Heartbeat heartbeat(progress, runtime.executor());

  auto work = [](const Heartbeat& h, Progress last, Progress done, std::mutex& m,
                 std::condition_variable& cv, std::vector<Progress>& seen) -> Task<bool> {
    (*h.progress())(last);
    bool repeated = false;
    {
      std::unique_lock lock(m);
      repeated =
          cv.wait_for(lock, 60s, [&] { return std::count(seen.begin(), seen.end(), last) >= 3; });
    }
    (*h.progress())(done);
    // Long enough for a few repeats, were the last report repeated.
    std::this_thread::sleep_for(3 * kRepeatEvery);
    co_return repeated;
  };
  bool repeated = block_on(runtime.executor(),
                           with_heartbeat(heartbeat, work(heartbeat, last, done, m, cv, seen)));
  EXPECT_TRUE(repeated);
  std::lock_guard lock(m);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(
      std::all_of(seen.begin(), seen.end() - 1, [&](const Progress& p) { return p == last; }));
  EXPECT_EQ(seen.back(), done);
}

// A report that takes long (a slow page, a caller that waits in it) takes its own thread and no
// other: the beats that come meanwhile pass, so the runtime's other thread stays free for other
// work. Reports and repeats never overlap, and a repeat never follows a newer report.
TEST(Heartbeat, AReportThatTakesLongHoldsNoOtherThread) {
  Runtime runtime(2);  // the launcher's two loop threads
  const Progress first{Phase::downloading, 1, 9}, slow{Phase::downloading, 5, 9},
      after{Phase::verifying, 0, 9}, done{Phase::done, 1, 1};
  std::mutex m;
  std::condition_variable cv;
  std::vector<Progress> seen;
  std::atomic<int> calling{0};
  bool overlapped = false, other_work_ran = false;
  auto progress = std::make_shared<const std::function<void(Progress)>>([&](Progress p) {
    if (calling.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(m);
      seen.push_back(p);
      cv.notify_all();
    }
    if (p == slow) {
      // Long enough for the beat to come due a few times while this report is being made.
      std::this_thread::sleep_for(3 * kRepeatEvery);
      std::promise<void> ran;
      asio::post(runtime.executor(), [&ran] { ran.set_value(); });
      other_work_ran = ran.get_future().wait_for(60s) == std::future_status::ready;
    }
    calling.fetch_sub(1);
  });
  Heartbeat heartbeat(progress, runtime.executor());

  auto work = [](const Heartbeat& h, std::vector<Progress> reports, Progress done, std::mutex& m,
                 std::condition_variable& cv, std::vector<Progress>& seen) -> Task<bool> {
    for (const Progress& p : reports)
      (*h.progress())(p);
    // The heartbeat goes on after the slow report.
    bool repeated = false;
    {
      std::unique_lock lock(m);
      repeated = cv.wait_for(
          lock, 60s, [&] { return std::count(seen.begin(), seen.end(), reports.back()) >= 2; });
    }
    (*h.progress())(done);
    co_return repeated;
  };
  bool repeated =
      block_on(runtime.executor(),
               with_heartbeat(heartbeat, work(heartbeat, {first, slow, after}, done, m, cv, seen)));
  EXPECT_TRUE(other_work_ran);
  EXPECT_TRUE(repeated);
  EXPECT_FALSE(overlapped);
  // Each repeat is of the newest report made before it.
  const std::vector<Progress> order{first, slow, after, done};
  std::lock_guard lock(m);
  ASSERT_FALSE(seen.empty());
  std::size_t at = 0;
  for (const Progress& p : seen) {
    auto it = std::find(order.begin() + at, order.end(), p);
    ASSERT_NE(it, order.end()) << "a repeat after a newer report";
    at = it - order.begin();
  }
  for (const Progress& p : order)
    EXPECT_GE(std::count(seen.begin(), seen.end(), p), 1) << int(p.phase) << " " << p.done;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), done), 1);
  EXPECT_EQ(seen.back(), done);
}

}  // namespace
}  // namespace mg::patchkit::apply
