// Posting work to the GLib main loop from any thread, and waiting for its result.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "mg/base/async.hpp"

namespace mg::shell {

class MainLoop {
 public:
  MainLoop() : main_(std::this_thread::get_id()) {}
  ~MainLoop() { close(); }

  bool on_main_thread() const { return std::this_thread::get_id() == main_; }

  // Queues fn for the main loop; false (and fn dropped) once the loop has been closed.
  bool post(std::function<void()> fn);

  // Runs fn on the main thread and returns its result; nothing when the loop closed first.
  // On the main thread fn runs at once. Never on a loop thread of the runtime.
  template <typename F>
  auto call(F fn) -> std::optional<std::invoke_result_t<F&>> {
    using T = std::invoke_result_t<F&>;
    if (on_main_thread()) return fn();
    // The runtime's tasks hand window work over with post and never wait for the answer.
    mg::detail::refuse_on_loop_thread("a window request");
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<T> value;
      bool done = false;
    };
    // Marks the slot done when the posted work is destroyed, run or dropped.
    struct Done {
      explicit Done(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
      Done(const Done&) = delete;
      Done& operator=(const Done&) = delete;
      std::shared_ptr<Slot> slot;
      ~Done() {
        std::lock_guard lock(slot->m);
        slot->done = true;
        slot->cv.notify_all();
      }
    };
    auto slot = std::make_shared<Slot>();
    auto done = std::make_shared<Done>(slot);
    post([fn = std::move(fn), slot, done = std::move(done)]() mutable {
      T v = fn();
      std::lock_guard lock(slot->m);
      slot->value = std::move(v);
    });
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->done; });
    return std::move(slot->value);
  }

  // Refuses further work and drops what is queued. Called once the loop has ended.
  void close();

 private:
  static int drain(void* self);

  std::thread::id main_;
  std::mutex m_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace mg::shell
