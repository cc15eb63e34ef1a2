#include "main_loop.hpp"

#include <glib.h>

namespace mg::shell {

bool MainLoop::post(std::function<void()> fn) {
  std::lock_guard lock(m_);
  if (closed_) return false;
  queue_.push_back(std::move(fn));
  if (!scheduled_) {
    scheduled_ = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoop::drain, this, nullptr);
  }
  return true;
}

int MainLoop::drain(void* self) {
  auto* loop = static_cast<MainLoop*>(self);
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(loop->m_);
    batch.swap(loop->queue_);
    loop->scheduled_ = false;
  }
  for (auto& fn : batch)
    fn();
  return G_SOURCE_REMOVE;
}

void MainLoop::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_);
    if (closed_) return;
    closed_ = true;
    dropped.swap(queue_);
  }
  // Dropping wakes every thread that waits for one of them.
  dropped.clear();
  // An idle source may still be scheduled; it finds nothing to run.
  g_idle_remove_by_data(this);
}

}  // namespace mg::shell
