#include "session.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <thread>

#include "bridge_test_util.hpp"
#include "receive_loop.hpp"
#include "support/fake_gateway.hpp"

namespace mg::bridge::test {
namespace {

using mg::test::FakeGateway;
using mg::test::TestCa;
using Mode = FakeGateway::Mode;

// The events of one port whose clients had one session each: at most one Connected per session,
// exactly one Closed, and nothing after a session's Closed but the next session's events.
void expect_well_formed(const EventLog& log, std::size_t sessions) {
  std::size_t connected = 0, closed = 0;
  bool open = false;
  for (auto& e : log.events()) {
    if (std::holds_alternative<Connected>(e)) {
      EXPECT_FALSE(open) << log.dump();
      open = true;
      ++connected;
    } else if (std::holds_alternative<Closed>(e)) {
      open = false;
      ++closed;
    }
  }
  EXPECT_LE(connected, sessions) << log.dump();
  EXPECT_EQ(closed, sessions) << log.dump();
  ASSERT_FALSE(log.events().empty());
  EXPECT_TRUE(std::holds_alternative<Closed>(log.events().back())) << log.dump();
}

bool has_connection(const FakeGateway& gateway, std::size_t n) {
  return gateway.wait_for([n](auto& c) { return c.size() >= n; });
}

TEST(SessionUrl, TrailingSlashesOfTheBaseAreDropped) {
  for (std::string base : {"ws://h/play", "ws://h/play/", "ws://h/play///"})
    EXPECT_EQ(session_url(base, 7777), "ws://h/play/7777") << base;
  EXPECT_EQ(session_url("wss://h:8443/play", 7806), "wss://h:8443/play/7806");
}

TEST(Session, RelaysEachDatagramAsOneBinaryMessageInOrderBothWays) {
  FakeGateway gateway(Mode::echo);
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url() + "/"));
  ASSERT_TRUE(bridge.ready && bridge.ready->ok());

  UdpClient client;
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i)
    sent.push_back(i == 50 ? "" : fmt::format("datagram {}", i));
  for (auto& d : sent)
    client.send(bridge.port(), d);
  for (auto& d : sent) {
    auto got = client.receive();
    ASSERT_TRUE(got) << "no echo for \"" << d << "\"";
    EXPECT_EQ(got->first, d);
    EXPECT_EQ(got->second, bridge.port());
  }

  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].target, fmt::format("/play/{}", bridge.port()));
  EXPECT_EQ(connections[0].binary, sent);
  EXPECT_TRUE(connections[0].text.empty());

  // The game is gone: the queue ends, the session closes the connection and ends "idle".
  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(1));
  EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
  EXPECT_EQ(bridge.log.closed()[0].port, bridge.port());
  EXPECT_EQ(bridge.log.count_connected(), 1u);
  expect_well_formed(bridge.log, 1);
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  EXPECT_TRUE(gateway.connections()[0].close_received);
  EXPECT_EQ(gateway.connections()[0].close_code, 0) << "the Close carries no code";
}

TEST(Session, EachClientAddressHasItsOwnSessionAndGetsItsOwnReplies) {
  FakeGateway gateway(Mode::echo);
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url()));
  UdpClient a, b;
  for (int i = 0; i < 3; ++i) {
    a.send(bridge.port(), fmt::format("a{}", i));
    b.send(bridge.port(), fmt::format("b{}", i));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.receive_text(), fmt::format("a{}", i));
    EXPECT_EQ(b.receive_text(), fmt::format("b{}", i));
  }
  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 2u);
  for (auto& c : connections) {
    EXPECT_EQ(c.target, fmt::format("/play/{}", bridge.port()));
    ASSERT_EQ(c.binary.size(), 3u);
    EXPECT_EQ(c.binary[0][1], '0');
    EXPECT_EQ(c.binary[1][0], c.binary[0][0]) << "one client's datagrams on one connection";
  }
  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(2));
  for (auto& c : bridge.log.closed())
    EXPECT_EQ(c.reason, "idle");
}

TEST(Session, QueueHoldsAtMost1024DatagramsAndDropsTheRest) {
  FakeGateway gateway(Mode::stall);
  Runtime runtime(2);
  EventLog log;
  BridgeConfig config = test_config(gateway.url());
  auto socket = bind_port(runtime.executor(), config.udp_ports[0]).value();
  // A real socket of this user: a sender needs one to be given a session.
  UdpClient game;
  const auto client = game.endpoint();
  {
    PeerMap peers;
    auto callback = log.callback();
    auto load = std::make_shared<BridgeLoad>(MAX_SESSIONS, MAX_QUEUED_BYTES);
    // The session is still connecting: everything waits in its queue.
    for (int i = 0; i < 1500; ++i) {
      std::string text = std::to_string(i);
      route_datagram(peers, socket, config.udp_ports[0], client, Datagram(text.begin(), text.end()),
                     config, callback, load);
    }
    ASSERT_TRUE(has_connection(gateway, 1));
    gateway.release();
    // Everything queued reaches the gateway. (Waited for before the queue ends: once the session
    // has sent its Close, a gateway still reading is cut off after the close limit.)
    EXPECT_TRUE(gateway.wait_for(
        [&](auto& c) { return c[0].binary.size() >= SESSION_QUEUE_CAPACITY; }, 90s))
        << gateway.connections()[0].binary.size() << " of " << SESSION_QUEUE_CAPACITY << " arrived";
    // Leaving the scope drops the map: the queue ends behind the datagrams it holds.
  }
  ASSERT_TRUE(log.wait_closed(1));
  EXPECT_EQ(log.closed()[0].reason, "idle");
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  auto received = gateway.connections()[0].binary;
  ASSERT_EQ(received.size(), SESSION_QUEUE_CAPACITY);
  for (std::size_t i = 0; i < received.size(); ++i)
    ASSERT_EQ(received[i], std::to_string(i));
  EXPECT_TRUE(gateway.connections()[0].close_received);
}

TEST(Session, SilentClientGetsACloseAfterTheIdleLimit) {
  FakeGateway gateway(Mode::echo);
  Runtime runtime(2);
  BridgeConfig config = test_config(gateway.url());
  config.limits.idle_timeout = 150ms;
  TestBridge bridge(runtime, config);
  UdpClient client;
  client.send(bridge.port(), "hello");
  EXPECT_EQ(client.receive_text(), "hello");
  ASSERT_TRUE(bridge.log.wait_closed(1));
  EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  EXPECT_TRUE(gateway.connections()[0].close_received);
  EXPECT_EQ(gateway.connections()[0].close_code, 0);
  expect_well_formed(bridge.log, 1);
  bridge.abort();
}

TEST(Session, IdleLimitCountsEachWaitForTheClientAndNotTheGatewaysTraffic) {
  FakeGateway gateway(Mode::stream);
  Runtime runtime(2);
  BridgeConfig config = test_config(gateway.url());
  config.limits.idle_timeout = 1s;
  TestBridge bridge(runtime, config);
  ASSERT_TRUE(bridge.ready && bridge.ready->ok());
  UdpClient client;
  // Together the sends span longer than the limit; each gap is well inside it.
  for (int i = 0; i < 6; ++i) {
    client.send(bridge.port(), fmt::format("keep {}", i));
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(bridge.log.closed().empty()) << bridge.log.dump();
  // The client falls silent while the gateway goes on sending.
  ASSERT_TRUE(bridge.log.wait_closed(1));
  EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].binary.size(), 6u);
  auto tick = client.receive();
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick->first, "tick");
  bridge.abort();
}

TEST(Session, GatewayCloseEndsTheSessionAndTheNextDatagramStartsAnother) {
  FakeGateway gateway(Mode::close);
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url()));
  UdpClient client;
  client.send(bridge.port(), "one");
  EXPECT_EQ(client.receive_text(), "one");
  ASSERT_TRUE(bridge.log.wait_closed(1));
  EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  EXPECT_FALSE(gateway.connections()[0].close_received) << "the session answers nothing";

  client.send(bridge.port(), "two");
  EXPECT_EQ(client.receive_text(), "two");
  ASSERT_TRUE(bridge.log.wait_closed(2));
  auto connections = gateway.connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[1].binary, std::vector<std::string>{"two"});
  EXPECT_EQ(bridge.log.count_connected(), 2u);
  expect_well_formed(bridge.log, 2);
  bridge.abort();
}

TEST(Session, TextPingAndPongFromTheGatewayAreNotRelayedAndPingsAreAnswered) {
  FakeGateway gateway(Mode::chatter);
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url()));
  UdpClient client;
  client.send(bridge.port(), "first");
  EXPECT_EQ(client.receive_text(), "first");
  client.send(bridge.port(), "second");
  EXPECT_EQ(client.receive_text(), "second");
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return !c[0].pongs.empty(); }));
  EXPECT_EQ(gateway.connections()[0].pongs, std::vector<std::string>{"are you there"});
  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(1));
  EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
}

TEST(Session, TokenIsSentAsBearerHeaderUnlessItCannotBeAHeaderValue) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> header;  // nothing: no connection at all
    const char* reason = "idle";
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"abc.DEF-123", "Bearer abc.DEF-123"},
      {"jogador-\xc3\xa7\xc3\xa3o", "Bearer jogador-\xc3\xa7\xc3\xa3o"},  // UTF-8 kept as is
      {"tab\tinside", "Bearer tab\tinside"},
      {"line\nfeed", std::nullopt, "failed to parse header value"},
      {"carriage\rreturn", std::nullopt, "failed to parse header value"},
      {"del\x7f", std::nullopt, "failed to parse header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.value_or("(none)"));
    FakeGateway gateway(Mode::echo);
    Runtime runtime(2);
    BridgeConfig config = test_config(gateway.url());
    config.token = c.token;
    TestBridge bridge(runtime, config);
    UdpClient client;
    client.send(bridge.port(), "x");
    const bool refused = std::string_view(c.reason) != "idle";
    if (!refused) {
      EXPECT_EQ(client.receive_text(), "x");
      auto connections = gateway.connections();
      ASSERT_EQ(connections.size(), 1u);
      EXPECT_EQ(connections[0].authorization, c.header);
      bridge.abort();
    }
    ASSERT_TRUE(bridge.log.wait_closed(1));
    EXPECT_EQ(bridge.log.closed()[0].reason, c.reason);
    if (refused) {
      EXPECT_EQ(bridge.log.count_connected(), 0u);
      EXPECT_TRUE(gateway.connections().empty());
      bridge.abort();
    }
  }
}

TEST(Session, GatewayThatCannotBeReachedEndsTheSessionBeforeConnected) {
  FakeGateway refusing(Mode::refuse);
  FakeGateway stalling(Mode::stall);
  struct Case {
    std::string url;
    std::string reason;  // the whole reason, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {fmt::format("ws://127.0.0.1:{}/play", closed_tcp_port()),
       "cannot reach the realm gateway: "},
      {refusing.url(), "cannot reach the realm gateway: "},
      {stalling.url(), "cannot reach the realm gateway: timed out"},
      {"http://127.0.0.1:1/play",
       "cannot reach the realm gateway: unsupported URL scheme \"http\""},
      {"ws://no-such-host.invalid/play", "cannot reach the realm gateway: "},
      {"ws:///play", "invalid gateway URL \"ws:///play/"},
      {"not a url", "invalid gateway URL \"not a url/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Runtime runtime(2);
    BridgeConfig config = test_config(c.url);
    // Short only where the time limit is what is tested: elsewhere a busy machine must not turn
    // the failure into a time-out.
    config.limits.connect_timeout = c.url == stalling.url() ? 200ms : 15s;
    TestBridge bridge(runtime, config);
    UdpClient client;
    client.send(bridge.port(), "x");
    ASSERT_TRUE(bridge.log.wait_closed(1));
    const std::string reason = bridge.log.closed()[0].reason;
    if (c.reason.ends_with(": ") || c.reason.ends_with("/"))
      EXPECT_TRUE(reason.starts_with(c.reason) && reason.size() > c.reason.size()) << reason;
    else
      EXPECT_EQ(reason, c.reason);
    EXPECT_EQ(bridge.log.count_connected(), 0u);
    bridge.abort();
  }
  EXPECT_EQ(refusing.connections().size(), 1u);
  EXPECT_FALSE(refusing.connections()[0].upgraded);
}

TEST(Session, FailureAfterConnectingEndsTheSessionWithItsText) {
  struct Case {
    Mode mode;
    std::string reason;  // empty: any text but "idle"
  };
  for (const auto& c : {Case{Mode::drop, ""}, Case{Mode::oversize, "Message too long"}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    FakeGateway gateway(c.mode);
    Runtime runtime(2);
    TestBridge bridge(runtime, test_config(gateway.url()));
    UdpClient client;
    client.send(bridge.port(), "x");
    ASSERT_TRUE(bridge.log.wait_closed(1));
    const std::string reason = bridge.log.closed()[0].reason;
    if (c.reason.empty()) {
      EXPECT_NE(reason, "idle");
      EXPECT_FALSE(reason.empty());
      EXPECT_FALSE(reason.starts_with("cannot reach")) << reason;
    } else {
      EXPECT_EQ(reason, c.reason);
    }
    EXPECT_EQ(bridge.log.count_connected(), 1u);
    expect_well_formed(bridge.log, 1);
    bridge.abort();
  }
}

TEST(Session, AFailureThrownOnTheWayStillEndsTheSessionAndFreesItsSlot) {
  FakeGateway gateway(Mode::echo);
  Runtime runtime(2);
  EventLog log;
  BridgeConfig config = test_config(gateway.url());
  auto socket = bind_port(runtime.executor(), config.udp_ports[0]).value();
  UdpClient game;
  const auto client = game.endpoint();
  auto load = std::make_shared<BridgeLoad>(MAX_SESSIONS, MAX_QUEUED_BYTES);
  PeerMap peers;
  auto callback = log.callback(std::make_shared<StatusCallback>([](const BridgeEvent& e) {
    if (std::holds_alternative<Connected>(e)) throw std::runtime_error("the listener broke");
  }));
  route_datagram(peers, socket, config.udp_ports[0], client, Datagram{'x'}, config, callback, load);
  ASSERT_TRUE(log.wait_closed(1));
  EXPECT_EQ(log.closed()[0].reason, "the listener broke");
  EXPECT_EQ(load->sessions(), 0u);
}

TEST(Session, DatagramsQueuedWhenTheBridgeStopsAreSentThenClosed) {
  FakeGateway gateway(Mode::stall);
  Runtime runtime(2);
  TestBridge bridge(runtime, test_config(gateway.url()));
  UdpClient a, b;
  a.send(bridge.port(), "a1");
  ASSERT_TRUE(has_connection(gateway, 1));
  a.send(bridge.port(), "a2");
  a.send(bridge.port(), "a3");
  // The loop takes datagrams in arrival order: once b's first one has started its session, a's
  // are in a's queue.
  b.send(bridge.port(), "b1");
  ASSERT_TRUE(has_connection(gateway, 2));

  bridge.abort();
  // The sessions still connecting keep the port socket: a new bridge cannot bind it yet.
  EXPECT_FALSE(udp_port_free(bridge.port()));
  EXPECT_TRUE(bridge.log.closed().empty());

  gateway.release();
  ASSERT_TRUE(bridge.log.wait_closed(2));
  for (auto& c : bridge.log.closed())
    EXPECT_EQ(c.reason, "idle");
  EXPECT_EQ(bridge.log.count_connected(), 2u);
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended && c[1].ended; }));
  auto connections = gateway.connections();
  EXPECT_EQ(connections[0].binary, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(connections[1].binary, (std::vector<std::string>{"b1"}));
  for (auto& c : connections)
    EXPECT_TRUE(c.close_received);
  EXPECT_TRUE(udp_port_free(bridge.port()));
}

// The session's own Close ends it on time even when the gateway keeps the TCP connection: it
// answers the Close and stays, or never answers. Both ends of a session are tried: the client
// falling idle, and the game going away (the queue ends).
TEST(Session, OwnCloseEndsTheSessionWhateverTheGatewayDoesWithTheConnection) {
  using Clock = std::chrono::steady_clock;
  const auto kClosedWithinLimit = CLOSE_TIMEOUT + 9s;
  for (Mode mode : {Mode::close_holds_tcp, Mode::close_ignored}) {
    SCOPED_TRACE(mode == Mode::close_holds_tcp ? "answers and holds" : "never answers");
    FakeGateway gateway(mode);
    Runtime runtime(2);
    BridgeConfig config = test_config(gateway.url());
    config.limits.idle_timeout = 300ms;
    TestBridge bridge(runtime, config);
    UdpClient client;
    client.send(bridge.port(), "one");
    EXPECT_EQ(client.receive_text(), "one");
    // The client falls silent: the session sends its Close after the idle limit.
    ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].close_received; }));
    // The close limit ends it, not the gateway: a session left to the gateway would never end.
    // The bound leaves a busy machine room well past the limit and still catches a wait for an
    // answer that never comes.
    auto closing = Clock::now();
    ASSERT_TRUE(bridge.log.wait_closed(1));
    EXPECT_LT(Clock::now() - closing, kClosedWithinLimit);
    EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
    EXPECT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }))
        << "the session left the connection open";
    // The next datagram starts a new session.
    client.send(bridge.port(), "two");
    EXPECT_EQ(client.receive_text(), "two");
    ASSERT_EQ(gateway.connections().size(), 2u);

    // The game ends: the queue ends, the Close goes out, the session ends and lets go of the port.
    bridge.abort();
    ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[1].close_received; }));
    closing = Clock::now();
    ASSERT_TRUE(bridge.log.wait_closed(2));
    EXPECT_LT(Clock::now() - closing, kClosedWithinLimit);
    EXPECT_TRUE(udp_port_free(bridge.port()));
    expect_well_formed(bridge.log, 2);
  }
}

TEST(Session, EveryHandshakeHasAKeyOfItsOwnAndMasksDoNotRepeat) {
  Runtime runtime(2);
  {
    // 200 sessions one after another: the gateway ends each after its echo.
    FakeGateway gateway(Mode::close);
    TestBridge bridge(runtime, test_config(gateway.url()));
    UdpClient client;
    for (std::size_t i = 0; i < 200; ++i) {
      client.send(bridge.port(), "k");
      ASSERT_TRUE(client.receive()) << i;
      ASSERT_TRUE(bridge.log.wait_closed(i + 1)) << i;
    }
    std::set<std::string> keys;
    for (auto& c : gateway.connections()) {
      EXPECT_EQ(c.key.size(), 24u) << c.key;
      keys.insert(c.key);
    }
    EXPECT_EQ(keys.size(), 200u);
    bridge.abort();
  }
  // 300 frames on one connection: every masking key differs from every other.
  FakeGateway gateway(Mode::raw_echo);
  TestBridge bridge(runtime, test_config(gateway.url()));
  UdpClient client;
  for (int i = 0; i < 300; ++i) {
    client.send(bridge.port(), fmt::format("m{}", i));
    ASSERT_TRUE(client.receive()) << i;
  }
  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(1));
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  auto masks = gateway.connections()[0].masks;
  ASSERT_EQ(masks.size(), 301u) << "300 Binary messages and a Close";
  EXPECT_EQ(std::set<std::uint32_t>(masks.begin(), masks.end()).size(), masks.size());
}

// Local programs that send from more addresses, or more bytes, than the bridge will hold.
TEST(Session, BridgeHoldsAtMost64SessionsOverAllPortsAndSaysSoOnce) {
  FakeGateway gateway(Mode::stall);
  Runtime runtime(2);
  BridgeConfig config = test_config(gateway.url(), 2);
  TestBridge bridge(runtime, config);
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (std::size_t i = 0; i < MAX_SESSIONS + 6; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    clients.back()->send(config.udp_ports[i % 2], "hello");
  }
  ASSERT_TRUE(has_connection(gateway, MAX_SESSIONS));
  // Behind everything else on each port: once these come back, every datagram has been routed.
  clients[0]->send(config.udp_ports[0], "last");
  clients[1]->send(config.udp_ports[1], "last");
  gateway.release();
  for (int i : {0, 1}) {
    EXPECT_EQ(clients[i]->receive_text(), "hello");
    EXPECT_EQ(clients[i]->receive_text(), "last");
  }
  EXPECT_EQ(gateway.connections().size(), MAX_SESSIONS);
  auto dropped = bridge.log.dropped();
  ASSERT_EQ(dropped.size(), 1u) << bridge.log.dump();
  EXPECT_TRUE(dropped[0].reason.starts_with("64 sessions are open, none for 127.0.0.1:"))
      << dropped[0].reason;
  bridge.abort();
  ASSERT_TRUE(bridge.log.wait_closed(MAX_SESSIONS));
}

TEST(Session, QueuedBytesOverAllSessionsStayUnder16MiBAndEachSessionSaysSoOnce) {
  FakeGateway gateway(Mode::stall);
  Runtime runtime(2);
  EventLog log;
  BridgeConfig config = test_config(gateway.url());
  // The gateway answers once the test lets it; routing 16 MiB first may outlast the connect
  // limit on a loaded machine, and that limit is not what this test is about.
  config.limits.connect_timeout = std::chrono::hours(1);
  const std::uint16_t port = config.udp_ports[0];
  auto socket = bind_port(runtime.executor(), port).value();
  auto load = std::make_shared<BridgeLoad>(MAX_SESSIONS, MAX_QUEUED_BYTES);
  const std::size_t size = 60000;
  const std::size_t fit = MAX_QUEUED_BYTES / size;
  UdpClient game_a, game_b;
  const auto a = game_a.endpoint();
  const auto b = game_b.endpoint();
  {
    PeerMap peers;
    auto callback = log.callback();
    // The session is still connecting: everything waits in its queue.
    for (std::size_t i = 0; i < fit + 100; ++i)
      route_datagram(peers, socket, port, a, Datagram(size, static_cast<std::uint8_t>(i)), config,
                     callback, load);
    EXPECT_EQ(load->queued_bytes(), fit * size);
    // A second client finds no room for its first datagram: no session for it.
    route_datagram(peers, socket, port, b, Datagram(size, 1), config, callback, load);
    EXPECT_EQ(load->sessions(), 1u);
    auto dropped = log.dropped();
    ASSERT_EQ(dropped.size(), 2u) << log.dump();
    EXPECT_EQ(dropped[0].reason,
              fmt::format("the sessions' queues hold 16777216 bytes, dropping what 127.0.0.1:{} "
                          "sends until there is room",
                          a.port()));
    EXPECT_EQ(
        dropped[1].reason,
        fmt::format("the sessions' queues hold 16777216 bytes, none for 127.0.0.1:{}", b.port()));
    ASSERT_TRUE(has_connection(gateway, 1));
    gateway.release();
    // Everything queued reaches the gateway. (Waited for before the queue ends: once the session
    // has sent its Close, a gateway still reading is cut off after the close limit.)
    // 16 MiB through the WebSocket and back: slow under TSan on a busy machine.
    EXPECT_TRUE(gateway.wait_for([&](auto& c) { return c[0].binary.size() >= fit; }, 90s))
        << gateway.connections()[0].binary.size() << " of " << fit << " arrived";
  }
  ASSERT_TRUE(log.wait_closed(1));
  EXPECT_EQ(log.closed()[0].reason, "idle");
  ASSERT_TRUE(gateway.wait_for([](auto& c) { return c[0].ended; }));
  auto received = gateway.connections()[0].binary;
  ASSERT_EQ(received.size(), fit);
  for (std::size_t i = 0; i < fit; ++i)
    ASSERT_EQ(received[i], std::string(size, static_cast<char>(i)));
  EXPECT_EQ(load->queued_bytes(), 0u);
  EXPECT_EQ(load->sessions(), 0u);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Session, WssGatewayIsVerifiedAgainstTheTrustStore) {
  TestCa ca, stranger;
  FakeGateway gateway(Mode::echo, &ca);
  struct Case {
    std::string host;
    const TestCa* trusted;
    bool connects;
  };
  const Case cases[] = {
      {"localhost", &ca, true},         // by name, with SNI
      {"127.0.0.1", &ca, true},         // by address
      {"localhost", &stranger, false},  // a certificate from a CA nobody trusts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + (c.connects ? " trusted" : " untrusted"));
    ScopedEnv trust("SSL_CERT_FILE", c.trusted->cert_file());
    ScopedEnv no_dir("SSL_CERT_DIR", "/nonexistent");
    Runtime runtime(2);
    TestBridge bridge(runtime, test_config(gateway.url(c.host)));
    UdpClient client;
    client.send(bridge.port(), "secret");
    if (c.connects) {
      EXPECT_EQ(client.receive_text(), "secret");
      bridge.abort();
      ASSERT_TRUE(bridge.log.wait_closed(1));
      EXPECT_EQ(bridge.log.closed()[0].reason, "idle");
    } else {
      ASSERT_TRUE(bridge.log.wait_closed(1));
      const std::string reason = bridge.log.closed()[0].reason;
      EXPECT_TRUE(reason.starts_with("cannot reach the realm gateway: ")) << reason;
      EXPECT_NE(reason.find("certificate verify failed"), std::string::npos) << reason;
      EXPECT_EQ(bridge.log.count_connected(), 0u);
      bridge.abort();
    }
  }
}

}  // namespace
}  // namespace mg::bridge::test
