#include "mg/base/async.hpp"

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdio>
#include <cstdlib>

namespace mg {

namespace detail {
// One task waiting in until_finished(): woken through its own channel, which never loses a wake
// that comes before the wait begins.
struct TaskWaiter {
  explicit TaskWaiter(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};
}  // namespace detail

namespace {
std::atomic<asio::thread_pool*> g_pool{nullptr};
thread_local bool t_loop_thread = false;
}  // namespace

bool on_loop_thread() {
  return t_loop_thread;
}

void detail::refuse_on_loop_thread(const char* what) {
  if (!t_loop_thread) return;
  std::fprintf(stderr, "fatal: %s on a loop thread, which must never wait for other work\n", what);
  std::abort();
}

asio::thread_pool& blocking_pool() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  // A process without a Runtime (a tool, a test) gets one shared pool that lives to the end.
  static asio::thread_pool fallback(std::max(2u, std::thread::hardware_concurrency()));
  asio::thread_pool* expected = nullptr;
  g_pool.compare_exchange_strong(expected, &fallback);
  return *g_pool.load(std::memory_order_acquire);
}

Runtime::Runtime(unsigned workers, unsigned blocking)
    : work_(ioc_.get_executor()),
      blocking_(blocking ? blocking : std::max(2u, std::thread::hardware_concurrency())) {
  asio::thread_pool* expected = nullptr;
  g_pool.compare_exchange_strong(expected, &blocking_);
  // Two, whatever the machine: the loop's work is hand-offs between strands, and each thread more
  // mostly adds wake-ups. A 2 GiB install took a quarter longer, and a third more CPU, on four.
  if (workers == 0) workers = 2;
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] {
      t_loop_thread = true;
      ioc_.run();
    });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  detail::refuse_on_loop_thread("Runtime::stop");
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  // Blocking jobs run to their end first: each then posts its completion into the stopped loop,
  // where it stays. Nothing may post into the loop while its work is being dropped.
  blocking_.join();
  // The loop will not run again: what still waits in it is dropped now, not when the runtime is
  // destroyed, so that no thread stays blocked on a task that can no longer end.
  ioc_.drop_pending_work();
  asio::thread_pool* mine = &blocking_;
  g_pool.compare_exchange_strong(mine, nullptr);
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's strand; emit it there. A finished task has let it go.
  std::lock_guard lock(state_->m);
  if (!state_->strand) return;
  asio::post(*state_->strand, [s = state_] {
    if (s->signal) s->signal->emit(asio::cancellation_type::all);
  });
}

void TaskHandle::wait() const {
  detail::refuse_on_loop_thread("TaskHandle::wait");
  if (!state_) return;
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->finished.load(std::memory_order_acquire); });
}

Task<void> TaskHandle::until_finished() const {
  if (!state_) co_return;
  auto state = state_;
  auto waiter = std::make_shared<detail::TaskWaiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(state->m);
    if (state->finished.load(std::memory_order_acquire)) co_return;
    std::erase_if(state->waiters, [](const auto& w) { return w.expired(); });
    state->waiters.push_back(waiter);
  }
  auto [ec] = co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  (void)ec;
  if (!state->finished.load(std::memory_order_acquire))
    throw boost::system::system_error(asio::error::operation_aborted);
}

void TaskHandle::State::finish() {
  std::vector<std::weak_ptr<detail::TaskWaiter>> woken;
  std::optional<asio::strand<asio::any_io_executor>> done_strand;
  {
    std::lock_guard lock(m);
    if (finished.load(std::memory_order_relaxed)) return;
    finished.store(true, std::memory_order_release);
    woken.swap(waiters);
    done_strand.swap(strand);
  }
  // The task has ended or is being dropped: nothing can emit the signal any more.
  signal.reset();
  cv.notify_all();
  for (auto& w : woken)
    if (auto waiter = w.lock()) (void)waiter->wake.try_send(boost::system::error_code{});
}

// The completion of a spawned task. It also runs when the runtime drops the task unfinished (the
// handler is then destroyed without being called), so a handle never waits for a task that is
// gone.
class TaskHandle::End {
 public:
  explicit End(std::shared_ptr<TaskHandle::State> s) : s_(std::move(s)) {}
  End(End&&) noexcept = default;
  End& operator=(End&&) = delete;
  End(const End&) = delete;
  ~End() {
    if (s_) s_->finish();
  }
  void operator()(std::exception_ptr) {
    auto s = std::move(s_);
    s->finish();
  }

 private:
  std::shared_ptr<TaskHandle::State> s_;
};

TaskHandle spawn(asio::any_io_executor ex, Task<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(std::move(ex));
  auto s = h.state_;
  asio::co_spawn(*s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal->slot(), TaskHandle::End(s)));
  return h;
}

asio::any_io_executor runtime_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>())
    return strand->get_inner_executor();
  return executor;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mg
