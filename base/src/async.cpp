#include "mg/base/async.hpp"

#include <atomic>

namespace mg {

namespace {
std::atomic<asio::thread_pool*> g_pool{nullptr};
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
  if (workers == 0) workers = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < workers; ++i)
    threads_.emplace_back([this] { ioc_.run(); });
}

Runtime::~Runtime() {
  stop();
}

void Runtime::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  blocking_.join();
  asio::thread_pool* mine = &blocking_;
  g_pool.compare_exchange_strong(mine, nullptr);
}

void TaskHandle::abort() const {
  if (!state_) return;
  // The signal belongs to the task's strand; emit it there.
  asio::post(state_->strand, [s = state_] { s->signal.emit(asio::cancellation_type::all); });
}

void TaskHandle::wait() const {
  if (!state_) return;
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->finished.load(std::memory_order_acquire); });
}

TaskHandle spawn(asio::any_io_executor ex, Task<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(std::move(ex));
  auto s = h.state_;
  asio::co_spawn(s->strand, std::move(task),
                 asio::bind_cancellation_slot(s->signal.slot(), [s](std::exception_ptr) {
                   {
                     std::lock_guard lock(s->m);
                     s->finished.store(true, std::memory_order_release);
                   }
                   s->cv.notify_all();
                 }));
  return h;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mg
