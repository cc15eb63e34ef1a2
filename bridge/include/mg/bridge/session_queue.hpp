// The bounded queue between a port's receive loop (its only sender) and one relay session (its
// only receiver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mg/base/async.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace mg::bridge {

// One datagram, exactly as received.
using Datagram = std::vector<std::uint8_t>;

inline constexpr std::size_t SESSION_QUEUE_CAPACITY = 1024;

namespace detail {
struct QueueState;
}

enum class Offer {
  accepted,
  full,    // `capacity` datagrams are waiting
  closed,  // the session has let go of its end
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

 private:
  void drop();
  std::shared_ptr<detail::QueueState> state_;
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

std::pair<QueueSender, QueueReceiver> make_session_queue(
    asio::any_io_executor executor, std::size_t capacity = SESSION_QUEUE_CAPACITY);

}  // namespace mg::bridge
