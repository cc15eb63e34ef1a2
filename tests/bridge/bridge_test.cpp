#include <gtest/gtest.h>

#include <mg/bridge/bridge.hpp>
#include <mg/bridge/receive_loop.hpp>

#include "bridge_test_util.hpp"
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
  ASSERT_EQ(events.size(), 1u) << bridge.log.dump();
  EXPECT_EQ(std::get<Ready>(events[0]).ports, bridge.config.udp_ports);
  for (auto port : bridge.config.udp_ports)
    EXPECT_FALSE(udp_port_free(port)) << port;

  // Every port relays, each to its own gateway path.
  UdpClient client;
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
  ASSERT_TRUE(bridge.log.wait_closed(2));
  for (auto port : bridge.config.udp_ports)
    EXPECT_TRUE(udp_port_free(port)) << port;
}

TEST(Bridge, TakenPortEndsTheRunBeforeReadyAndNamesThePort) {
  Runtime runtime(2);
  BridgeConfig config = test_config("ws://127.0.0.1:1/play", 6);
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
  EXPECT_TRUE(bridge.log.events().empty()) << bridge.log.dump();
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
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "bridge 7777 connected",
                       "bridge 7778 closed: cannot reach the realm gateway: timed out"}));

  auto channel = make_ready_signal(runtime.executor());
  channel.signal.reset();  // the last share of the sender goes without a word
  EXPECT_FALSE(finish(runtime, channel.receiver.receive()).has_value());
}

// A receive that fails with `first` once and then receives for real.
ReceiveFn failing_once(boost::system::error_code first) {
  auto failed = std::make_shared<bool>(false);
  return [first, failed](PortSocket& socket, asio::mutable_buffer buffer,
                         asio::ip::udp::endpoint& from) -> Task<ReceiveResult> {
    if (!*failed) {
      *failed = true;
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
    auto loop = spawn(runtime.executor(),
                      [](auto loop) -> Task<void> {
                        (void)co_await std::move(loop);
                      }(receive_loop(socket, port, config, log.callback(),
                                     failing_once(asio::error::connection_reset))));
    UdpClient client;
    client.send(port, "still here");
    auto got = client.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "still here");
    loop.abort();
    loop.wait();
    ASSERT_TRUE(log.wait_closed(1));
  }

  auto socket = bind_port(runtime.executor(), port).value();
  Status outcome = finish(runtime, receive_loop(socket, port, config, log.callback(),
                                                failing_once(asio::error::network_down)));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().full(), boost::system::error_code(asio::error::network_down).message());
}

}  // namespace
}  // namespace mg::bridge::test
