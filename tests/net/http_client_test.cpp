/*
 * Exercises HttpClient against a FakeSite, small raw-socket servers and the held name lookups.
 * Each test builds a client on a Runtime's executor and sends requests as coroutine Tasks. The
 * test thread blocks on a promise that fulfil completes with the task's value or exception. The
 * checks cover replies handed back unchanged, outgoing headers and bodies, refusal of headers that
 * would split a request, connection reuse, curl's error texts, the body size cap, connect
 * timeouts, aborting, lookups left behind, concurrent tasks and the client's lifetime once callers
 * drop it.
 */
#include "mg/net/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <thread>

#include "held_lookup.hpp"
#include "mg/base/async.hpp"
#include "support/fake_site.hpp"

namespace mg::net {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeSite;

// A user agent, then a 5s connect limit and a 10s limit on the whole request. Tests below lower
// one or the other; a 0ms limit leaves the transfer without a time limit.
const HttpOptions kOptions{"test-agent/1.0", 5s, 10s};

template <typename T>
Task<void> fulfil(Task<T> task, std::shared_ptr<std::promise<T>> p) {
  // Catches everything so an exception from the task reaches the test's future instead of escaping
  // the spawned coroutine.
  try {
    p->set_value(co_await std::move(task));
  } catch (...) {
    p->set_exception(std::current_exception());
  }
}

// Runs `task` on the runtime and waits for its value on the test's thread.
template <typename T>
T run(Runtime& rt, Task<T> task) {
  // The promise is shared with the spawned coroutine, so it stays alive for whichever side
  // finishes last.
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  spawn(rt.executor(), fulfil(std::move(task), p));
  // get rethrows any exception fulfil stored, so a failing task fails the test at this call.
  return f.get();
}

HttpRequest get(std::string url) {
  return HttpRequest{.url = std::move(url)};
}

// Waits on the test's thread until the site has read `n` requests for `path`.
void await_requests(const FakeSite& site, std::string_view path, std::size_t n) {
  // Polls every millisecond with no limit, so a request that never arrives hangs the test here.
  while (site.count("GET", path) < n)
    std::this_thread::sleep_for(1ms);
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make(HttpOptions o = kOptions) {
    return MUST(HttpClient::create(rt.executor(), std::move(o)));
  }
  Result<HttpResponse> send(const std::shared_ptr<HttpClient>& c, HttpRequest r) {
    return run(rt, c->send(std::move(r)));
  }

  Runtime rt;  // the launcher's two loop threads
  FakeSite site;
};

TEST_F(HttpClientTest, HandsBackEveryReplyAsItCame) {
  struct Case {
    const char* path;
    FakeReply reply;
    long status;
  };
  // A 302 whose Location route exists. The later count of zero for /elsewhere therefore shows the
  // client did not follow it.
  FakeReply moved{.status = 302, .headers = {{"Location", "/elsewhere"}}};
  FakeReply html{.status = 503, .body = "<html>down</html>", .headers = {{"X-Reason", "upkeep"}}};
  const std::vector<Case> cases = {
      {"/api/news", FakeReply::json(R"({"ok":true,"items":[]})"), 200},
      {"/created", FakeReply{.status = 201, .body = "made"}, 201},
      {"/empty", FakeReply{.status = 204}, 204},
      {"/moved", moved, 302},
      {"/down", html, 503},
  };
  for (const auto& c : cases)
    site.route("GET", c.path, c.reply);
  site.route("GET", "/elsewhere", FakeReply{.body = "followed"});
  auto client = make();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = send(client, get(site.url() + c.path));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.reply.body);
    // Only the headers the site set are checked; the reply may carry others as well.
    for (const auto& [name, value] : c.reply.headers) {
      ASSERT_NE(r->header(name), nullptr) << name;
      EXPECT_EQ(*r->header(name), value);
    }
  }
  EXPECT_EQ(site.count("GET", "/elsewhere"), 0u) << "redirects are not followed";

  // An unrouted path still gives an ok result: an HTTP error status is a reply, not a failure.
  auto missing = send(client, get(site.url() + "/nowhere"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, SendsTheCallersHeadersAndBodyAsGiven) {
  struct Case {
    HttpRequest request;
    const char* content_type;  // as the site must see it; null: none
  };
  const std::string big(3 << 20, 'x');  // large enough for curl to want "100 Continue"
  std::vector<Case> cases = {
      {{.method = "POST",
        .url = "/api/login",
        .headers = {{"Content-Type", "application/json"}},
        .body = R"({"account":"a","password":"p"})"},
       "application/json"},
      {{.method = "POST",
        .url = "/api/ping",
        .headers = {{"Authorization", "Bearer tok-123"}, {"Content-Type", "application/json"}},
        .body = "{}"},
       "application/json"},
      {{.method = "GET", .url = "/api/players", .headers = {{"Authorization", "Bearer tok-123"}}},
       nullptr},
      {{.method = "PUT", .url = "/upload", .body = big}, nullptr},
      {{.method = "DELETE", .url = "/thing", .headers = {{"X-Empty", ""}}}, nullptr},
  };
  // Echoes the method, so each reply shows which request the site handled.
  site.catch_all([](const test::FakeRequest& r) { return FakeReply{.body = r.method}; });
  auto client = make();

  for (auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.url);
    // Cases hold only the path. The site's base URL is prefixed on a copy, so the case keeps the
    // path used for the lookup below.
    const std::string path = c.request.url;
    HttpRequest req = c.request;
    req.url = site.url() + path;
    auto r = send(client, req);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->body, c.request.method);

    auto seen = site.requests(c.request.method, path);
    ASSERT_EQ(seen.size(), 1u);
    const auto& s = seen[0];
    EXPECT_EQ(s.body, c.request.body);
    ASSERT_NE(s.header("User-Agent"), nullptr);
    EXPECT_EQ(*s.header("User-Agent"), "test-agent/1.0");
    // No Expect header may go out, even for the 3 MiB PUT.
    EXPECT_EQ(s.header("Expect"), nullptr);
    // Content-Type is checked only where the caller gave one; otherwise the client must add none.
    if (c.content_type) {
      ASSERT_NE(s.header("Content-Type"), nullptr);
      EXPECT_EQ(*s.header("Content-Type"), c.content_type);
    } else {
      EXPECT_EQ(s.header("Content-Type"), nullptr);
    }
    for (const auto& [name, value] : c.request.headers) {
      ASSERT_NE(s.header(name), nullptr) << name;
      EXPECT_EQ(*s.header(name), value);
    }
  }
}

TEST_F(HttpClientTest, RefusesHeadersThatWouldSplitTheRequest) {
  auto client = make();
  // Each pair puts a CR, LF or NUL into a name or value. The third value is built with an explicit
  // length of 10, so the NUL and the "y" after it are kept.
  for (auto bad : {std::pair<std::string, std::string>{"Authorization", "Bearer x\r\nX-Admin: 1"},
                   {"X-Evil\nX-Admin", "1"},
                   {"Authorization", std::string("Bearer x\0y", 10)}}) {
    HttpRequest req = get(site.url() + "/api/players");
    req.headers.push_back(bad);
    auto r = send(client, req);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find("error sending request for url"), std::string::npos);
  }
  // No request reached the site, so each refusal happened before anything was sent.
  EXPECT_EQ(site.requests().size(), 0u);
}

TEST_F(HttpClientTest, ReusesItsConnectionAcrossRequests) {
  site.route("GET", "/a", FakeReply{.body = "a"});
  auto client = make();
  for (int i = 0; i < 5; ++i) {
    auto r = send(client, get(site.url() + "/a"));
    ASSERT_TRUE(r.ok()) << r.error().full();
  }
  EXPECT_EQ(site.count("GET", "/a"), 5u);
  // All five sequential requests share one accepted connection.
  EXPECT_EQ(site.connections(), 1u);
}

// A port on which nothing listens.
std::uint16_t closed_port() {
  // The acceptor takes a free port from the kernel and closes when this returns, leaving nothing
  // listening on that port.
  asio::io_context ioc;
  asio::ip::tcp::acceptor a(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

TEST_F(HttpClientTest, FailsWithCurlsAccountWhenNoWholeReplyComes) {
  struct Case {
    const char* name;
    FakeReply reply;
    HttpOptions options;
    const char* says;
  };
  // Same connect limit, but the whole request gets only 300ms, so the silent and slow-body cases
  // end quickly.
  const HttpOptions quick{"test-agent/1.0", 5s, 300ms};
  // For "truncated", 990 is the 1000-byte body minus the 10 bytes sent before the site cut the
  // connection.
  const std::vector<Case> cases = {
      {"closed", FakeReply{.close_without_answer = true}, kOptions, "Empty reply"},
      {"truncated", FakeReply{.body = std::string(1000, 'b'), .truncate_at = 10}, kOptions,
       "transfer closed with 990 bytes remaining"},
      {"silent", FakeReply::never(), quick, "timed out"},
      {"slow-body", FakeReply{.body = "late", .body_delay = 1h}, quick, "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name;
    site.route("GET", path, c.reply);
    auto client = make(c.options);
    auto r = send(client, get(site.url() + path));
    ASSERT_FALSE(r.ok());
    const std::string text = r.error().full();
    // The message names only the URL; curl's account of the failure follows it in full().
    EXPECT_EQ(r.error().message(), "error sending request for url (" + site.url() + path + ")");
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
  }

  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/news";
  auto r = send(make(), get(refused));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error sending request for url (" + refused + ")");
  EXPECT_NE(r.error().full().find("Couldn't connect"), std::string::npos) << r.error().full();

  // A URL whose scheme is ftp also fails as an error sending the request.
  auto ftp = send(make(), get("ftp://127.0.0.1/file"));
  ASSERT_FALSE(ftp.ok());
  EXPECT_NE(ftp.error().full().find("error sending request for url (ftp://"), std::string::npos);
}

// A server for one request that answers with `body` and no Content-Length: the body ends when
// the connection does.
class UnsizedReply {
 public:
  // Binds port 0 on loopback and listens with a backlog of one; getsockname then gives the port
  // the kernel chose.
  explicit UnsizedReply(std::string body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, body = std::move(body)] {
      int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      // Reads until the blank line that ends the request head; any request body is not read.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, std::size_t(n));
      }
      std::string reply = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
      // The client may stop reading once the limit is passed.
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  ~UnsizedReply() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, RefusesABodyAboveTheLimit) {
  HttpOptions capped = kOptions;
  capped.max_body_size = 1000;
  site.route("GET", "/fits", FakeReply{.body = std::string(1000, 'a')});
  site.route("GET", "/big", FakeReply{.body = std::string(1001, 'a')});
  auto client = make(capped);
  auto fits = send(client, get(site.url() + "/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error().full();
  EXPECT_EQ(fits->body.size(), 1000u);
  // Announced by its Content-Length, or found while it comes.
  UnsizedReply unsized(std::string(100000, 'u'));
  // /big announces its 1001 bytes in Content-Length. The unsized 100000-byte reply can only be
  // caught while it is being read.
  for (const std::string& url : {site.url() + "/big", unsized.url()}) {
    auto r = send(client, get(url));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_EQ(r.error().full(),
              "error sending request for url (" + url + "): the reply is larger than 1000 bytes");
  }
  // Exactly 1000 bytes with no announced size is still accepted, so a body of exactly the limit
  // passes.
  UnsizedReply within(std::string(1000, 'w'));
  auto whole = send(client, get(within.url()));
  ASSERT_TRUE(whole.ok()) << whole.error().full();
  EXPECT_EQ(whole->body, std::string(1000, 'w'));
}

TEST_F(HttpClientTest, GivesUpConnectingAfterTheConnectTimeout) {
  // A listener whose backlog is full: the kernel drops further connection attempts, so a connect
  // to it hangs as it would to an unreachable host.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A backlog of 0 with three nonblocking connects queued and no accept ever made keeps the queue
  // full.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(s);
  }

  // A 200ms connect limit and a 60s total, so only the connect limit can end this request in time.
  auto client = make({"test-agent/1.0", 200ms, 60s});
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = send(client, get(url));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error sending request for url (" + url + ")");
  // libcurl words it "Failed to connect ... Timeout ...", "Connection timeout after N ms" or,
  // when the kernel gave up first, "Connection time-out".
  std::string cause = r.error().full().substr(r.error().message().size());
  // Keeps only the text after the message, lowercased with hyphens removed, so "Timeout",
  // "timeout" and "time-out" all match.
  std::transform(cause.begin(), cause.end(), cause.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::erase(cause, '-');
  EXPECT_NE(cause.find("timeout"), std::string::npos) << r.error().full();

  for (int s : fillers)
    ::close(s);
  ::close(listener);
}

TEST_F(HttpClientTest, AbortingTheAwaitingTaskDropsTheTransfer) {
  site.route("GET", "/stuck", FakeReply::never());
  site.route("GET", "/fine", FakeReply{.body = "fine"});
  auto client = make({"test-agent/1.0", 5s, 0ms});  // no time limit: only the abort can end it

  std::promise<boost::system::error_code> seen;
  auto handle = spawn(rt.executor(),
                      [](std::shared_ptr<HttpClient> c, std::string url,
                         std::promise<boost::system::error_code>& seen) -> Task<void> {
                        try {
                          (void)co_await c->send(get(url));
                          seen.set_value({});
                        } catch (const boost::system::system_error& e) {
                          seen.set_value(e.code());
                        }
                      }(client, site.url() + "/stuck", seen));

  // Aborting only after the site has read the request makes sure the transfer is in flight.
  await_requests(site, "/stuck", 1);
  handle.abort();
  handle.wait();
  // The coroutine sees the abort as a system_error with operation_aborted thrown out of send.
  EXPECT_EQ(seen.get_future().get(), asio::error::operation_aborted);

  // The client goes on working, on a fresh connection: the aborted one was dropped with its
  // transfer rather than left waiting for the reply.
  auto r = send(client, get(site.url() + "/fine"));
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->body, "fine");
  // /fine arriving on a second connection shows the stuck connection was not reused.
  EXPECT_EQ(site.connections(), 2u);
  EXPECT_EQ(site.requests("GET", "/fine")[0].connection, 2u);
}

// libcurl looks a name up on a thread of its own. A transfer that ends while its lookup goes on
// (aborted, or out of time) leaves the lookup behind: the client's loop thread never waits for
// it, and the client serves other requests meanwhile.
TEST_F(HttpClientTest, ATransferEndedDuringItsNameLookupLeavesTheLookupBehind) {
  site.route("GET", "/fine", FakeReply{.body = "fine"});
  struct Case {
    const char* name;
    HttpOptions options;
    bool abort;
  };
  const std::vector<Case> cases = {
      {"aborted", {"test-agent/1.0", 5s, 0ms}, true},
      // Long enough that the lookup has begun on a loaded machine before the limit passes.
      {"out of time to connect", {"test-agent/1.0", 5s, 0ms}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made inside the loop, so each case's lookup counts only under its own generation.
    test::HeldLookups lookups;
    auto client = make(c.options);
    auto ended = std::make_shared<std::promise<void>>();
    auto handle = spawn(
        rt.executor(),
        [](std::shared_ptr<HttpClient> c, std::shared_ptr<std::promise<void>> ended) -> Task<void> {
          // Sets the promise when the coroutine frame is destroyed, which covers both a normal
          // return and an abort.
          struct Ended {
            std::promise<void>& p;
            ~Ended() { p.set_value(); }
          } at_end{*ended};
          // The held name blocks curl's lookup in this program's getaddrinfo until lookups goes
          // out of scope.
          auto r = co_await c->send(get("http://realm.held.test:9/"));
          EXPECT_FALSE(r.ok());
        }(client, ended));
    // Waits until the lookup is being held before ending the transfer.
    ASSERT_TRUE(lookups.wait_held(1));
    if (c.abort) handle.abort();
    // In the out-of-time case nothing aborts, so the 5s connect limit must end the task while the
    // lookup is still held.
    ASSERT_EQ(ended->get_future().wait_for(60s), std::future_status::ready);
    auto r = send(client, get(site.url() + "/fine"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r->body, "fine");
    // The lookup is still held after the next request succeeded, so the client did not wait for
    // it.
    EXPECT_EQ(lookups.held(), 1u);
  }
}

TEST_F(HttpClientTest, ServesManyTasksAtOnce) {
  site.catch_all([](const test::FakeRequest& r) {
    // Paths ending in 0 are delayed 5ms, so the tasks overlap and replies finish out of order.
    return FakeReply{.body = "echo " + r.path, .delay = r.path.ends_with("0") ? 5ms : 0ms};
  });
  auto client = make();
  constexpr int kTasks = 8, kEach = 20;

  auto worker = [](std::shared_ptr<HttpClient> c, std::string base, int task) -> Task<int> {
    int good = 0;
    for (int i = 0; i < kEach; ++i) {
      std::string path = "/t" + std::to_string(task) + "/" + std::to_string(i);
      auto r = co_await c->send(get(base + path));
      if (r.ok() && r->status == 200 && r->body == "echo " + path) ++good;
    }
    co_return good;
  };
  std::vector<std::future<int>> done;
  std::vector<std::shared_ptr<std::promise<int>>> promises;
  for (int t = 0; t < kTasks; ++t) {
    auto p = std::make_shared<std::promise<int>>();
    done.push_back(p->get_future());
    spawn(rt.executor(), fulfil(worker(client, site.url(), t), p));
  }
  for (auto& f : done)
    EXPECT_EQ(f.get(), kEach);
  EXPECT_EQ(site.requests().size(), std::size_t(kTasks * kEach));
  // Connections may be shared, but the test allows at most one per task.
  EXPECT_LE(site.connections(), std::size_t(kTasks));
}

TEST_F(HttpClientTest, APendingRequestOutlivesTheCallersReference) {
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // The handler blocks until the gate opens, keeping the request pending after the caller's
  // pointer is dropped.
  site.route("GET", "/slow", [open](const test::FakeRequest&) {
    open.wait();
    return FakeReply{.body = "done"};
  });
  auto client = make();
  std::weak_ptr<HttpClient> weak = client;

  auto p = std::make_shared<std::promise<Result<HttpResponse>>>();
  auto result = p->get_future();
  auto handle = spawn(rt.executor(), fulfil(client->send(get(site.url() + "/slow")), p));
  // Drops the caller's only reference while the request is still outstanding.
  client.reset();
  await_requests(site, "/slow", 1);
  gate.set_value();

  auto r = result.get();
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->body, "done");
  // Nothing is left holding the client once the request is over; a socket or timer callback of
  // the client's own may still be finishing on another thread, hence the wait.
  handle.wait();
  // Polls for up to 10 seconds for the last reference to go.
  for (int i = 0; i < 1000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

TEST(HttpClientShutdown, ARuntimeEndingUnderAPendingRequestFreesTheClient) {
  FakeSite site;
  site.route("GET", "/stuck", FakeReply::never());
  std::weak_ptr<HttpClient> weak;
  {
    // A two-thread runtime in its own scope, so it is destroyed while /stuck is still unanswered.
    Runtime rt(2);
    auto client = MUST(HttpClient::create(rt.executor(), {"test-agent/1.0", 5s, 0ms}));
    weak = client;
    spawn(rt.executor(), [](std::shared_ptr<HttpClient> c, std::string url) -> Task<void> {
      (void)co_await c->send(get(url));
    }(client, site.url() + "/stuck"));
    client.reset();
    await_requests(site, "/stuck", 1);
    // The pending send still holds the client while the runtime lives.
    EXPECT_FALSE(weak.expired());
  }
  // Destroying the runtime released whatever still held the client.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace mg::net
