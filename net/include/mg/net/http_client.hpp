// An HTTP(S) client on libcurl's multi interface, driven by the Asio event loop.
//
// One client owns one multi handle, so its requests share connections (and the DNS cache). All
// curl calls of a client run on one strand; a request awaits its reply without holding a thread.
// The client is meant to be shared by any number of concurrent tasks. A task that runs on the
// client's strand (executor()) gets its replies without a hand-off between threads.
//
// Behaviour fixed here rather than left to the caller:
// - redirects are never followed: a 3xx reply is handed back as it came;
// - only http and https URLs are accepted;
// - TLS peers are verified against the system trust store, or against SSL_CERT_FILE /
//   SSL_CERT_DIR when those are set (as OpenSSL itself honours them);
// - proxies come from the environment variables curl reads (http_proxy, https_proxy, no_proxy...);
// - the request carries exactly the caller's headers besides the user agent, Host, Accept and the
//   body length (no Expect: 100-continue, no default Content-Type).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"

namespace mg::net {

struct HttpOptions {
  // Sent as User-Agent on every request; empty sends none.
  std::string user_agent;
  // Limit on establishing the connection (TCP and TLS); zero means curl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Limit on the whole request, from the start of the connection to the last byte of the reply
  // body; zero means none.
  std::chrono::milliseconds total_timeout{0};
  // The largest reply body taken, in bytes; zero means no limit. A reply that announces or
  // brings more fails the request ("the reply is larger than N bytes") as soon as that shows.
  std::size_t max_body_size = 0;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Added as given (a bearer token or a Content-Type are just headers). A header with an empty
  // value is sent empty.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The most reply body bytes the caller takes; a longer body fails the request. None: the
  // client's max_body_size.
  std::optional<std::uint64_t> max_body;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // The headers of the final reply, names as the server spelled them, in the order received.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without regard to case), or null.
  const std::string* header(std::string_view name) const;
};

// What a request came to. A failure tells whether the reply's head had arrived before it (so the
// server was reached and the body broke off, came too slowly or ran past the request's max_body).
struct HttpExchange {
  Result<HttpResponse> reply;
  bool head_received = false;
  bool body_too_long = false;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static Result<std::shared_ptr<HttpClient>> create(asio::any_io_executor executor,
                                                    HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and reads the whole reply, whatever its status. Fails only when no reply
  // could be had (name lookup, refused connection, TLS, a time-out, the connection closed, a body
  // that could not be read whole); the message then reads "error sending request for url ({url})"
  // with curl's own account of the failure as its cause.
  //
  // The returned task holds the client, so a request may outlive the caller's reference. When the
  // awaiting task is cancelled the transfer is dropped at once and the await ends with
  // asio::error::operation_aborted (thrown, as Asio's own operations do inside a coroutine).
  Task<Result<HttpResponse>> send(HttpRequest request);
  // As send, telling where a failure came.
  Task<HttpExchange> exchange(HttpRequest request);

  // The client's strand, for tasks that do little besides awaiting its replies.
  asio::any_io_executor executor() const;

 private:
  struct Core;
  struct Registry;
  HttpClient();
  static Task<HttpExchange> perform(std::shared_ptr<HttpClient> self, HttpRequest request);
  static Task<Result<HttpResponse>> reply_of(Task<HttpExchange> exchange);
  std::unique_ptr<Core> core_;
};

}  // namespace mg::net
