// A fake game site for tests: an HTTP/1.1 server (keep-alive) on 127.0.0.1 at an ephemeral port,
// running on threads of its own, that answers each route with a configured reply and records
// every request it reads.
//
// Replies can be delayed, cut short or withheld, so that clients can be tested against slow,
// broken and silent servers. Requests without a route go to the catch-all handler when one is
// set (serving a folder, injecting faults per path), else get a 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mg::test {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // the target up to any "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::size_t connection = 0;  // number of the connection it came on, from 1 in accept order

  // The first header of that name (compared without regard to case), or null.
  const std::string* header(std::string_view name) const;
};

// Keeps replies back until it is opened: a server that lets a client wait as long as a test needs,
// holding none of the site's threads meanwhile. A site that goes opens the gates it holds at.
class ReplyGate {
 public:
  // Lets every reply held here go, and every later one through.
  void open();
  // Blocks the calling thread until a reply is held here; false when `limit` passed first.
  bool wait_held(std::chrono::milliseconds limit = std::chrono::minutes(1));
  // For the site: calls `go` once the gate is open, at once when it is.
  void hold(std::function<void()> go);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
  std::size_t held_ = 0;
  std::vector<std::function<void()>> waiting_;
};

struct FakeReply {
  unsigned status = 200;
  std::string body;
  // Sent as given; Content-Length is always set from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  // Held at this gate, before anything else, until it opens.
  std::shared_ptr<ReplyGate> gate;
  // Wait before answering (or before closing, with close_without_answer).
  std::chrono::milliseconds delay{0};
  // Close the connection without sending anything.
  bool close_without_answer = false;
  // Wait between sending the head and the body.
  std::chrono::milliseconds body_delay{0};
  // Send the head (announcing the whole body) and only this many bytes of the body, then close.
  std::optional<std::size_t> truncate_at;
  // Send the head without a length, then the body over and over until the client goes away.
  bool endless = false;

  // A JSON body with its Content-Type.
  static FakeReply json(std::string body, unsigned status = 200);
  // An answer that does not come while the site runs.
  static FakeReply never();
};

class FakeSite {
 public:
  // Called on the site's threads, possibly several at once.
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeSite(unsigned threads = 2);
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::uint16_t port() const;

  // Replies to `method` `path` (the path without a query); replaces an earlier route.
  void route(std::string method, std::string path, FakeReply reply);
  void route(std::string method, std::string path, Handler handler);
  // Replies to requests that have no route.
  void catch_all(Handler handler);

  // Requests read so far for `method` `path`, routed or not.
  std::size_t count(std::string_view method, std::string_view path) const;
  // Every request read so far, in the order read.
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(std::string_view method, std::string_view path) const;
  // Connections accepted so far.
  std::size_t connections() const;
  // Waits (a minute at most) until every connection accepted so far has been served to its end,
  // so that requests a killed client left in the site's socket buffers have been read. False when
  // the minute passes first.
  bool wait_connections_ended() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mg::test
