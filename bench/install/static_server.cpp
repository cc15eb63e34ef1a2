// A small static file server for the install benchmarks: HTTP/1.1 with keep-alive on 127.0.0.1,
// several threads, GET and HEAD of the files under one folder. Both tools under test fetch from
// it, so neither gets a faster server than the other.
//
//   install_bench_server ROOT PORT_FILE [THREADS]
//
// Binds an ephemeral port and writes it to PORT_FILE once it listens. "GET /.served" answers
// "REQUESTS BYTES": the file requests answered so far and the body bytes sent for them, so a
// caller can tell how much one run downloaded. "GET /.gaps" answers "COUNT MEDIAN_MS": how many
// file requests came on a connection right after a file reply on it, and the median time from
// writing that reply's last byte to having the next request's head, since the last "/.gaps" (which
// starts the count anew). That is the client's turnaround plus the loopback's and this server's
// own wake-up, the latter two the same for every client.
#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

std::atomic<std::uint64_t> served_requests{0};
std::atomic<std::uint64_t> served_bytes{0};

using Clock = std::chrono::steady_clock;
std::mutex gaps_mutex;
std::vector<double> gaps_ms;

void add_gap(Clock::duration gap) {
  std::lock_guard lock(gaps_mutex);
  gaps_ms.push_back(std::chrono::duration<double, std::milli>(gap).count());
}

std::string take_gaps() {
  std::vector<double> all;
  {
    std::lock_guard lock(gaps_mutex);
    all.swap(gaps_ms);
  }
  if (all.empty()) return "0 0\n";
  auto mid = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  std::nth_element(all.begin(), mid, all.end());
  return std::to_string(all.size()) + " " + std::to_string(*mid) + "\n";
}

// Plain relative paths only: nothing outside the root is reachable.
bool safe_target(std::string_view target) {
  if (target.empty() || target[0] != '/') return false;
  fs::path rel(target.substr(1));
  if (rel.empty()) return false;
  for (const auto& part : rel)
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

template <typename Body>
asio::awaitable<bool> send(beast::tcp_stream& stream, http::response<Body>& res) {
  auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec && res.keep_alive();
}

asio::awaitable<void> session(tcp::socket socket, fs::path root) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  std::optional<Clock::time_point> replied;  // when the last file reply was written whole
  for (;;) {
    http::request<http::empty_body> req;
    auto [ec, n] =
        co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const Clock::time_point got = Clock::now();
    const std::optional<Clock::time_point> previous = std::exchange(replied, std::nullopt);
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));

    if (target == "/.gaps") {
      http::response<http::string_body> res(http::status::ok, req.version());
      res.body() = take_gaps();
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (!co_await send(stream, res)) break;
      continue;
    }

    if (target == "/.served") {
      http::response<http::string_body> res(http::status::ok, req.version());
      res.body() =
          std::to_string(served_requests.load()) + " " + std::to_string(served_bytes.load()) + "\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (!co_await send(stream, res)) break;
      continue;
    }

    http::file_body::value_type file;
    beast::error_code open_ec;
    bool ok = (req.method() == http::verb::get || req.method() == http::verb::head) &&
              safe_target(target);
    if (ok) {
      fs::path path = root / fs::path(target.substr(1));
      ok = fs::is_regular_file(path);
      if (ok) {
        file.open(path.c_str(), beast::file_mode::scan, open_ec);
        ok = !open_ec;
      }
    }
    if (!ok) {
      http::response<http::string_body> res(http::status::not_found, req.version());
      res.body() = "not found\n";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (!co_await send(stream, res)) break;
      continue;
    }

    if (previous) add_gap(got - *previous);
    std::uint64_t size = file.size();
    ++served_requests;
    if (req.method() == http::verb::head) {
      http::response<http::empty_body> res(http::status::ok, req.version());
      res.content_length(size);
      res.keep_alive(req.keep_alive());
      if (!co_await send(stream, res)) break;
      continue;
    }
    http::response<http::file_body> res(std::piecewise_construct, std::make_tuple(std::move(file)),
                                        std::make_tuple(http::status::ok, req.version()));
    res.set(http::field::content_type, "application/octet-stream");
    res.content_length(size);
    res.keep_alive(req.keep_alive());
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    if (wec) break;
    replied = Clock::now();
    served_bytes += size;
    if (!res.keep_alive()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> listen(tcp::acceptor& acceptor, fs::path root) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(asio::make_strand(acceptor.get_executor()), session(std::move(socket), root),
                   asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: install_bench_server ROOT PORT_FILE [THREADS]\n");
    return 2;
  }
  fs::path root = fs::absolute(argv[1]);
  unsigned threads = argc == 4 ? static_cast<unsigned>(std::stoul(argv[3])) : 4;

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  {
    std::string tmp = std::string(argv[2]) + ".tmp";
    std::ofstream(tmp) << acceptor.local_endpoint().port() << "\n";
    fs::rename(tmp, argv[2]);
  }
  asio::co_spawn(ioc, listen(acceptor, root), asio::detached);
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < threads; ++i)
    pool.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : pool)
    t.join();
  return 0;
}
