#include "poller.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace mg::net::detail {

using boost::system::error_code;

Poller::Poller(Strand strand, std::weak_ptr<const void> owner, Events& events)
    : strand_(std::move(strand)),
      owner_(std::move(owner)),
      events_(events),
      timer_(std::in_place, strand_) {}

Poller::~Poller() {
  close();
  if (multi_) curl_multi_cleanup(multi_);
}

Status Poller::open(long max_idle_connections) {
  multi_ = curl_multi_init();
  if (!multi_) return Error("curl_multi_init failed");
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Poller::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Poller::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  // curl's default cache size follows the number of transfers in flight at the moment, so a burst
  // followed by a lull would close connections that the next burst opens again.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, max_idle_connections);
  return {};
}

CURLMcode Poller::add(CURL* easy) {
  return curl_multi_add_handle(multi_, easy);
}

void Poller::remove(CURL* easy) {
  curl_multi_remove_handle(multi_, easy);
}

void Poller::close() {
  closing_ = true;
  for (auto& [fd, w] : watches_)
    drop(*w);
  watches_.clear();
  if (timer_) timer_->cancel();
}

void Poller::orphan() {
  close();
  timer_.reset();
}

void Poller::drop(Watch& w) {
  w.removed = true;
  error_code ignored;
  w.sd.close(ignored);
}

int Poller::on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Poller*>(self)->watch(easy, fd, what);
  return 0;
}

int Poller::on_timer(CURLM*, long ms, void* self) {
  static_cast<Poller*>(self)->schedule(ms);
  return 0;
}

void Poller::watch(CURL* easy, curl_socket_t fd, int what) {
  if (closing_) return;
  if (what == CURL_POLL_REMOVE) {
    if (auto it = watches_.find(fd); it != watches_.end()) {
      drop(*it->second);
      watches_.erase(it);
    }
    return;
  }
  auto& w = watches_[fd];
  if (!w) {
    w = std::make_shared<Watch>(strand_, fd);
    error_code ec;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      w->sd.assign(own, ec);
      if (ec) ::close(own);
    }
    if (ec) {
      watches_.erase(fd);
      // We cannot tell curl from inside its callback; fail the transfer from the strand.
      void* p = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &p);
      const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
      asio::post(strand_, [this, weak = owner_, id, msg = ec.message()] {
        if (auto alive = weak.lock()) events_.unwatchable(id, "cannot watch the socket: " + msg);
      });
      return;
    }
  }
  w->what = what;
  arm(w);
}

void Poller::arm(const std::shared_ptr<Watch>& w) {
  if ((w->what & CURL_POLL_IN) && !w->reading) {
    w->reading = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_read,
                     asio::bind_executor(strand_, [this, weak = owner_, w](error_code ec) {
                       if (auto alive = weak.lock()) ready(w, CURL_CSELECT_IN, ec);
                     }));
  }
  if ((w->what & CURL_POLL_OUT) && !w->writing) {
    w->writing = true;
    w->sd.async_wait(asio::posix::stream_descriptor::wait_write,
                     asio::bind_executor(strand_, [this, weak = owner_, w](error_code ec) {
                       if (auto alive = weak.lock()) ready(w, CURL_CSELECT_OUT, ec);
                     }));
  }
}

void Poller::ready(const std::shared_ptr<Watch>& w, int direction, error_code ec) {
  const bool in = direction == CURL_CSELECT_IN;
  (in ? w->reading : w->writing) = false;
  if (w->removed || closing_ || ec == asio::error::operation_aborted) return;
  // A wait for a direction curl has since lost interest in is simply not renewed.
  if (w->what & (in ? CURL_POLL_IN : CURL_POLL_OUT))
    act(w->fd, direction | (ec ? CURL_CSELECT_ERR : 0));
  if (!w->removed) arm(w);
}

void Poller::schedule(long ms) {
  if (closing_ || !timer_) return;
  // No timeout wanted: a pending wait runs out harmlessly.
  if (ms < 0) return;
  if (ms == 0) {
    // Run at once, but not from inside curl's own callback, and without a timer: curl asks for
    // this with every transfer it is given.
    if (kick_posted_) return;
    kick_posted_ = true;
    asio::post(strand_, [this, weak = owner_] {
      if (auto alive = weak.lock()) {
        kick_posted_ = false;
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    });
    return;
  }
  const auto due = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(ms);
  // A wait that ends sooner serves as well: curl then names its next timeout again.
  if (timer_armed_ && timer_due_ <= due) return;
  timer_armed_ = true;
  timer_due_ = due;
  const std::uint64_t generation = ++timer_generation_;
  timer_->expires_at(due);
  timer_->async_wait(asio::bind_executor(strand_, [this, weak = owner_, generation](error_code ec) {
    auto alive = weak.lock();
    if (!alive || generation != timer_generation_) return;
    timer_armed_ = false;
    if (!ec) act(CURL_SOCKET_TIMEOUT, 0);
  }));
}

void Poller::act(curl_socket_t fd, int flags) {
  if (closing_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, flags, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    void* p = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &p);
    events_.finished(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)),
                     m->easy_handle, m->data.result);
  }
  events_.settled();
}

}  // namespace mg::net::detail
