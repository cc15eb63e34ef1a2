// Work moved to the GLib main loop from other threads, and threads released when it ends.
#include "main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mg::shell {
namespace {

// Iterates the default main context until `done` is set.
void spin_until(const std::atomic<bool>& done) {
  while (!done.load())
    g_main_context_iteration(nullptr, FALSE);
}

TEST(MainLoop, CallFromAnotherThreadWaitsForTheLoopsAnswer) {
  MainLoop loop;
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> done{false};
  std::optional<std::thread::id> ran_on;
  std::optional<int> answer;
  std::thread worker([&] {
    // The loop is not iterating yet: the answer can only come from the main thread later.
    answer = loop.call([&] {
      ran_on = std::this_thread::get_id();
      return 42;
    });
    done = true;
  });
  spin_until(done);
  worker.join();
  EXPECT_EQ(answer, 42);
  EXPECT_EQ(ran_on, main_id);
  // On the main thread the work runs at once.
  EXPECT_EQ(loop.call([] { return 7; }), 7);
}

TEST(MainLoop, PostedWorkRunsInOrder) {
  MainLoop loop;
  std::vector<int> seen;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i)
      loop.post([&seen, i] { seen.push_back(i); });
    loop.post([&] { done = true; });
  });
  spin_until(done);
  worker.join();
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[i], i);
}

TEST(MainLoop, ClosingReleasesWaitersAndRefusesNewWork) {
  MainLoop loop;
  std::atomic<bool> waiting{false};
  std::optional<int> answer = 0;
  std::thread worker([&] {
    waiting = true;
    answer = loop.call([] { return 1; });
  });
  while (!waiting.load())
    std::this_thread::yield();
  // Let the worker queue its call, then end the loop without iterating it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  loop.close();
  worker.join();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(loop.post([] {}));
  std::optional<int> late = 0;
  std::thread after([&] { late = loop.call([] { return 2; }); });
  after.join();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace mg::shell
