#include <mg/bridge/receive_loop.hpp>

namespace mg::bridge {

void start_session(PeerMap& peers, const std::shared_ptr<PortSocket>& socket, std::uint16_t port,
                   const asio::ip::udp::endpoint& client, Datagram datagram,
                   const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback) {
  auto executor = socket->get_executor();
  auto [sender, receiver] = make_session_queue(executor);
  // A fresh queue always has room.
  (void)sender.try_send(datagram);
  peers.insert_or_assign(client, std::move(sender));
  Session session{config, client, socket, std::move(receiver), callback, port};
  // A free task on a strand of its own: nobody keeps its handle, nobody aborts it. Its steps are
  // scheduled as continuations: each runs next on the thread that made it ready (the loop that
  // queued a datagram, the reactor that read a message) instead of waking another worker, which
  // would add a thread hand-off to every datagram's way.
  asio::co_spawn(
      asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation)),
      run_session(std::move(session)), asio::detached);
}

void route_datagram(PeerMap& peers, const std::shared_ptr<PortSocket>& socket, std::uint16_t port,
                    const asio::ip::udp::endpoint& client, Datagram datagram,
                    const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback) {
  if (auto found = peers.find(client); found != peers.end()) {
    switch (found->second.try_send(datagram)) {
      case Offer::accepted:
      case Offer::full:  // the client outruns its session: this datagram is lost
        return;
      case Offer::closed:
        peers.erase(found);
        break;
    }
  } else if (!peers.empty()) {
    // Ended sessions are swept only when a new address shows up, not on every datagram.
    std::erase_if(peers, [](const auto& entry) { return entry.second.closed(); });
  }
  start_session(peers, socket, port, client, std::move(datagram), config, callback);
}

Task<Status> receive_loop(std::shared_ptr<PortSocket> socket, std::uint16_t port,
                          BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                          ReceiveFn receive) {
  std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_SIZE);
  PeerMap peers;
  asio::ip::udp::endpoint from;
  for (;;) {
    boost::system::error_code ec;
    std::size_t size = 0;
    if (receive) {
      std::tie(ec, size) = co_await receive(*socket, asio::buffer(buffer), from);
    } else {
      std::tie(ec, size) = co_await socket->async_receive_from(asio::buffer(buffer), from,
                                                               asio::as_tuple(asio::use_awaitable));
    }
    // What the system reports when an earlier datagram to a client found nobody listening.
    if (ec == asio::error::connection_reset) continue;
    if (ec) co_return Error(ec.message());
    route_datagram(peers, socket, port, from, Datagram(buffer.begin(), buffer.begin() + size),
                   config, callback);
  }
}

}  // namespace mg::bridge
