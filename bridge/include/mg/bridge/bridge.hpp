// The bridge run: binds the ports, runs one receive loop per port, reports Ready, and ends when
// the first loop ends or when it is aborted.
#pragma once

#include <cstdint>
#include <memory>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/bridge/bridge_config.hpp"
#include "mg/bridge/bridge_event.hpp"
#include "mg/bridge/ready_signal.hpp"

namespace mg::bridge {

// One port's UDP socket: its receive loop receives on it, the port's sessions send from it.
using PortSocket = asio::ip::udp::socket;

// A UDP socket bound to 127.0.0.1 and `port`, ready to be shared by a loop and its sessions.
Result<std::shared_ptr<PortSocket>> bind_port(asio::any_io_executor executor, std::uint16_t port);

// Binds every port of `config.udp_ports` in order and relays until the first receive loop ends.
// The sockets, the loops and the sessions live on the execution context of the executor the run
// is spawned on (beneath any strand). On a multi-threaded runtime a datagram's way crosses
// threads; a runtime of its own with one worker keeps it on one and roughly halves the delay the
// bridge adds.
// A port that cannot be bound ends the run before Ready, after the loops already started have
// been stopped and their sockets released; no later port is tried. Aborting the task stops every
// loop; the sessions then end by themselves.
Task<Status> run_bridge(BridgeConfig config, std::shared_ptr<StatusCallback> callback);

// The task the play command starts (and the game watcher aborts): run_bridge, with a failure
// sent through `ready` as its text when nobody has completed it yet.
Task<void> bridge_listener(BridgeConfig config, std::shared_ptr<StatusCallback> callback,
                           std::shared_ptr<ReadySignal> ready);

}  // namespace mg::bridge
