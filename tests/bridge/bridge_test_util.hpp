// Helpers shared by the bridge tests: an event recorder, a game client on a plain UDP socket,
// free ports, and running a task to its end from the test thread.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/bridge/bridge.hpp"
#include "mg/bridge/bridge_event.hpp"
#include "support/udp_ports.hpp"

namespace mg::bridge::test {

using namespace std::chrono_literals;

// Guards waits against a hang; never a measure of speed.
inline constexpr auto kPatience = 60s;

inline std::string describe(const BridgeEvent& e) {
  if (auto* r = std::get_if<Ready>(&e)) return fmt::format("Ready({})", fmt::join(r->ports, ","));
  if (auto* c = std::get_if<Connected>(&e)) return fmt::format("Connected({})", c->port);
  if (auto* d = std::get_if<Dropped>(&e))
    return fmt::format("Dropped({}, \"{}\")", d->port, d->reason);
  auto& closed = std::get<Closed>(e);
  return fmt::format("Closed({}, \"{}\")", closed.port, closed.reason);
}

// Records every event the bridge reports; the callback may be called from any thread.
class EventLog {
 public:
  EventLog() : state_(std::make_shared<State>()) {}

  // The status callback; events are recorded, then passed to `next` when there is one.
  std::shared_ptr<StatusCallback> callback(std::shared_ptr<StatusCallback> next = nullptr) const {
    return std::make_shared<StatusCallback>([state = state_, next](const BridgeEvent& e) {
      {
        std::lock_guard lock(state->mutex);
        state->events.push_back(e);
      }
      state->changed.notify_all();
      if (next) (*next)(e);
    });
  }

  std::vector<BridgeEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

  std::vector<Closed> closed() const {
    std::vector<Closed> out;
    for (auto& e : events())
      if (auto* c = std::get_if<Closed>(&e)) out.push_back(*c);
    return out;
  }

  std::vector<Dropped> dropped() const {
    std::vector<Dropped> out;
    for (auto& e : events())
      if (auto* d = std::get_if<Dropped>(&e)) out.push_back(*d);
    return out;
  }

  std::size_t count_connected() const {
    std::size_t n = 0;
    for (auto& e : events())
      n += std::holds_alternative<Connected>(e);
    return n;
  }

  // A failure lists the events seen so far.
  ::testing::AssertionResult wait_closed(std::size_t n) const {
    bool done = wait([n](const std::vector<BridgeEvent>& events) {
      std::size_t closed = 0;
      for (auto& e : events)
        closed += std::holds_alternative<Closed>(e);
      return closed >= n;
    });
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not " << n << " sessions closed; events: " << dump();
  }

  bool wait_ready() const {
    return wait([](const std::vector<BridgeEvent>& events) {
      for (auto& e : events)
        if (std::holds_alternative<Ready>(e)) return true;
      return false;
    });
  }

  template <typename Pred>
  bool wait(Pred done) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, kPatience, [&] { return done(state_->events); });
  }

  std::string dump() const {
    std::string out;
    for (auto& e : events())
      out += describe(e) + " ";
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<BridgeEvent> events;
  };
  std::shared_ptr<State> state_;
};

// A game client: a blocking UDP socket on 127.0.0.1 with a receive time limit as a hang guard.
class UdpClient {
 public:
  UdpClient() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpClient() { ::close(fd_); }
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  void send(std::uint16_t port, std::string_view payload) {
    sockaddr_in to = loopback(port);
    auto sent = ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
    EXPECT_EQ(sent, static_cast<ssize_t>(payload.size()));
  }

  // The next datagram and the port it came from; nothing when none came in time.
  std::optional<std::pair<std::string, std::uint16_t>> receive() {
    std::string buffer(70000, '\0');
    sockaddr_in from{};
    socklen_t len = sizeof from;
    auto got =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return std::make_pair(std::move(buffer), ntohs(from.sin_port));
  }

  // The next datagram's payload; a failure, and a text no test sends, when none came in time.
  std::string receive_text() {
    auto got = receive();
    if (!got) {
      ADD_FAILURE() << "no datagram came back within " << kPatience.count() << " s";
      return "(nothing)";
    }
    return std::move(got->first);
  }

  std::uint16_t port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  asio::ip::udp::endpoint endpoint() const { return {asio::ip::address_v4::loopback(), port()}; }

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

 private:
  int fd_ = -1;
};

// Whether a UDP socket can be bound to 127.0.0.1:`port` right now.
inline bool udp_port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = UdpClient::loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// `n` distinct UDP ports that were free a moment ago (the bridge's own 7777-7806 are left to the
// launcher, so tests can run beside each other and beside a running realm).
inline std::vector<std::uint16_t> free_udp_ports(std::size_t n) {
  return mg::test::unused_udp_ports(n);
}

// A TCP port with nothing listening on it.
inline std::uint16_t closed_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = UdpClient::loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs `task` on the runtime and waits for its result.
template <typename T>
T finish(Runtime& runtime, Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  spawn(runtime.executor(), [](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
    p->set_value(co_await std::move(t));
  }(std::move(task), promise));
  if (future.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish";
    std::abort();
  }
  return future.get();
}

// A bridge run on test ports, as the play command starts it.
struct TestBridge {
  TestBridge(Runtime& runtime, BridgeConfig config) : config(std::move(config)) {
    auto channel = make_ready_signal(runtime.executor());
    handle =
        spawn(runtime.executor(), bridge_listener(this->config,
                                                  log.callback(make_on_bridge_event(
                                                      channel.signal, [](const std::string&) {})),
                                                  channel.signal));
    ready = finish(runtime, channel.receiver.receive());
  }

  // A test that ends early still stops its listener, or the runtime would wait for it for ever.
  ~TestBridge() { abort(); }
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  // Stops the listener, as the game watcher does.
  void abort() {
    handle.abort();
    handle.wait();
  }

  std::uint16_t port() const { return config.udp_ports.front(); }

  BridgeConfig config;
  EventLog log;
  TaskHandle handle;
  std::optional<Status> ready;
};

inline BridgeConfig test_config(std::string gateway_url, std::size_t ports = 1) {
  BridgeConfig config;
  config.gateway_url = std::move(gateway_url);
  config.udp_ports = free_udp_ports(ports);
  config.token = "token-1";
  return config;
}

}  // namespace mg::bridge::test
