#include "session.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>

#include "gateway_connection.hpp"

namespace mg::bridge {

namespace {

using namespace asio::experimental::awaitable_operators;

using Clock = std::chrono::steady_clock;

// Shared by the two directions of one relay; both run on the session's strand.
struct RelayState {
  // When the uplink began waiting for the client's next datagram; empty while it sends.
  std::optional<Clock::time_point> waiting_since;
  // The session has begun its own closing handshake.
  bool closing = false;
  // The gateway sent a Close; the connection has been dropped without an answer.
  bool gateway_closed = false;
  bool ending() const { return closing || gateway_closed; }
  // Closes the connection at once: every operation waiting on the socket ends.
  std::function<void()> hang_up;
  // Starts the time limit of the session's own closing handshake (close_watch).
  std::function<void()> start_close_limit;
};

Error ws_error(const boost::system::error_code& ec) {
  return Error(ec.message());
}

// Client to gateway, until the queue ends or a send fails: one Binary message per datagram, each
// flushed before the next is taken. Marks in `state` when it waits for the client.
template <typename Ws>
Task<Status> pump(Ws& ws, QueueReceiver& queue, RelayState& state) {
  for (;;) {
    state.waiting_since = Clock::now();
    auto datagram = co_await queue.receive();
    state.waiting_since.reset();
    if (!datagram) co_return Status{};
    auto [ec, written] =
        co_await ws.async_write(asio::buffer(*datagram), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (ec) {
      if (state.ending()) co_return Status{};
      co_return ws_error(ec);
    }
  }
}

// Ends when one wait for the client has lasted `limit`. Each wait is measured from its own
// start; time spent sending does not count, and neither does anything from the gateway. One
// timer per session, re-armed only when it fires, keeps waits free of timer work.
Task<void> idle_watch(const RelayState& state, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto now = Clock::now();
    if (state.waiting_since && now - *state.waiting_since >= limit) co_return;
    timer.expires_at(state.waiting_since ? *state.waiting_since + limit : now + limit);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Client to gateway. When the client has been silent for the idle limit, or its queue has
// ended, a Close without code or reason goes out and the relay ends well, however that Close
// fares.
template <typename Ws>
Task<Status> uplink(Ws& ws, QueueReceiver& queue, Clock::duration idle_limit, RelayState& state) {
  auto ended = co_await (pump(ws, queue, state) || idle_watch(state, idle_limit));
  if (ended.index() == 0 && !std::get<0>(ended).ok()) co_return std::move(std::get<0>(ended));
  if (state.ending()) co_return Status{};
  state.closing = true;
  // The closing handshake also waits for the gateway's Close and the end of the connection;
  // the session has nothing left to hear, so that wait is bounded: the relay ends when the
  // limit passes (close_watch), whatever the handshake is waiting for.
  state.start_close_limit();
  auto [ec] = co_await ws.async_close(websocket::close_reason(websocket::close_code::none),
                                      asio::as_tuple(asio::use_awaitable));
  (void)ec;
  co_return Status{};
}

// Gateway to client: each Binary message's payload as one datagram, straight from the read
// buffer. Text, Ping and Pong are passed over (the WebSocket layer answers Pings itself).
template <typename Ws>
Task<Status> downlink(Ws& ws, PortSocket& socket, const asio::ip::udp::endpoint& client,
                      RelayState& state) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Once either side has begun to close, a failed read is that close taking its course; the
    // uplink's closing handshake decides when the relay ends.
    if (ec == websocket::error::closed || (ec && state.ending())) co_return Status{};
    if (ec) co_return ws_error(ec);
    if (ws.got_binary()) {
      // The socket does not block (bind_port), so a send that fits goes out here and now; only a
      // socket that is momentarily full is waited for.
      boost::system::error_code send_ec;
      socket.send_to(buffer.data(), client, 0, send_ec);
      if (send_ec == asio::error::would_block) {
        std::size_t sent = 0;
        std::tie(send_ec, sent) = co_await socket.async_send_to(
            buffer.data(), client, asio::as_tuple(asio::use_awaitable));
      }
      if (send_ec) co_return Error(send_ec.message());
    }
    buffer.consume(size);
  }
}

// Ends once the session's own closing handshake has lasted its limit, after hanging up. The
// limit's timer waits at the end of time until start_close_limit re-arms it, which ends the wait
// at hand; the wait for the new expiry follows.
Task<void> close_watch(asio::steady_timer& limit, const RelayState& state) {
  for (;;) {
    auto [ec] = co_await limit.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) break;
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
  }
  state.hang_up();
}

// Runs both directions until the first one ends, and returns its outcome. The close limit runs
// beside them in the same group: when it passes it hangs up, and the group then cancels both
// directions. Hanging up alone is not enough: the WebSocket layer can leave a read and a close
// each waiting for a lock the other holds (a read that meets the gateway's Close while the
// session's own Close is still being written), parked where no socket event reaches them;
// cancellation does reach them.
template <typename Ws>
Task<Status> relay(Ws& ws, QueueReceiver& queue, PortSocket& socket,
                   const asio::ip::udp::endpoint& client, const SessionLimits& limits) {
  RelayState state;
  state.hang_up = [&ws] {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  };
  asio::steady_timer limit(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  state.start_close_limit = [&limit, after = limits.close_timeout] { limit.expires_after(after); };
  ws.binary(true);
  // A Close from the gateway ends the relay at once: the connection is dropped here, before the
  // WebSocket layer would answer it and wait for the gateway to hang up. A Close that answers
  // the session's own completes the closing handshake: nothing is left to hear either.
  ws.control_callback([&state](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close || state.gateway_closed) return;
    if (!state.closing) state.gateway_closed = true;
    state.hang_up();
  });
  auto outcome = co_await (uplink(ws, queue, limits.idle_timeout, state) ||
                           downlink(ws, socket, client, state) || close_watch(limit, state));
  ws.control_callback();
  switch (outcome.index()) {
    case 0:
      co_return std::move(std::get<0>(outcome));
    case 1:
      co_return std::move(std::get<1>(outcome));
    default:  // the session's own Close went out: whatever became of it, the relay ends well
      co_return Status{};
  }
}

// Steps up to the end of the relay; the connection is gone when this returns.
Task<Status> connect_and_relay(Session& session) {
  const BridgeConfig& config = session.bridge_config;
  CO_TRY_INTO(auto request,
              gateway_request(session_url(config.gateway_url, session.port), config.token));

  auto connected = co_await with_timeout(connect_gateway(request), config.limits.connect_timeout);
  if (!connected) co_return Error("timed out").context("cannot reach the realm gateway");
  if (!connected->ok())
    co_return std::move(*connected).error().context("cannot reach the realm gateway");
  GatewayConnection connection = std::move(*connected).value();

  (*session.callback)(Connected{session.port});

  if (auto* plain = std::get_if<std::unique_ptr<PlainWebSocket>>(&connection))
    co_return co_await relay(**plain, session.queue, *session.socket, session.client,
                             config.limits);
  auto& tls = std::get<TlsConnection>(connection);
  co_return co_await relay(*tls.ws, session.queue, *session.socket, session.client, config.limits);
}

}  // namespace

std::string session_url(std::string_view gateway_url, std::uint16_t port) {
  while (!gateway_url.empty() && gateway_url.back() == '/')
    gateway_url.remove_suffix(1);
  return fmt::format("{}/{}", gateway_url, port);
}

Task<void> run_session(Session session) {
  Status outcome;
  try {
    outcome = co_await connect_and_relay(session);
  } catch (const std::exception& e) {
    // Nobody waits for this task: a failure thrown on the way still ends the session as told.
    outcome = Error(e.what());
  }
  // Let go of the queue (a later datagram from the client then starts a new session) and of the
  // port socket before anyone hears that the session has ended.
  session.queue.close();
  session.socket.reset();
  session.slot.reset();
  std::string reason = outcome.ok() ? std::string("idle") : outcome.error().full();
  auto callback = std::move(session.callback);
  (*callback)(Closed{std::move(reason), session.port});
}

}  // namespace mg::bridge
