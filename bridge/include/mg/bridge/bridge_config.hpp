// The realm bridge's settings: where the gateway is, which local UDP ports to listen on, the
// player's token, and the time limits of a relay session.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mg::bridge {

// The longest a session waits for its client's next datagram once it relays.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{90};
// The longest a session may take to reach the gateway (name lookup, TCP, TLS and the WebSocket
// opening handshake together). Without it a gateway that accepts the connection and never answers
// would hold the session, its queue and its port socket until the process ends.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{15};
// Once a session's own Close has gone out, the longest it waits for the gateway to finish the
// closing handshake before it drops the connection. The gateway has everything by then; this
// only keeps a silent gateway from holding the port socket.
inline constexpr std::chrono::seconds CLOSE_TIMEOUT{1};

// What one bridge run holds at most, over all its ports: sessions open at once, and bytes waiting
// in the queues of all its sessions together. Any program on this computer can send to the
// bridge's ports, and every new source address would otherwise open a gateway connection that
// carries the player's token, with a queue of its own. What is over is dropped.
inline constexpr std::size_t MAX_SESSIONS = 64;
inline constexpr std::size_t MAX_QUEUED_BYTES = std::size_t{16} << 20;

// Limits of the relay sessions. The product always runs with the defaults; tests change them.
struct SessionLimits {
  std::chrono::steady_clock::duration idle_timeout = IDLE_TIMEOUT;
  std::chrono::steady_clock::duration connect_timeout = CONNECT_TIMEOUT;
  std::chrono::steady_clock::duration close_timeout = CLOSE_TIMEOUT;
  std::size_t max_sessions = MAX_SESSIONS;
  std::size_t max_queued_bytes = MAX_QUEUED_BYTES;
};

// The ports the game may send its realm traffic to, in binding order: 7777 to 7806.
inline constexpr std::array<std::uint16_t, 30> BRIDGE_PORTS = [] {
  std::array<std::uint16_t, 30> ports{};
  for (std::size_t i = 0; i < ports.size(); ++i)
    ports[i] = static_cast<std::uint16_t>(7777 + i);
  return ports;
}();

// Copied whole into every receive loop and every session.
struct BridgeConfig {
  // The gateway base, "ws://…/play" or "wss://…/play"; a session appends "/{port}".
  std::string gateway_url;
  // The ports to bind, in binding order.
  std::vector<std::uint16_t> udp_ports;
  // Bearer token for the gateway's Authorization header.
  std::optional<std::string> token;
  SessionLimits limits;
};

}  // namespace mg::bridge
