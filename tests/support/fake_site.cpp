#include "support/fake_site.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace mg::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return beast::iequals(a, b);
}

// Keys routes and counts as method, a space, then path: ("GET", "/a") gives "GET /a".
std::string route_key(std::string_view method, std::string_view path) {
  std::string k(method);
  k += ' ';
  k += path;
  return k;
}

// Errors come back as values in a tuple instead of being thrown.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

void ReplyGate::open() {
  // open_ is set and the waiters taken under one lock, so no hold can slip in between and be
  // stranded; the callbacks run after the lock is released.
  std::vector<std::function<void()>> go;
  {
    std::lock_guard lock(m_);
    open_ = true;
    go.swap(waiting_);
  }
  for (auto& f : go)
    f();
}

bool ReplyGate::wait_held(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  // True once any reply has been held here; held_ never goes down, so a later open does not undo
  // it.
  return cv_.wait_for(lock, limit, [&] { return held_ > 0; });
}

void ReplyGate::hold(std::function<void()> go) {
  {
    std::lock_guard lock(m_);
    if (!open_) {
      ++held_;
      waiting_.push_back(std::move(go));
      cv_.notify_all();
      return;
    }
  }
  // When already open, go runs at once on the caller's thread.
  go();
}

const std::string* FakeRequest::header(std::string_view name) const {
  // First match by case-insensitive name; null when the header is absent.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

FakeReply FakeReply::json(std::string body, unsigned status) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeReply FakeReply::never() {
  FakeReply r;
  r.delay = std::chrono::hours(24);
  return r;
}

struct FakeSite::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  mutable std::mutex m;
  std::map<std::string, Handler, std::less<>> routes;
  Handler fallback;
  std::vector<FakeRequest> log;
  std::map<std::string, std::size_t, std::less<>> counts;
  std::atomic<std::size_t> accepted{0};
  std::size_t ended = 0;  // under m
  // Every gate a reply was held at, under m: opened when the site goes, so that no held reply
  // outlives it.
  std::vector<std::shared_ptr<ReplyGate>> gates;
  mutable std::condition_variable ended_cv;

  // Logs and counts the request before choosing, so unrouted requests are counted too; the handler
  // is copied under the lock and called outside it, so a handler may itself call route or
  // requests. No handler and no fallback gives 404 "not found".
  FakeReply answer(const FakeRequest& req) {
    Handler h;
    {
      std::lock_guard lock(m);
      log.push_back(req);
      auto key = route_key(req.method, req.path);
      ++counts[key];
      if (auto it = routes.find(key); it != routes.end())
        h = it->second;
      else
        h = fallback;
    }
    if (h) return h(req);
    FakeReply r;
    r.status = 404;
    r.body = "not found";
    return r;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
      // Aborts and a closed acceptor end the loop; other accept errors are skipped. Connections
      // are numbered from 1.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      std::size_t n = ++accepted;
      asio::co_spawn(asio::make_strand(ioc), session(std::move(socket), n), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
    // Counted however the session ends, a thrown error included.
    struct CountEnd {
      Impl& site;
      ~CountEnd() {
        std::lock_guard lock(site.m);
        ++site.ended;
        site.ended_cv.notify_all();
      }
    } count_end{*this};
    beast::tcp_stream stream(std::move(socket));
    co_await serve(stream, connection);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  // A close-delimited reply whose body never ends.
  template <typename Stream>
  asio::awaitable<void> send_endless(Stream& stream, const FakeReply& reply) {
    // The status line and headers are written by hand with no Content-Length, so the body runs
    // until the connection closes: a 64 KiB block of 'x' (or the reply's body) repeated until a
    // write fails.
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(http::int_to_status(reply.status))) +
                       "\r\n";
    for (const auto& [k, v] : reply.headers)
      head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n\r\n";
    auto [hec, hn] = co_await asio::async_write(stream, asio::buffer(head), tuple_awaitable);
    if (hec) co_return;
    const std::string block = reply.body.empty() ? std::string(65536, 'x') : reply.body;
    for (;;) {
      auto [bec, bn] = co_await asio::async_write(stream, asio::buffer(block), tuple_awaitable);
      if (bec) co_return;
    }
  }

  // Written for any stream, so that a TLS stream can be served the same way.
  template <typename Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    // One buffer for all requests on the connection, so pipelined bytes carry over to the next
    // read.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      // Bodies up to 1 GiB are accepted.
      parser.body_limit(std::uint64_t(1) << 30);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
      if (ec) co_return;
      const auto& in = parser.get();

      FakeRequest req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      // The query is cut off: "/a?b=1" gives path "/a".
      req.path = req.target.substr(0, req.target.find('?'));
      for (const auto& f : in)
        req.headers.emplace_back(f.name_string(), f.value());
      req.body = in.body();
      req.connection = connection;
      FakeReply reply = answer(req);

      if (reply.gate) {
        {
          std::lock_guard lock(m);
          // Recorded so the destructor can open the gate and wake this session.
          gates.push_back(reply.gate);
        }
        co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
            [&gate = *reply.gate](auto handler) {
              // The handler is move-only and std::function needs a copyable callable, so it is
              // wrapped in a shared_ptr; resuming is posted to its executor, the session's strand,
              // not run on the thread that opened the gate.
              auto h = std::make_shared<decltype(handler)>(std::move(handler));
              gate.hold([h] {
                auto ex = asio::get_associated_executor(*h);
                asio::post(ex, std::move(*h));
              });
            },
            asio::use_awaitable);
      }

      // FakeReply::never sets a 24-hour delay here.
      if (reply.delay.count() > 0) {
        asio::steady_timer t(co_await asio::this_coro::executor, reply.delay);
        co_await t.async_wait(tuple_awaitable);
      }
      if (reply.close_without_answer) co_return;

      if (reply.endless) {
        co_await send_endless(stream, reply);
        co_return;
      }

      http::response<http::string_body> res;
      res.version(in.version());
      res.result(reply.status);
      for (auto& [k, v] : reply.headers)
        res.insert(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(in.keep_alive());
      res.prepare_payload();

      // Sent whole unless a body delay or truncation is asked for; then the header goes first and
      // at most truncate_at body bytes follow, e.g. a 10-byte body with truncate_at 4 sends 4
      // bytes under Content-Length 10, and truncation ends the connection.
      if (reply.body_delay.count() == 0 && !reply.truncate_at) {
        auto [wec, wn] = co_await http::async_write(stream, res, tuple_awaitable);
        if (wec) co_return;
      } else {
        http::response_serializer<http::string_body> sr(res);
        auto [hec, hn] = co_await http::async_write_header(stream, sr, tuple_awaitable);
        if (hec) co_return;
        if (reply.body_delay.count() > 0) {
          asio::steady_timer t(co_await asio::this_coro::executor, reply.body_delay);
          co_await t.async_wait(tuple_awaitable);
        }
        const std::string& body = res.body();
        std::size_t len = std::min(body.size(), reply.truncate_at.value_or(body.size()));
        auto [bec, bn] =
            co_await asio::async_write(stream, asio::buffer(body.data(), len), tuple_awaitable);
        if (bec || reply.truncate_at) co_return;
      }
      // Keep-alive follows the request's own.
      if (!res.keep_alive()) co_return;
    }
  }
};

FakeSite::FakeSite(unsigned threads) : impl_(std::make_unique<Impl>()) {
  auto& i = *impl_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  i.acceptor.open(ep.protocol());
  i.acceptor.set_option(tcp::acceptor::reuse_address(true));
  i.acceptor.bind(ep);
  i.acceptor.listen();
  i.port = i.acceptor.local_endpoint().port();
  asio::co_spawn(asio::make_strand(i.ioc), i.accept_loop(), asio::detached);
  // At least one thread, even when threads is 0; the accept loop is spawned first, so run() has
  // work.
  for (unsigned n = 0; n < std::max(1u, threads); ++n)
    i.threads.emplace_back([&i] { i.ioc.run(); });
}

FakeSite::~FakeSite() {
  std::vector<std::shared_ptr<ReplyGate>> gates;
  {
    std::lock_guard lock(impl_->m);
    gates.swap(impl_->gates);
  }
  for (auto& gate : gates)
    gate->open();
  // Connections still open (a reply that never comes) are dropped with the context.
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    t.join();
}

std::string FakeSite::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeSite::port() const {
  return impl_->port;
}

void FakeSite::route(std::string method, std::string path, FakeReply reply) {
  // The handler returns a copy of the same reply for every request.
  route(std::move(method), std::move(path),
        Handler([reply = std::move(reply)](const FakeRequest&) { return reply; }));
}

void FakeSite::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->routes[route_key(method, path)] = std::move(handler);
}

void FakeSite::catch_all(Handler handler) {
  std::lock_guard lock(impl_->m);
  impl_->fallback = std::move(handler);
}

std::size_t FakeSite::count(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->counts.find(route_key(method, path));
  // Counts every request with that method and path, routed or not; 0 when none came.
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<FakeRequest> FakeSite::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}

std::vector<FakeRequest> FakeSite::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lock(impl_->m);
  std::vector<FakeRequest> out;
  for (const auto& r : impl_->log)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeSite::wait_connections_ended() const {
  std::unique_lock lock(impl_->m);
  // Waits up to a minute until every accepted connection's session has finished.
  return impl_->ended_cv.wait_for(lock, std::chrono::minutes(1),
                                  [&] { return impl_->ended == impl_->accepted.load(); });
}

std::size_t FakeSite::connections() const {
  return impl_->accepted.load();
}

}  // namespace mg::test
