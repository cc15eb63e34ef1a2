// The async vocabulary on Boost.Asio: the runtime's threads, abortable task handles, running
// blocking work on the pool, sleeping, and time limits.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

namespace mg {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

// The async runtime: an io_context run by a few worker threads (two unless told), and the
// blocking-work pool (one thread per core unless told).
class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned blocking = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ioc_.get_executor(); }
  asio::io_context& context() { return ioc_; }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Stops the loop, joins the workers and drops every task that has not ended: their handles
  // then count as finished, and every wait for one of them ends. Work already running on the
  // blocking pool runs to its end first. Called by the destructor; never on a loop thread.
  void stop();

 private:
  // An io_context whose pending work can be dropped before it is destroyed.
  class Context : public asio::io_context {
   public:
    void drop_pending_work() { shutdown(); }
  };
  Context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

// Whether the calling thread is a loop thread of a Runtime.
bool on_loop_thread();

namespace detail {
// Ends the process with a message naming `what` when called on a loop thread: a loop thread never
// waits for other work, which may need that very thread (there are two).
void refuse_on_loop_thread(const char* what);
}  // namespace detail

// The blocking-work pool every run_blocking uses. Set by the Runtime that owns it; a process
// without one gets a pool of its own on first use.
asio::thread_pool& blocking_pool();

namespace detail {
struct TaskWaiter;
}

// Handle of a spawned task: can be asked whether the task has finished and can abort it.
// Copies share the task. An empty handle counts as finished, and so does a task that its runtime
// dropped without running it to its end.
class TaskHandle {
 public:
  TaskHandle() = default;

  bool is_finished() const { return !state_ || state_->finished.load(std::memory_order_acquire); }
  // Asks the task to stop at its next wait; returns at once.
  void abort() const;
  // Blocks the calling thread until the task has finished. Never on a loop thread (the process
  // ends with a message).
  void wait() const;
  // Waits on the runtime, holding no thread, until the task has finished. An abort of the
  // waiting task ends the wait (the waiter sees operation_aborted).
  Task<void> until_finished() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State {
    // The task's strand (under m) and its abort signal (used on the strand), both let go when
    // the task has finished: they hold parts of the runtime, which a handle may outlive.
    std::optional<asio::strand<asio::any_io_executor>> strand;
    std::optional<asio::cancellation_signal> signal;
    std::atomic<bool> finished{false};
    std::mutex m;
    std::condition_variable cv;
    // Tasks in until_finished(), under m.
    std::vector<std::weak_ptr<detail::TaskWaiter>> waiters;
    explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)) { signal.emplace(); }
    // Marks the task finished and wakes everyone waiting for it; later calls do nothing.
    void finish();
  };
  std::shared_ptr<State> state_;
  class End;

  friend TaskHandle spawn(asio::any_io_executor ex, Task<void> task);
};

// Starts a task on its own strand of `ex`. Exceptions (an abort among them) end the task quietly.
TaskHandle spawn(asio::any_io_executor ex, Task<void> task);

// The runtime's executor beneath a task's strand (`executor` itself when it is no strand): what a
// task starts there belongs to the runtime, not to the task's strand.
asio::any_io_executor runtime_executor(const asio::any_io_executor& executor);

namespace detail {
template <typename F>
using BlockingResult = std::invoke_result_t<F&>;
}

namespace detail {
template <typename F>
Task<BlockingResult<F>> run_blocking_in_pool(F f) {
  using R = BlockingResult<F>;
  // The result lives in this frame, which stays suspended until the job has posted back.
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> out{};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler, F fn) {
        asio::post(blocking_pool(), [&, h = std::move(handler), fn = std::move(fn)]() mutable {
          if constexpr (std::is_void_v<R>) {
            fn();
          } else {
            out.emplace(fn());
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}
}  // namespace detail

// Runs `f` on the blocking pool and resumes with its result on the caller's executor.
// `f` runs to its end (it must not throw); an abort takes effect when the caller resumes.
//
// GCC 12: a lambda with captures that need destroying, or a brace-initialised aggregate, made
// as a temporary inside a co_await expression is destroyed twice. Name it first:
//   auto job = [path] { return read_file(path); };
//   auto bytes = co_await run_blocking(std::move(job));
template <typename F>
Task<detail::BlockingResult<F>> run_blocking(F f) {
  return detail::run_blocking_in_pool(std::move(f));
}

// Runs `task` on `ex` and blocks the calling thread until it has ended, giving its result; for
// tools and tests, never on a loop thread (the process ends with a message). (A coroutine lambda
// must not capture: its captures die with the closure, before the coroutine runs. Pass what it
// needs as parameters, or use this.)
template <typename T>
T block_on(asio::any_io_executor ex, Task<T> task) {
  detail::refuse_on_loop_thread("block_on");
  std::promise<T> done;
  auto result = done.get_future();
  spawn(std::move(ex), [](Task<T> t, std::promise<T>* d) -> Task<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        d->set_value();
      } else {
        d->set_value(co_await std::move(t));
      }
    } catch (...) {
      d->set_exception(std::current_exception());
    }
  }(std::move(task), &done));
  return result.get();
}

// Sleeps for `d`; an abort ends the sleep at once (the caller sees operation_aborted).
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs `op` with a time limit: the result of `op`, or nothing when `limit` passed first
// (the operation is then cancelled).
template <typename T>
Task<std::optional<T>> with_timeout(Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace mg
