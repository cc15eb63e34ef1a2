// The one-shot channel through which a starting bridge tells its starter whether every port is
// bound, and the status callback the play command hands the bridge.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/bridge/bridge_event.hpp"

namespace mg::bridge {

namespace detail {
struct ReadyChannelState;
}

// The sending end. Dropping it without sending tells the receiver that no outcome will come.
class ReadySender {
 public:
  explicit ReadySender(std::shared_ptr<detail::ReadyChannelState> state);
  ReadySender(ReadySender&&) noexcept = default;
  ReadySender& operator=(ReadySender&&) noexcept;
  ReadySender(const ReadySender&) = delete;
  ReadySender& operator=(const ReadySender&) = delete;
  ~ReadySender();

  // Sends success or an error; a receiver that stopped listening is not an error.
  void send(Status outcome) &&;

 private:
  void drop();
  std::shared_ptr<detail::ReadyChannelState> state_;
};

class ReadyReceiver {
 public:
  explicit ReadyReceiver(std::shared_ptr<detail::ReadyChannelState> state);

  // The outcome, or nothing when the sending end was dropped without one.
  Task<std::optional<Status>> receive();

 private:
  std::shared_ptr<detail::ReadyChannelState> state_;
};

// The shared, guarded sending end: whoever completes it first takes the sender out and sends;
// anyone later finds it empty and does nothing.
struct ReadySignal {
  std::mutex mutex;
  std::optional<ReadySender> sender;

  void complete(Status outcome);
};

struct ReadyChannel {
  std::shared_ptr<ReadySignal> signal;
  ReadyReceiver receiver;
};

ReadyChannel make_ready_signal(asio::any_io_executor executor);

// Where the status callback writes its lines (the launcher's log).
using LogLine = std::function<void(const std::string&)>;

// The play command's reaction to one bridge event: `Ready` completes the signal with success,
// `Connected` and `Closed` become log lines. Nothing reaches the page.
void on_bridge_event(const BridgeEvent& event, ReadySignal& ready, const LogLine& log);

// The status callback built around on_bridge_event; it holds a share of the signal and the log
// writer until its last share is dropped.
std::shared_ptr<StatusCallback> make_on_bridge_event(std::shared_ptr<ReadySignal> ready,
                                                     LogLine log);

}  // namespace mg::bridge
