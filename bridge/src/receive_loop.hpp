// A port's receive loop: takes each datagram off the port socket and hands it to the session of
// the client that sent it, starting that session when there is none.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/bridge/bridge_config.hpp"
#include "mg/bridge/bridge_event.hpp"
#include "session.hpp"
#include "session_queue.hpp"

namespace mg::bridge {

// The most senders a receive loop remembers as turned away.
inline constexpr std::size_t MAX_STRANGERS = 1024;

// Senders a receive loop turned away because their socket is another user's (or its owner cannot
// be found), remembered so that each is looked up and reported once rather than for every
// datagram. One that has been silent for `memory` is forgotten, as its session would have ended:
// its port may since have gone to another socket, the game's among them. Past MAX_STRANGERS the
// one silent longest makes room.
class Strangers {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether `sender` is remembered; if so, its silence counts from `now`.
  bool seen(const asio::ip::udp::endpoint& sender, Clock::time_point now, Clock::duration memory);
  void add(const asio::ip::udp::endpoint& sender, Clock::time_point now, Clock::duration memory);

 private:
  std::unordered_map<asio::ip::udp::endpoint, Clock::time_point> last_heard_;
};

// Per receive loop, owned by it alone: the port's clients.
struct PeerMap {
  // Each client's address to the sending end of its session queue.
  std::unordered_map<asio::ip::udp::endpoint, QueueSender> sessions;
  Strangers strangers;
};

inline constexpr std::size_t RECEIVE_BUFFER_SIZE = 65536;

// One receive into `buffer`: its error and the datagram's length, with the sender in `from`.
using ReceiveResult = std::tuple<boost::system::error_code, std::size_t>;
using ReceiveFn =
    std::function<Task<ReceiveResult>(PortSocket&, asio::mutable_buffer, asio::ip::udp::endpoint&)>;

// Receives until a receive fails (a connection-reset report is skipped) and returns that
// error. `load` is shared by every loop of a bridge run (a loop without one keeps its own, with
// the configuration's limits). `receive` replaces the plain socket receive; tests use it to put
// failures in the way.
Task<Status> receive_loop(std::shared_ptr<PortSocket> socket, std::uint16_t port,
                          BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                          ReceiveFn receive = {}, std::shared_ptr<BridgeLoad> load = nullptr);

// Hands one datagram from `client` to its session without waiting: into the session's queue,
// dropped when that queue is full or the bridge's queues hold all they may, or into a new session
// when there is none or it has ended (dropped when the bridge has all the sessions it may). Only
// the player's own user's sockets get sessions: a new sender's socket is looked up in the system's
// socket tables first (once; a session keeps the answer), and a sender whose socket is another
// user's, or whose owner cannot be found, is dropped and reported once.
void route_datagram(PeerMap& peers, const std::shared_ptr<PortSocket>& socket, std::uint16_t port,
                    const asio::ip::udp::endpoint& client, Datagram datagram,
                    const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback,
                    const std::shared_ptr<BridgeLoad>& load);

// Starts a session for `client` with `datagram` first in its queue, as a free task on the
// socket's executor, and files its queue in `peers` (replacing any entry for the address). When
// `load` has no room for the session or its datagram, nothing starts and the datagram is dropped.
void start_session(PeerMap& peers, const std::shared_ptr<PortSocket>& socket, std::uint16_t port,
                   const asio::ip::udp::endpoint& client, Datagram datagram,
                   const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback,
                   const std::shared_ptr<BridgeLoad>& load);

}  // namespace mg::bridge
