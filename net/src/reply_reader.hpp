// Reads one reply as curl hands it over: the header lines of every head (interim 1xx heads and a
// proxy's CONNECT reply included, each ending with a blank line), then the body's bytes, already
// taken out of any chunked framing. Knows nothing of sockets or of curl, so it is tested alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mg/net/http_client.hpp"

namespace mg::net::detail {

class ReplyReader {
 public:
  // `max_body`: the most body bytes taken; none is no limit.
  explicit ReplyReader(std::optional<std::uint64_t> max_body) : max_body_(max_body) {}

  // One header line with its line ending. False: the reply is refused (its announced length is
  // above the limit, or there is no memory for it) and the transfer must stop.
  bool header(std::string_view line);
  // A piece of the body. False: the body runs past the limit, or there is no memory for it.
  bool body(std::string_view bytes);
  // The transfer was stopped because the announced length is above the limit (curl checks that
  // before it hands over the header line).
  void length_refused() {
    if (max_body_) body_too_long_ = true;
  }

  bool head_received() const { return head_received_; }

  // What the request came to: the reply when the transfer ended well, else a failure named by
  // the url, with `failure` (curl's account) as its cause unless the body ran past the limit.
  HttpExchange finish(std::string_view url, std::optional<std::string> failure) &&;

 private:
  HttpResponse response_;
  std::optional<std::uint64_t> max_body_;
  std::optional<std::uint64_t> length_;  // the current head's Content-Length
  bool chunked_ = false;                 // the current head's Transfer-Encoding
  bool head_received_ = false;           // a final (non-1xx) head has ended
  bool body_too_long_ = false;
};

}  // namespace mg::net::detail
