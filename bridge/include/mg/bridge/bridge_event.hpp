// What the bridge reports while it runs, and the callback it reports to.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace mg::bridge {

// Every port is bound; the bound ports in binding order. Once per bridge run.
struct Ready {
  std::vector<std::uint16_t> ports;
};

// A session's WebSocket is open. At most once per session.
struct Connected {
  std::uint16_t port = 0;
};

// A session has ended: "idle" when it ended without a failure, otherwise the failure's text.
// Exactly once per session, always its last event.
struct Closed {
  std::string reason;
  std::uint16_t port = 0;
};

// Datagrams are being dropped because the bridge holds all it may (sessions or queued bytes), or
// because their sender's socket is not the player's own user's; the reason says which. Once per
// session whose datagrams are dropped, once per bridge run for clients turned away for want of
// room, and once per sender turned away for its socket's owner.
struct Dropped {
  std::string reason;
  std::uint16_t port = 0;
};

using BridgeEvent = std::variant<Ready, Connected, Closed, Dropped>;

// Shared by the bridge run, every receive loop and every session; it is called from any of them,
// possibly at the same time, and must be safe for that. It is called on the bridge's loop threads:
// it does its own bounded work and returns, never waiting for another thread.
using StatusCallback = std::function<void(const BridgeEvent&)>;

}  // namespace mg::bridge
