// The game site's API: GET and POST below the site's base address, each reply read through the
// site's envelope ("ok" false or a status outside 2xx fails with the body's "error" or "server";
// an unreachable site or a body that is not JSON fails with "offline"; a body longer than
// kMaxApiBody fails naming the path).
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"
#include "mg/net/http_client.hpp"

namespace mg::launcher {

// The longest reply body taken from the site's API. The site's replies are a few kilobytes;
// status and players are asked for every half minute for as long as the launcher runs.
inline constexpr std::size_t kMaxApiBody = std::size_t{4} << 20;

struct ApiTimeouts {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds total{20000};
};

class ApiClient {
 public:
  // Builds the client for `site`; every trailing "/" of it is dropped. Fails only when the HTTP
  // client cannot be built (libcurl cannot start).
  static Result<ApiClient> create(asio::any_io_executor executor, std::string_view site,
                                  ApiTimeouts timeouts = {});

  const std::string& base_url() const { return base_url_; }

  Task<Result<boost::json::value>> get(std::string path, std::optional<std::string> token) const;
  Task<Result<boost::json::value>> post(std::string path, boost::json::value body,
                                        std::optional<std::string> token) const;

 private:
  Task<Result<boost::json::value>> send(std::string path, net::HttpRequest request,
                                        std::optional<std::string> token) const;

  std::string base_url_;
  std::shared_ptr<net::HttpClient> http_;
};

// The site address with every trailing "/" removed.
std::string trim_base_url(std::string_view site);

}  // namespace mg::launcher
