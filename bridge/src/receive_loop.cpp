#include "receive_loop.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "mg/bridge/socket_owner.hpp"

namespace mg::bridge {

namespace {

std::string address_text(const asio::ip::udp::endpoint& endpoint) {
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// Told once per bridge run: a client turned away without a session.
void refuse(const std::shared_ptr<BridgeLoad>& load, std::uint16_t port, std::string reason,
            const std::shared_ptr<StatusCallback>& callback) {
  if (load->first_refusal()) (*callback)(Dropped{std::move(reason), port});
}

// Why `client` gets no session: its socket is not the player's, whose token every session
// carries. Nothing when it is.
std::optional<std::string> stranger(const asio::ip::udp::endpoint& client,
                                    const PortSocket& socket) {
  boost::system::error_code ec;
  auto owner = local_udp_socket_owner(client, socket.local_endpoint(ec));
  if (!owner) return fmt::format("cannot tell whose socket sends from {}", address_text(client));
  if (*owner != ::geteuid())
    return fmt::format("another user's socket sends from {} (uid {})", address_text(client),
                       *owner);
  return std::nullopt;
}

}  // namespace

bool Strangers::seen(const asio::ip::udp::endpoint& sender, Clock::time_point now,
                     Clock::duration memory) {
  auto found = last_heard_.find(sender);
  if (found == last_heard_.end()) return false;
  if (now - found->second >= memory) {
    last_heard_.erase(found);
    return false;
  }
  found->second = now;
  return true;
}

void Strangers::add(const asio::ip::udp::endpoint& sender, Clock::time_point now,
                    Clock::duration memory) {
  if (last_heard_.size() >= MAX_STRANGERS) {
    std::erase_if(last_heard_, [&](const auto& entry) { return now - entry.second >= memory; });
    if (last_heard_.size() >= MAX_STRANGERS)
      last_heard_.erase(
          std::min_element(last_heard_.begin(), last_heard_.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  last_heard_.insert_or_assign(sender, now);
}

void start_session(PeerMap& peers, const std::shared_ptr<PortSocket>& socket, std::uint16_t port,
                   const asio::ip::udp::endpoint& client, Datagram datagram,
                   const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback,
                   const std::shared_ptr<BridgeLoad>& load) {
  if (!load->open_session()) {
    refuse(load, port,
           fmt::format("{} sessions are open, none for {}", load->max_sessions(),
                       address_text(client)),
           callback);
    return;
  }
  SessionSlot slot(load);
  auto executor = socket->get_executor();
  auto [sender, receiver] = make_session_queue(executor, SESSION_QUEUE_CAPACITY, load);
  // A fresh queue always has room for one datagram; the bridge's budget may not.
  if (sender.try_send(datagram) != Offer::accepted) {
    refuse(load, port,
           fmt::format("the sessions' queues hold {} bytes, none for {}", load->max_queued_bytes(),
                       address_text(client)),
           callback);
    return;
  }
  peers.sessions.insert_or_assign(client, std::move(sender));
  Session session{config, client, socket, std::move(receiver), callback, port, std::move(slot)};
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
                    const BridgeConfig& config, const std::shared_ptr<StatusCallback>& callback,
                    const std::shared_ptr<BridgeLoad>& load) {
  if (auto found = peers.sessions.find(client); found != peers.sessions.end()) {
    switch (found->second.try_send(datagram)) {
      case Offer::accepted:
      case Offer::full:  // the client outruns its session: this datagram is lost
        return;
      case Offer::over_budget:
        if (found->second.first_overflow())
          (*callback)(Dropped{fmt::format("the sessions' queues hold {} bytes, dropping what {} "
                                          "sends until there is room",
                                          load->max_queued_bytes(), address_text(client)),
                              port});
        return;
      case Offer::closed:
        peers.sessions.erase(found);
        break;
    }
  } else if (peers.strangers.seen(client, Strangers::Clock::now(), config.limits.idle_timeout)) {
    return;
  } else if (!peers.sessions.empty()) {
    // Ended sessions are swept only when a new address shows up, not on every datagram.
    std::erase_if(peers.sessions, [](const auto& entry) { return entry.second.closed(); });
  }
  // A new session: the socket tables are read for it, never for a datagram of a running session.
  if (auto reason = stranger(client, *socket)) {
    peers.strangers.add(client, Strangers::Clock::now(), config.limits.idle_timeout);
    (*callback)(Dropped{std::move(*reason), port});
    return;
  }
  start_session(peers, socket, port, client, std::move(datagram), config, callback, load);
}

Task<Status> receive_loop(std::shared_ptr<PortSocket> socket, std::uint16_t port,
                          BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                          ReceiveFn receive, std::shared_ptr<BridgeLoad> load) {
  if (!load)
    load = std::make_shared<BridgeLoad>(config.limits.max_sessions, config.limits.max_queued_bytes);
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
                   config, callback, load);
  }
}

}  // namespace mg::bridge
