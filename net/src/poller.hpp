// Drives one curl multi handle from the Asio loop, on one strand: watches the sockets curl names,
// keeps curl's timer, and tells its user which transfers have finished.
#pragma once

#include <curl/curl.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"

namespace mg::net::detail {

class Poller {
 public:
  using Strand = asio::strand<asio::any_io_executor>;

  // Told on the strand, never from inside a curl call. Each easy handle's CURLOPT_PRIVATE holds
  // its transfer's id.
  struct Events {
    // The transfer has ended (it is still in the multi handle).
    virtual void finished(std::uint64_t id, CURL* easy, CURLcode code) = 0;
    // A socket of the transfer cannot be watched; the transfer must be failed.
    virtual void unwatchable(std::uint64_t id, std::string why) = 0;
    // Once per strand turn of the poller, after every finished() of it.
    virtual void settled() = 0;

   protected:
    ~Events() = default;
  };

  // `owner` keeps the poller alive: every handler of it locks `owner` first and does nothing
  // when that is gone.
  Poller(Strand strand, std::weak_ptr<const void> owner, Events& events);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  Status open(long max_idle_connections);
  // On the strand.
  CURLMcode add(CURL* easy);
  void remove(CURL* easy);
  // Stops watching every socket and lets the timer go; curl is driven no more.
  void close();
  // The loop's context is going away: close, and drop the timer itself (it belongs to the loop).
  void orphan();

 private:
  // One socket curl asked us to watch. The descriptor holds a duplicate of curl's socket, opened
  // and closed by us: curl may close its socket before it tells us to stop watching it (libcurl
  // 7.88 does so when a running transfer is removed), and the system may meanwhile give that
  // number to any new file or socket, which the poller must never touch. Ours stays valid until
  // we close it.
  struct Watch {
    Watch(Strand ex, curl_socket_t s) : fd(s), sd(ex) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor sd;
    int what = 0;
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int on_timer(CURLM*, long ms, void* self);
  void watch(CURL* easy, curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Watch>& w);
  void ready(const std::shared_ptr<Watch>& w, int direction, boost::system::error_code ec);
  void schedule(long ms);
  void act(curl_socket_t fd, int flags);
  static void drop(Watch& w);

  Strand strand_;
  std::weak_ptr<const void> owner_;
  Events& events_;
  CURLM* multi_ = nullptr;
  std::optional<asio::steady_timer> timer_;
  // The timer's wait, when one is pending, ends at timer_due_; a wait that curl no longer needs
  // is left to run out (an early call for curl's timeouts only makes it name the next one).
  bool timer_armed_ = false;
  asio::steady_timer::time_point timer_due_;
  std::uint64_t timer_generation_ = 0;
  bool kick_posted_ = false;  // an immediate run of curl's timeouts is queued
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
  bool closing_ = false;
};

}  // namespace mg::net::detail
