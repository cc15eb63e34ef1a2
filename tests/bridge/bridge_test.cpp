/*
 * Exercises the bridge end to end: listening on every configured port, readiness reporting, the
 * ready signal, refusing another user's datagrams, the stranger memory and receive-loop errors.
 * Most tests start a FakeGateway and a Runtime, run a TestBridge on free test ports, talk to it
 * through UdpClient, and then compare what the gateway and the EventLog recorded. A TestBridge's
 * constructor returns only once the ready signal has an outcome, so `ready` can be checked right
 * away. Aborting the bridge ends its sessions, and each session's Closed event is what wait_closed
 * counts.
 */
#include "mg/bridge/bridge.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "bridge_test_util.hpp"
#include "receive_loop.hpp"
#include "support/fake_gateway.hpp"

namespace mg::bridge::test {
namespace {

using mg::test::FakeGateway;

TEST(Bridge, ListensOnEveryPortInOrderAndSignalsReadyOnce) {
  FakeGateway gateway;
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url(), 30));
  ASSERT_TRUE(bridge.ready.has_value());
  EXPECT_TRUE(bridge.ready->ok());
  auto events = bridge.log.events();
  // No datagram has been sent yet, so no session exists and Ready is the only event.
  ASSERT_EQ(events.size(), 1u) << bridge.log.dump();
  EXPECT_EQ(std::get<Ready>(events[0]).ports, bridge.config.udp_ports);
  for (auto port : bridge.config.udp_ports)
    EXPECT_FALSE(udp_port_free(port)) << port;

  // Every port relays, each to its own gateway path.
  UdpClient client;
  // Only the first and last of the 30 ports are tried, so the gateway sees exactly two
  // connections, and the back port's is the second.
  for (auto port : {bridge.config.udp_ports.front(), bridge.config.udp_ports.back()}) {
    client.send(port, "hi");
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, port);
  }
  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1].target, fmt::format("/play/{}", bridge.config.udp_ports.back()));

  bridge.abort();
  // Each of the two sessions reports its own Closed when the bridge stops.
  ASSERT_TRUE(bridge.log.wait_closed(2));
  for (auto port : bridge.config.udp_ports)
    EXPECT_TRUE(udp_port_free(port)) << port;
}

TEST(Bridge, TakenPortEndsTheRunBeforeReadyAndNamesThePort) {
  Runtime runtime(2);
  // The gateway URL is never dialled, because the run fails while binding, before any session
  // starts.
  BridgeConfig config = test_config("ws://127.0.0.1:1/play", 6);
  // Ports are bound in list order, so indexes 0 to 2 are bound before index 3 fails and must be
  // released again.
  const std::uint16_t taken = config.udp_ports[3];
  auto squatter = bind_port(runtime.executor(), taken);
  ASSERT_TRUE(squatter.ok());

  TestBridge bridge(runtime, config);
  ASSERT_TRUE(bridge.ready.has_value());
  ASSERT_FALSE(bridge.ready->ok());
  EXPECT_EQ(bridge.ready->error().full(),
            fmt::format("port {} is taken on this PC (is a realm running here?): "
                        "Address already in use",
                        taken));
  // The failure ends the run before Ready, so no event at all is reported.
  EXPECT_TRUE(bridge.log.events().empty()) << bridge.log.dump();
  // The listener has ended by itself, so this wait returns without an abort.
  bridge.handle.wait();
  // The loops of the lower ports were stopped and their sockets released.
  for (std::size_t i = 0; i < 3; ++i)
    EXPECT_TRUE(udp_port_free(config.udp_ports[i])) << config.udp_ports[i];
}

TEST(Bridge, EmptyPortListIsReadyAtOnceAndEnds) {
  Runtime runtime(2);
  EventLog log;
  BridgeConfig config;
  config.gateway_url = "ws://127.0.0.1:1/play";
  // With no ports, the run reports Ready with an empty list and then ends with success.
  Status outcome = finish(runtime, run_bridge(config, log.callback()));
  EXPECT_TRUE(outcome.ok());
  ASSERT_EQ(log.events().size(), 1u);
  EXPECT_TRUE(std::get<Ready>(log.events()[0]).ports.empty());
}

TEST(ReadySignal, FirstCompletionWinsAndADroppedSenderMeansNoOutcome) {
  Runtime runtime(2);
  std::vector<std::string> lines;
  {
    auto channel = make_ready_signal(runtime.executor());
    auto callback =
        make_on_bridge_event(channel.signal, [&](const std::string& l) { lines.push_back(l); });
    (*callback)(Connected{7777});
    (*callback)(Ready{{7777}});
    channel.signal->complete(Error("too late"));
    (*callback)(Closed{"cannot reach the realm gateway: timed out", 7778});
    auto outcome = finish(runtime, channel.receiver.receive());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->ok());
  }
  // Ready prints no line; only Connected and Closed reach the line sink, and Closed still does so
  // after the signal has completed.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bridge 7777 connected",
                       "bridge 7778 closed: cannot reach the realm gateway: timed out"}));

  auto channel = make_ready_signal(runtime.executor());
  channel.signal.reset();  // the last share of the sender goes without a word
  // With the sender gone and nothing completed, the receive yields no outcome instead of hanging.
  EXPECT_FALSE(finish(runtime, channel.receiver.receive()).has_value());
}

// Another user of this computer: a child process that takes uid and gid 65534, sends `rounds`
// datagrams from each of `sockets` UDP sockets of its own to 127.0.0.1:`port`, and keeps the
// sockets (and so their rows in the socket tables) until released. Needs root.
class OtherUser {
 public:
  static constexpr uid_t kUid = 65534;
  static constexpr int kMaxSockets = 16;

  // The child writes one byte on `sent` once every datagram is out, then blocks reading `release`
  // until finish() closes the parent's end and the read returns end of file.
  OtherUser(std::uint16_t port, int sockets, int rounds) {
    int sent[2], release[2];
    if (::pipe(sent) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    const sockaddr_in to = UdpClient::loopback(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here: the child of a threaded process.
      ::close(sent[0]);
      ::close(release[1]);
      ::_exit(run(to, std::min(sockets, kMaxSockets), rounds, sent[1], release[0]));
    }
    ::close(sent[1]);
    ::close(release[0]);
    release_ = release[1];
    char done = 0;
    // If the child exits before writing, its end of the pipe closes, the read returns 0, `done`
    // stays 0 and sent() is false.
    while (::read(sent[0], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(sent[0]);
    sent_ = done == 1;
  }
  ~OtherUser() { finish(); }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  // Whether every datagram went out.
  bool sent() const { return sent_; }

  // Closes the child's sockets; its exit status (0: all was well).
  int finish() {
    // A second call, as from the destructor after an explicit finish(), finds pid_ at -1 and
    // returns -1 without waiting again.
    if (pid_ <= 0) return -1;
    ::close(release_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by a signal has no exit status, so 128 stands for that case.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  static int run(const sockaddr_in& to, int sockets, int rounds, int sent, int release) {
    // Groups are dropped and the gid set before the uid, because after setresuid the process can
    // no longer change its groups; exit codes 2 to 5 name the step that failed.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 ||
        ::setresuid(kUid, kUid, kUid) != 0)
      return 2;
    int fds[kMaxSockets];
    for (int i = 0; i < sockets; ++i)
      if ((fds[i] = ::socket(AF_INET, SOCK_DGRAM, 0)) < 0) return 3;
    for (int round = 0; round < rounds; ++round)
      for (int i = 0; i < sockets; ++i)
        if (::sendto(fds[i], "borrowed", 8, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
            8)
          return 4;
    const char done = 1;
    if (::write(sent, &done, 1) != 1) return 5;
    char byte;
    // The loop blocks until the parent closes `release`, which keeps the sockets open until then.
    while (::read(release, &byte, 1) != 0) {
    }
    return 0;
  }

  pid_t pid_ = -1;
  int release_ = -1;
  bool sent_ = false;
};

// Another user sends to the bridge from more sockets than there are sessions: none of it reaches
// the gateway, each of its sockets is reported once, and the player's game still gets every
// session and its echoes.
TEST(Bridge, AnotherUsersDatagramsAreNotRelayedNorGivenSessionsAndEachSenderIsReportedOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another user needs root";
  FakeGateway gateway;
  Runtime runtime(2);
  BridgeConfig config = test_config(gateway.url());
  // Two sessions leave room for game_a and game_b only; the other user's five sockets must still
  // not get one.
  config.limits.max_sessions = 2;
  TestBridge bridge(runtime, config);
  ASSERT_TRUE(bridge.ready && bridge.ready->ok());

  constexpr int kSockets = 5;
  OtherUser other(bridge.port(), kSockets, 3);
  ASSERT_TRUE(other.sent());
  // The port's datagrams are taken in arrival order: once the game's echoes are back, the other
  // user's have all been routed.
  UdpClient game_a, game_b;
  game_a.send(bridge.port(), "mine a");
  game_b.send(bridge.port(), "mine b");
  EXPECT_EQ(game_a.receive_text(), "mine a");
  EXPECT_EQ(game_b.receive_text(), "mine b");
  // Exit status 0 means the child got through every step.
  EXPECT_EQ(other.finish(), 0);

  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 2u);
  for (auto& c : connections)
    EXPECT_TRUE(c.binary.size() == 1 && c.binary[0].starts_with("mine")) << c.binary.size();
  auto dropped = bridge.log.dropped();
  EXPECT_EQ(dropped.size(), std::size_t{kSockets}) << bridge.log.dump();
  std::set<std::string> senders;
  for (auto& d : dropped) {
    EXPECT_EQ(d.port, bridge.port());
    const std::string prefix = "another user's socket sends from 127.0.0.1:";
    const std::string suffix = " (uid 65534)";
    ASSERT_TRUE(d.reason.starts_with(prefix) && d.reason.ends_with(suffix)) << d.reason;
    senders.insert(d.reason);
  }
  // Each of the child's sockets sends from its own source port, so the five reasons all differ.
  EXPECT_EQ(senders.size(), std::size_t{kSockets});

  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(2));
}

TEST(Strangers, AreForgottenAfterTheirSilenceOrWhenRoomIsNeeded) {
  using Clock = Strangers::Clock;
  const auto memory = 90s;
  const Clock::time_point t0{};
  auto sender = [](int i) {
    return asio::ip::udp::endpoint(asio::ip::address_v4::loopback(),
                                   static_cast<std::uint16_t>(10000 + i));
  };
  Strangers strangers;
  strangers.add(sender(0), t0, memory);
  // A sender never added is not seen.
  EXPECT_FALSE(strangers.seen(sender(1), t0, memory));
  // Each datagram restarts the silence.
  EXPECT_TRUE(strangers.seen(sender(0), t0 + 80s, memory));
  EXPECT_TRUE(strangers.seen(sender(0), t0 + 160s, memory));
  // The last datagram was at 160 s, so 90 s of silence, the full memory, forgets the sender.
  EXPECT_FALSE(strangers.seen(sender(0), t0 + 250s, memory));
  // The lookup at 250 s forgot the sender and did not restart its silence.
  EXPECT_FALSE(strangers.seen(sender(0), t0 + 251s, memory)) << "forgotten, not refreshed";

  // Full: the one silent longest makes room, the others stay.
  const int full = static_cast<int>(MAX_STRANGERS);
  // Sender 0 is heard at 300 s and every other at 301 s or later, so once the table holds
  // MAX_STRANGERS entries sender 0 has been silent longest and is evicted.
  strangers.add(sender(0), t0 + 300s, memory);
  for (int i = 1; i < full; ++i)
    strangers.add(sender(i), t0 + 301s, memory);
  strangers.add(sender(full), t0 + 302s, memory);
  EXPECT_FALSE(strangers.seen(sender(0), t0 + 303s, memory));
  for (int i = 1; i <= full; ++i)
    ASSERT_TRUE(strangers.seen(sender(i), t0 + 303s, memory)) << i;
}

// A receive that fails with `first` once and then receives for real.
ReceiveFn failing_once(boost::system::error_code first) {
  // Shared, so every copy of the returned function fails only on the very first receive.
  auto failed = std::make_shared<bool>(false);
  return [first, failed](PortSocket& socket, asio::mutable_buffer buffer,
                         asio::ip::udp::endpoint& from) -> Task<ReceiveResult> {
    if (!*failed) {
      *failed = true;
      // The error comes with 0 bytes, as a failed receive would report.
      co_return ReceiveResult{first, 0};
    }
    co_return co_await socket.async_receive_from(buffer, from, asio::as_tuple(asio::use_awaitable));
  };
}

TEST(ReceiveLoop, ConnectionResetIsSkippedAndAnyOtherErrorEndsTheLoop) {
  FakeGateway gateway;
  Runtime runtime(2);
  EventLog log;
  BridgeConfig config = test_config(gateway.url());
  const std::uint16_t port = config.udp_ports[0];

  {
    auto socket = bind_port(runtime.executor(), port).value();
    // The wrapper discards the loop's Status, so spawn is given a Task<void>.
    auto loop = spawn(runtime.executor(),
                      [](auto loop) -> Task<void> {
                        (void)co_await std::move(loop);
                      }(receive_loop(socket, port, config, log.callback(),
                                     failing_once(asio::error::connection_reset))));
    UdpClient client;
    // The relayed echo shows the loop went on after the reset.
    client.send(port, "still here");
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "still here");
    loop.abort();
    loop.wait();
    ASSERT_TRUE(log.wait_closed(1));
  }

  // The first block released its socket, so the same port can be bound again.
  auto socket = bind_port(runtime.executor(), port).value();
  Status outcome = finish(runtime, receive_loop(socket, port, config, log.callback(),
                                                failing_once(asio::error::network_down)));
  ASSERT_FALSE(outcome.ok());
  // Any error other than a reset ends the loop, with the error code's message as its text.
  EXPECT_EQ(outcome.error().full(), boost::system::error_code(asio::error::network_down).message());
}

}  // namespace
}  // namespace mg::bridge::test
