/*
 * Relays TCP connections from one loopback listener to one of two local ports, chosen per
 * connection. A single thread runs the io_context: accept_loop spawns a relay coroutine for each
 * connection. The relay reads the request line, picks the backend by target prefix, connects,
 * forwards what it has read and then copies both directions until each has ended. Errors come back
 * as values, so a failing connection ends only its own coroutine.
 */
#include "support/site_front.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <thread>

namespace mg::test {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Copies one direction until it ends, then passes the end on.
asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buffer(16384);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
    // Bytes are written before the read error is checked, so data that arrives together with an
    // end is not lost.
    if (n > 0) {
      auto [wec, wn] =
          co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple_awaitable);
      (void)wn;
      if (wec) break;
    }
    if (ec) break;
  }
  boost::system::error_code ignored;
  // Passing the end on as a half-close lets the other direction keep flowing until it ends too.
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

struct SiteFront::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t site_port = 0;
  std::uint16_t gateway_port = 0;
  std::string prefix;
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      if (ec) co_return;
      asio::co_spawn(io, relay(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> relay(tcp::socket client) {
    // The request line: method, blank, target.
    std::string head;
    // read_until may read past the line into head, which is why all of head, not just the line, is
    // forwarded.
    auto [ec, n] = co_await asio::async_read_until(client, asio::dynamic_buffer(head), "\r\n",
                                                   tuple_awaitable);
    if (ec) co_return;
    std::string_view line(head.data(), n);
    auto blank = line.find(' ');
    // The target runs to the end of the line, version included, which does not change the prefix
    // test; every later request on this connection goes to the same backend.
    std::string_view target = blank == line.npos ? line : line.substr(blank + 1);
    std::uint16_t port = target.starts_with(prefix) ? gateway_port : site_port;
    tcp::socket backend(io);
    auto [cec] =
        co_await backend.async_connect({asio::ip::address_v4::loopback(), port}, tuple_awaitable);
    if (cec) co_return;
    // Errors from setting no_delay land in cec and are ignored.
    backend.set_option(tcp::no_delay(true), cec);
    client.set_option(tcp::no_delay(true), cec);
    auto [wec, wn] = co_await asio::async_write(backend, asio::buffer(head), tuple_awaitable);
    (void)wn;
    if (wec) co_return;
    // Ends only when both directions have ended.
    co_await (pump(client, backend) && pump(backend, client));
  }
};

SiteFront::SiteFront(std::uint16_t site_port, std::uint16_t gateway_port,
                     std::string gateway_prefix)
    : impl_(std::make_unique<Impl>()) {
  impl_->site_port = site_port;
  impl_->gateway_port = gateway_port;
  impl_->prefix = std::move(gateway_prefix);
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // The ports and prefix are set before the thread starts, so relay coroutines read them without a
  // lock.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

SiteFront::~SiteFront() {
  // stop abandons any open relays; join waits for run to return on the thread.
  impl_->io.stop();
  impl_->thread.join();
}

std::string SiteFront::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

}  // namespace mg::test
