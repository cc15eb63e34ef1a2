#include "apply/heartbeat.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

}  // namespace
}  // namespace mg::patchkit::apply
