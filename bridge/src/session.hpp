// A relay session: one game client's realm traffic over its own WebSocket to the gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mg/base/async.hpp"
#include "mg/bridge/bridge.hpp"
#include "mg/bridge/bridge_config.hpp"
#include "mg/bridge/bridge_event.hpp"
#include "session_queue.hpp"

namespace mg::bridge {

// Everything one session task owns.
struct Session {
  BridgeConfig bridge_config;
  // The game client's address; the session sends only to it.
  asio::ip::udp::endpoint client;
  std::shared_ptr<PortSocket> socket;
  // Created with the client's first datagram already in it.
  QueueReceiver queue;
  std::shared_ptr<StatusCallback> callback;
  // The local port the client sends to.
  std::uint16_t port = 0;
  // Its place among the bridge's open sessions.
  SessionSlot slot;
};

// The gateway URL of a session: `gateway_url` without its trailing "/", then "/" and the port.
std::string session_url(std::string_view gateway_url, std::uint16_t port);

// The session task: connects, reports Connected, relays both ways until one side stops or the
// client falls idle, and reports Closed with the reason. Nothing aborts it; it ends by itself
// once its queue ends.
Task<void> run_session(Session session);

}  // namespace mg::bridge
