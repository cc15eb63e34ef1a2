// Fetches a list of objects through the project's HTTP client, the way an install run does (the
// patch source's client on a two-thread runtime), and prints how long it took:
//
//   http_bench BASE_URL LIST_FILE PARALLEL
//
// LIST_FILE holds one object path per line, fetched as BASE_URL "/" path. PARALLEL tasks take the
// paths in list order, each awaiting one reply at a time (1: one request after another on one
// connection). Prints "seconds S requests N bytes B"; any failed or non-2xx reply ends it with
// status 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/net/http_client.hpp"

namespace {

struct Shared {
  std::shared_ptr<mg::net::HttpClient> client;
  std::string base;
  std::vector<std::string> paths;
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> failed{false};
};

mg::Task<void> worker(Shared& s) {
  for (;;) {
    std::size_t i = s.next.fetch_add(1);
    if (i >= s.paths.size() || s.failed) co_return;
    mg::net::HttpRequest req;
    req.url = s.base + "/" + s.paths[i];
    auto reply = co_await s.client->send(std::move(req));
    if (!reply || reply->status < 200 || reply->status > 299) {
      std::fprintf(stderr, "%s: %s\n", s.paths[i].c_str(),
                   reply ? std::to_string(reply->status).c_str() : reply.error().full().c_str());
      s.failed = true;
      co_return;
    }
    s.bytes += reply->body.size();
  }
}

mg::Task<void> run_all(Shared& s, int parallel) {
  std::vector<mg::TaskHandle> tasks;
  auto ex = co_await mg::asio::this_coro::executor;
  for (int i = 0; i < parallel; ++i)
    tasks.push_back(mg::spawn(ex, worker(s)));
  for (auto& t : tasks)
    co_await t.until_finished();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: http_bench BASE_URL LIST_FILE PARALLEL\n", stderr);
    return 2;
  }
  Shared s;
  s.base = argv[1];
  std::ifstream list(argv[2]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) s.paths.push_back(line);
  const int parallel = std::max(1, std::atoi(argv[3]));

  mg::Runtime runtime(2);
  s.client = MUST(mg::net::HttpClient::create(
      runtime.executor(), mg::net::HttpOptions{.user_agent = "marrowgate-patch/0.1.0",
                                               .connect_timeout = std::chrono::seconds(15),
                                               .total_timeout = std::chrono::seconds(120)}));
  const auto t0 = std::chrono::steady_clock::now();
  mg::block_on(runtime.executor(), run_all(s, parallel));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  if (s.failed) return 1;
  std::printf("seconds %.4f requests %zu bytes %llu\n", took.count(), s.paths.size(),
              static_cast<unsigned long long>(s.bytes.load()));
  return 0;
}
