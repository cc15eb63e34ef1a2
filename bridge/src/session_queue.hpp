// The bounded queue between a port's receive loop (its only sender) and one relay session (its
// only receiver).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "mg/base/async.hpp"

namespace mg::bridge {

// One datagram, exactly as received.
using Datagram = std::vector<std::uint8_t>;

inline constexpr std::size_t SESSION_QUEUE_CAPACITY = 1024;

// What all the sessions of one bridge run hold together: the sessions open, the bytes waiting in
// their queues. Shared by the run's receive loops, its sessions and their queues; safe from any
// thread.
class BridgeLoad {
 public:
  BridgeLoad(std::size_t max_sessions, std::size_t max_queued_bytes)
      : max_sessions_(max_sessions), max_queued_bytes_(max_queued_bytes) {}

  // Takes a session slot; false when `max_sessions` are open.
  bool open_session();
  void close_session();
  // Takes room for `bytes` more in the queues; false when that would pass `max_queued_bytes`.
  bool take_bytes(std::size_t bytes);
  void give_back(std::size_t bytes);
  // True for the first client turned away without a session, false ever after.
  bool first_refusal() { return !refusal_reported_.exchange(true); }

  std::size_t sessions() const { return sessions_.load(); }
  std::size_t queued_bytes() const { return queued_bytes_.load(); }
  std::size_t max_sessions() const { return max_sessions_; }
  std::size_t max_queued_bytes() const { return max_queued_bytes_; }

 private:
  const std::size_t max_sessions_;
  const std::size_t max_queued_bytes_;
  std::atomic<std::size_t> sessions_{0};
  std::atomic<std::size_t> queued_bytes_{0};
  std::atomic<bool> refusal_reported_{false};
};

// A session's slot in the load: given back when the session ends, or when its task is dropped.
class SessionSlot {
 public:
  SessionSlot() = default;
  explicit SessionSlot(std::shared_ptr<BridgeLoad> load) : load_(std::move(load)) {}
  SessionSlot(SessionSlot&&) noexcept = default;
  SessionSlot& operator=(SessionSlot&& other) noexcept;
  ~SessionSlot() { reset(); }
  void reset();

 private:
  std::shared_ptr<BridgeLoad> load_;
};

namespace detail {
struct QueueState;
}

enum class Offer {
  accepted,
  full,         // `capacity` datagrams are waiting
  closed,       // the session has let go of its end
  over_budget,  // the bridge's queues hold all the bytes they may
};

// The receive loop's end. Dropping it ends the queue for the session once the datagrams already
// in it have been taken.
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState> state);
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept;
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender();

  // Never waits. `datagram` is moved into the queue only when it is accepted.
  Offer try_send(Datagram& datagram);
  // Whether the session has let go of its end.
  bool closed() const;
  // True the first time it is asked after a datagram was over the budget; false ever after.
  bool first_overflow() {
    bool first = !overflow_reported_;
    overflow_reported_ = true;
    return first;
  }

 private:
  void drop();
  std::shared_ptr<detail::QueueState> state_;
  bool overflow_reported_ = false;
};

// The session's end. Dropping it (or close()) closes the queue and discards what is left in it.
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState> state);
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept;
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver();

  // The next datagram, waiting for it as long as it takes; nothing when the queue has ended (its
  // sender is gone and nothing is left) or when the wait was cancelled.
  Task<std::optional<Datagram>> receive();

  void close();

 private:
  std::shared_ptr<detail::QueueState> state_;
};

// A queue whose datagrams count against `load`'s bytes while they wait (none when it is null).
std::pair<QueueSender, QueueReceiver> make_session_queue(
    asio::any_io_executor executor, std::size_t capacity = SESSION_QUEUE_CAPACITY,
    std::shared_ptr<BridgeLoad> load = nullptr);

}  // namespace mg::bridge
