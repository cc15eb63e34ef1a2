/*
 * Sends GET and POST requests to the game site's API and turns each reply into either a JSON value
 * or an error text. create trims the site address once and builds a shared HTTP client whose reply
 * limit is kMaxApiBody. get and post build a request with the full URL and pass it to send,
 * together with the bare path. send adds the optional bearer token, exchanges the request and
 * applies the site's envelope rules to the reply.
 */
#include "api/api_client.hpp"

#include "mg/base/json_util.hpp"

namespace mg::launcher {

namespace json = boost::json;

std::string trim_base_url(std::string_view site) {
  while (!site.empty() && site.back() == '/')
    site.remove_suffix(1);
  return std::string(site);
}

Result<ApiClient> ApiClient::create(asio::any_io_executor executor, std::string_view site,
                                    ApiTimeouts timeouts) {
  auto http = net::HttpClient::create(std::move(executor),
                                      net::HttpOptions{.user_agent = "marrowgate-launcher/0.1.2",
                                                       .connect_timeout = timeouts.connect,
                                                       .total_timeout = timeouts.total,
                                                       .max_body_size = kMaxApiBody});
  // Building the HTTP client is the only step here that can fail; the error keeps the client's
  // full error text.
  if (!http)
    return Error::format("cannot build the game site's HTTP client: {}", http.error().full());
  ApiClient c;
  c.base_url_ = trim_base_url(site);
  c.http_ = std::move(http).value();
  return c;
}

Task<Result<json::value>> ApiClient::get(std::string path, std::optional<std::string> token) const {
  net::HttpRequest req;
  req.method = "GET";
  req.url = base_url_ + path;
  // The bare path is passed along so that the too-long error names it without the base URL.
  co_return co_await send(std::move(path), std::move(req), std::move(token));
}

Task<Result<json::value>> ApiClient::post(std::string path, json::value body,
                                          std::optional<std::string> token) const {
  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + path;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = to_json_text(body);
  co_return co_await send(std::move(path), std::move(req), std::move(token));
}

Task<Result<json::value>> ApiClient::send(std::string path, net::HttpRequest req,
                                          std::optional<std::string> token) const {
  // The header is added only when a token is given; without one the request goes out with no
  // Authorization header.
  if (token) req.headers.emplace_back("Authorization", "Bearer " + *token);
  auto got = co_await http_->exchange(std::move(req));
  auto& reply = got.reply;
  // With no reply, only an over-limit body is reported by path; every other transport failure
  // becomes "offline".
  if (!reply) {
    if (got.body_too_long)
      co_return Error::format("{} is longer than the {} bytes allowed", path, kMaxApiBody);
    co_return Error("offline");
  }
  json::error_code ec;
  json::value body = json::parse(reply->body, ec);
  // A body that is not JSON counts as an unreachable site, whatever its status.
  if (ec) co_return Error("offline");
  // A 2xx reply is refused only by an object body whose "ok" is the boolean false; a missing or
  // non-boolean "ok" leaves it accepted. For example, status 200 with
  // {"ok":false,"error":"banned"} fails with "banned".
  bool refused = reply->status < 200 || reply->status > 299;
  if (auto* obj = body.if_object()) {
    if (auto* ok = obj->if_contains("ok"); ok && ok->is_bool() && !ok->get_bool()) refused = true;
  }
  if (refused) {
    if (auto* obj = body.if_object()) {
      if (auto* err = obj->if_contains("error"); err && err->is_string())
        co_return Error(std::string(err->get_string()));
    }
    // A refused reply without a string "error", including one whose body is not an object, fails
    // with "server".
    co_return Error("server");
  }
  co_return body;
}

}  // namespace mg::launcher
