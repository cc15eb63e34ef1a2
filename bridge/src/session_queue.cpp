#include "session_queue.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace mg::bridge {

namespace detail {
// The Asio channel has no separate ends, and closing it discards what it still holds, so the end
// of the queue is told apart from a close: the sender going away sets `ended` and, when there is
// room, puts an end-of-file marker behind the last datagram. A receiver that finds the queue
// empty and `ended` set knows nothing more will come even if the marker did not fit.
struct QueueState {
  QueueState(asio::any_io_executor executor, std::size_t capacity,
             std::shared_ptr<BridgeLoad> bridge_load)
      : channel(std::move(executor), capacity), load(std::move(bridge_load)) {}
  // What was still waiting (or was discarded by a close) goes back to the bridge's budget.
  ~QueueState() {
    if (load) load->give_back(held.load());
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code, Datagram)> channel;
  std::atomic<bool> ended{false};
  std::shared_ptr<BridgeLoad> load;
  // Bytes of the datagrams accepted and not yet taken.
  std::atomic<std::size_t> held{0};

  void taken(const Datagram& datagram) {
    held.fetch_sub(datagram.size());
    if (load) load->give_back(datagram.size());
  }
};
}  // namespace detail

bool BridgeLoad::open_session() {
  std::size_t open = sessions_.load();
  do {
    if (open >= max_sessions_) return false;
  } while (!sessions_.compare_exchange_weak(open, open + 1));
  return true;
}

void BridgeLoad::close_session() {
  sessions_.fetch_sub(1);
}

bool BridgeLoad::take_bytes(std::size_t bytes) {
  std::size_t queued = queued_bytes_.load();
  do {
    if (bytes > max_queued_bytes_ - std::min(queued, max_queued_bytes_)) return false;
  } while (!queued_bytes_.compare_exchange_weak(queued, queued + bytes));
  return true;
}

void BridgeLoad::give_back(std::size_t bytes) {
  queued_bytes_.fetch_sub(bytes);
}

SessionSlot& SessionSlot::operator=(SessionSlot&& other) noexcept {
  if (this != &other) {
    reset();
    load_ = std::move(other.load_);
  }
  return *this;
}

void SessionSlot::reset() {
  if (load_) load_->close_session();
  load_.reset();
}

QueueSender::QueueSender(std::shared_ptr<detail::QueueState> state) : state_(std::move(state)) {}

QueueSender& QueueSender::operator=(QueueSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

QueueSender::~QueueSender() {
  drop();
}

void QueueSender::drop() {
  if (!state_) return;
  state_->ended.store(true, std::memory_order_release);
  (void)state_->channel.try_send(asio::error::eof, Datagram{});
  state_.reset();
}

Offer QueueSender::try_send(Datagram& datagram) {
  if (!state_) return Offer::closed;
  const std::size_t size = datagram.size();
  if (state_->load && !state_->load->take_bytes(size))
    return state_->channel.is_open() ? Offer::over_budget : Offer::closed;
  // Counted before it can be taken, so that the receiver never gives back more than was held.
  state_->held.fetch_add(size);
  if (state_->channel.try_send(boost::system::error_code{}, std::move(datagram)))
    return Offer::accepted;
  state_->held.fetch_sub(size);
  if (state_->load) state_->load->give_back(size);
  return state_->channel.is_open() ? Offer::full : Offer::closed;
}

bool QueueSender::closed() const {
  return !state_ || !state_->channel.is_open();
}

QueueReceiver::QueueReceiver(std::shared_ptr<detail::QueueState> state)
    : state_(std::move(state)) {}

QueueReceiver& QueueReceiver::operator=(QueueReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

QueueReceiver::~QueueReceiver() {
  close();
}

void QueueReceiver::close() {
  if (state_) state_->channel.close();
  state_.reset();
}

Task<std::optional<Datagram>> QueueReceiver::receive() {
  if (!state_) co_return std::nullopt;
  auto& channel = state_->channel;

  // A datagram already waiting is taken without suspending.
  std::optional<Datagram> ready;
  bool end = false;
  if (channel.try_receive([&](boost::system::error_code ec, Datagram d) {
        if (ec)
          end = true;
        else
          ready = std::move(d);
      })) {
    if (ready) state_->taken(*ready);
    co_return end ? std::nullopt : std::move(ready);
  }
  if (state_->ended.load(std::memory_order_acquire)) {
    // The sender may have left between the two checks with one last datagram behind it.
    channel.try_receive([&](boost::system::error_code ec, Datagram d) {
      if (!ec) ready = std::move(d);
    });
    if (ready) state_->taken(*ready);
    co_return ready;
  }

  auto state = state_;
  auto [ec, datagram] = co_await channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  state->taken(datagram);
  co_return std::move(datagram);
}

std::pair<QueueSender, QueueReceiver> make_session_queue(asio::any_io_executor executor,
                                                         std::size_t capacity,
                                                         std::shared_ptr<BridgeLoad> load) {
  auto state = std::make_shared<detail::QueueState>(std::move(executor), capacity, std::move(load));
  return {QueueSender(state), QueueReceiver(state)};
}

}  // namespace mg::bridge
