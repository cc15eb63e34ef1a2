// Round-trip latency of one datagram through the realm bridge to a local echo gateway and back,
// beside a direct UDP echo on loopback (the floor), and how many datagrams per second one session
// carries.
//
// Prints one "name value" line per figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/bridge/bridge.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int udp_socket(std::uint16_t port, int receive_timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  timeval tv{receive_timeout_ms / 1000, (receive_timeout_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::uint16_t local_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

std::uint16_t free_udp_port() {
  int fd = udp_socket(0, 0);
  auto port = local_port(fd);
  ::close(fd);
  return port;
}

// A WebSocket echo gateway on its own thread: sends each Binary message back (or only counts it).
class EchoGateway {
 public:
  EchoGateway() {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoGateway() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/play"; }
  std::atomic<bool> echo{true};
  std::atomic<std::uint64_t> received{0};

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket socket) {
    websocket::stream<tcp::socket> ws(std::move(socket));
    auto [ec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ws.binary(true);
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, size] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      received.fetch_add(1, std::memory_order_relaxed);
      if (echo.load(std::memory_order_relaxed)) {
        auto [write_ec, written] =
            co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
        if (write_ec) co_return;
      }
      buffer.consume(size);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

struct Figures {
  double median_us;
  double p99_us;
};

// Sends one datagram to `port`, waits for its echo, `rounds` times after a warm-up.
Figures round_trips(int fd, std::uint16_t port, int rounds) {
  std::string payload(64, 'p');
  std::vector<char> buffer(2048);
  sockaddr_in to = loopback(port);
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(rounds));
  const int warmup = rounds / 10;
  for (int i = 0; i < warmup + rounds; ++i) {
    auto t0 = Clock::now();
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (::recv(fd, buffer.data(), buffer.size(), 0) < 0) {
      std::fprintf(stderr, "echo lost\n");
      std::exit(1);
    }
    auto t1 = Clock::now();
    if (i >= warmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Keeps `window` datagrams in flight through the bridge (below the session queue's capacity, so
// nothing is dropped by design) and counts the echoes per second.
std::pair<double, std::uint64_t> windowed_rate(int fd, std::uint16_t port, int total, int window) {
  std::string payload(64, 'w');
  std::vector<char> buffer(2048);
  sockaddr_in to = loopback(port);
  int sent = 0, in_flight = 0;
  std::uint64_t received = 0, lost = 0;
  auto t0 = Clock::now();
  while (sent < total || in_flight > 0) {
    while (sent < total && in_flight < window) {
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ++sent;
      ++in_flight;
    }
    if (::recv(fd, buffer.data(), buffer.size(), 0) < 0) {
      lost += static_cast<std::uint64_t>(in_flight);
      in_flight = 0;
      continue;
    }
    ++received;
    --in_flight;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return {static_cast<double>(received) / seconds, lost};
}

// A bridge with one port relaying to `gateway`, on a runtime with `workers` threads (0: the
// launcher's default).
class BridgeUnderTest {
 public:
  BridgeUnderTest(const EchoGateway& gateway, unsigned workers) : runtime_(workers) {
    mg::bridge::BridgeConfig config;
    config.gateway_url = gateway.url();
    config.udp_ports = {free_udp_port()};
    config.token = "bench";
    port_ = config.udp_ports[0];
    auto channel = mg::bridge::make_ready_signal(runtime_.executor());
    auto callback = mg::bridge::make_on_bridge_event(channel.signal, [](const std::string&) {});
    handle_ = mg::spawn(runtime_.executor(),
                        mg::bridge::bridge_listener(config, callback, channel.signal));
    std::promise<std::optional<mg::Status>> ready;
    mg::spawn(runtime_.executor(),
              [](mg::bridge::ReadyReceiver receiver,
                 std::promise<std::optional<mg::Status>>* out) -> mg::Task<void> {
                out->set_value(co_await receiver.receive());
              }(std::move(channel.receiver), &ready));
    auto outcome = ready.get_future().get();
    if (!outcome || !outcome->ok()) {
      std::fprintf(stderr, "bridge did not start\n");
      std::exit(1);
    }
  }
  ~BridgeUnderTest() {
    handle_.abort();
    handle_.wait();
  }
  std::uint16_t port() const { return port_; }

 private:
  mg::Runtime runtime_;
  mg::TaskHandle handle_;
  std::uint16_t port_ = 0;
};

// Sends `count` datagrams at `rate` per second, paced; returns how many the gateway received.
std::uint64_t paced_run(int fd, std::uint16_t port, EchoGateway& gateway, double rate, int count) {
  std::string payload(64, 'r');
  sockaddr_in to = loopback(port);
  const std::uint64_t before = gateway.received.load();
  const auto start = Clock::now();
  const auto step = std::chrono::duration<double>(1.0 / rate);
  for (int i = 0; i < count; ++i) {
    const auto due = start + std::chrono::duration_cast<Clock::duration>(step * i);
    while (Clock::now() < due) {
    }
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Wait until the count has settled.
  std::uint64_t last = 0, now = gateway.received.load();
  auto last_change = Clock::now();
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    last = now;
    now = gateway.received.load();
    if (now != last) last_change = Clock::now();
  } while (now - before < static_cast<std::uint64_t>(count) &&
           Clock::now() - last_change < std::chrono::milliseconds(300));
  return now - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int total = argc > 2 ? std::atoi(argv[2]) : 100000;

  // The floor: a UDP echo thread on loopback.
  int echo_fd = udp_socket(0, 200);
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    std::vector<char> buffer(2048);
    while (!stop.load()) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      auto got = ::recvfrom(echo_fd, buffer.data(), buffer.size(), 0,
                            reinterpret_cast<sockaddr*>(&from), &len);
      if (got >= 0)
        ::sendto(echo_fd, buffer.data(), static_cast<std::size_t>(got), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  int client = udp_socket(0, 2000);
  Figures direct = round_trips(client, local_port(echo_fd), rounds);
  stop = true;
  echo_thread.join();
  ::close(echo_fd);
  std::printf("udp_direct_rtt_median_us %.1f\n", direct.median_us);
  std::printf("udp_direct_rtt_p99_us %.1f\n", direct.p99_us);

  EchoGateway gateway;
  {
    // As the launcher runs it: on the shared runtime with its default number of workers.
    BridgeUnderTest bridge(gateway, 0);
    Figures bridged = round_trips(client, bridge.port(), rounds);
    std::printf("bridge_rtt_median_us %.1f (shared runtime, default workers)\n", bridged.median_us);
    std::printf("bridge_rtt_p99_us %.1f (shared runtime, default workers)\n", bridged.p99_us);
    std::printf("bridge_added_median_us %.1f (target <= 100)\n",
                bridged.median_us - direct.median_us);

    const int window = 64;
    auto [rate, lost] = windowed_rate(client, bridge.port(), total, window);
    std::printf("session_round_trip_dgrams_per_s %.0f (%d in flight, lost %llu)\n", rate, window,
                static_cast<unsigned long long>(lost));

    // The highest paced rate (in steps of 25%) that one session carries to the gateway without
    // losing a datagram.
    gateway.echo = false;
    double lossless = 0;
    for (double r = 10000; r <= 1e6; r *= 1.25) {
      const int count = static_cast<int>(r / 4);  // a quarter of a second
      if (paced_run(client, bridge.port(), gateway, r, count) < static_cast<std::uint64_t>(count))
        break;
      lossless = r;
    }
    gateway.echo = true;
    std::printf("session_lossless_uplink_dgrams_per_s %.0f\n", lossless);
  }
  {
    // The same bridge on a runtime of its own with one worker: no hand-offs between threads.
    BridgeUnderTest bridge(gateway, 1);
    Figures bridged = round_trips(client, bridge.port(), rounds);
    std::printf("bridge_1worker_rtt_median_us %.1f\n", bridged.median_us);
    std::printf("bridge_1worker_rtt_p99_us %.1f\n", bridged.p99_us);
    std::printf("bridge_1worker_added_median_us %.1f (target <= 100)\n",
                bridged.median_us - direct.median_us);
  }
  ::close(client);
  return 0;
}
