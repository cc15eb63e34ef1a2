/*
 * Carries one outcome, once, from whoever finishes first to one waiting receiver.
 * make_ready_signal shares a one-slot channel between a ReadySignal, which holds the sender behind
 * a mutex, and a ReadyReceiver. The first complete() takes the sender and sends; later calls find
 * it gone and do nothing. A sender dropped without sending closes the channel, so receive() yields
 * nothing instead of waiting forever.
 */
#include "mg/bridge/ready_signal.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>

namespace mg::bridge {

namespace detail {
struct ReadyChannelState {
  explicit ReadyChannelState(asio::any_io_executor executor) : channel(std::move(executor), 1) {}
  // Closed when the sender goes without a value. A value, once sent, is never followed by a
  // close: this Asio version discards buffered values on close.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Status)> channel;
};
}  // namespace detail

ReadySender::ReadySender(std::shared_ptr<detail::ReadyChannelState> state)
    : state_(std::move(state)) {}

ReadySender& ReadySender::operator=(ReadySender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

ReadySender::~ReadySender() {
  drop();
}

// Used by both the destructor and move assignment. After send() the state is already reset, so a
// sent value is never followed by a close.
void ReadySender::drop() {
  if (state_) state_->channel.close();
  state_.reset();
}

void ReadySender::send(Status outcome) && {
  if (!state_) return;
  // Capacity one and a single send: this only fails when the receiver is gone, which is fine.
  (void)state_->channel.try_send(boost::system::error_code{}, std::move(outcome));
  // Reset without closing, so the buffered value stays until the receiver takes it; the destructor
  // then has nothing to close.
  state_.reset();
}

ReadyReceiver::ReadyReceiver(std::shared_ptr<detail::ReadyChannelState> state)
    : state_(std::move(state)) {}

Task<std::optional<Status>> ReadyReceiver::receive() {
  auto [ec, outcome] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  // A closed channel (the sender went without a value) or a failed wait ends here as nothing.
  if (ec) co_return std::nullopt;
  co_return std::move(outcome);
}

void ReadySignal::complete(Status outcome) {
  std::lock_guard lock(mutex);
  if (!sender) return;
  // Moved out and reset under the lock, so two concurrent calls cannot both send; the second one
  // returns at the check above.
  ReadySender taken = std::move(*sender);
  sender.reset();
  std::move(taken).send(std::move(outcome));
}

ReadyChannel make_ready_signal(asio::any_io_executor executor) {
  auto state = std::make_shared<detail::ReadyChannelState>(std::move(executor));
  auto signal = std::make_shared<ReadySignal>();
  signal->sender.emplace(state);
  return ReadyChannel{std::move(signal), ReadyReceiver(std::move(state))};
}

void on_bridge_event(const BridgeEvent& event, ReadySignal& ready, const LogLine& log) {
  if (std::holds_alternative<Ready>(event)) {
    // Ready completes the signal with success; any later complete() with a failure is then
    // ignored.
    ready.complete({});
  } else if (auto* connected = std::get_if<Connected>(&event)) {
    log(fmt::format("bridge {} connected", connected->port));
  } else if (auto* closed = std::get_if<Closed>(&event)) {
    log(fmt::format("bridge {} closed: {}", closed->port, closed->reason));
  } else if (auto* dropped = std::get_if<Dropped>(&event)) {
    log(fmt::format("bridge {} dropped datagrams: {}", dropped->port, dropped->reason));
  }
}

std::shared_ptr<StatusCallback> make_on_bridge_event(std::shared_ptr<ReadySignal> ready,
                                                     LogLine log) {
  return std::make_shared<StatusCallback>(
      [ready = std::move(ready), log = std::move(log)](const BridgeEvent& event) {
        on_bridge_event(event, *ready, log);
      });
}

}  // namespace mg::bridge
