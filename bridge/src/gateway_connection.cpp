#include "gateway_connection.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/random.h>

#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>
#include <cstring>

#include "mg/base/base64.hpp"

namespace mg::bridge {

namespace {

namespace urls = boost::urls;

Error url_error(const std::string& url, std::string_view problem) {
  return Error::format("invalid gateway URL \"{}\": {}", url, problem);
}

// A header value may hold TAB and bytes from 0x20 up, except DEL; bytes from 0x80 up (UTF-8 text)
// pass unchanged. Anything else could end the header early and smuggle in another.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Error from_code(const boost::system::error_code& ec) {
  return Error(ec.message());
}

template <typename Stream>
Task<Status> websocket_handshake(websocket::stream<Stream>& ws, const GatewayRequest& request) {
  if (request.authorization) {
    ws.set_option(websocket::stream_base::decorator(
        [value = *request.authorization](websocket::request_type& req) {
          req.set(beast::http::field::authorization, value);
        }));
  }
  // The response (status, headers, body) carries nothing the session needs.
  auto [ec] = co_await ws.async_handshake(request.host_header, request.target,
                                          asio::as_tuple(asio::use_awaitable));
  if (ec) co_return from_code(ec);
  co_return Status{};
}

// The opening request exactly as the WebSocket layer builds it, but for the key.
template <typename Impl, typename Decorator>
websocket::request_type opening_request(Impl& impl, websocket::detail::sec_ws_key_type& key,
                                        beast::string_view host, beast::string_view target,
                                        const Decorator& decorator) {
  websocket::request_type req;
  req.target(target);
  req.version(11);
  req.method(beast::http::verb::get);
  req.set(beast::http::field::host, host);
  req.set(beast::http::field::upgrade, "websocket");
  req.set(beast::http::field::connection, "upgrade");
  random_websocket_key(key);
  req.set(beast::http::field::sec_websocket_key, beast::string_view(key.data(), key.size()));
  req.set(beast::http::field::sec_websocket_version, "13");
  impl.build_request_pmd(req);
  impl.decorator_opt(req);
  decorator(req);
  return req;
}

}  // namespace

void random_bytes(void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  if (RAND_bytes(p, static_cast<int>(size)) == 1) return;
  // OpenSSL could not seed its generator: ask the kernel's, which waits until it can answer.
  while (size > 0) {
    ssize_t got = ::getrandom(p, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Masks that a peer could predict must never go out.
      fmt::print(stderr, "fatal: no random bytes for the realm bridge: {}\n", std::strerror(errno));
      std::abort();
    }
    p += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::uint32_t random_mask() {
  // One call to the generator per 64 frames; a frame's mask is taken on its session's thread.
  thread_local std::array<std::uint32_t, 64> batch;
  thread_local std::size_t next = batch.size();
  for (;;) {
    if (next == batch.size()) {
      random_bytes(batch.data(), sizeof batch);
      next = 0;
    }
    if (std::uint32_t mask = batch[next++]) return mask;
  }
}

void random_websocket_key(websocket::detail::sec_ws_key_type& key) {
  std::array<std::uint8_t, 16> raw;
  random_bytes(raw.data(), raw.size());
  std::string text = base64_encode(raw);
  key.assign(text.data(), text.size());
}

Result<GatewayRequest> gateway_request(const std::string& url,
                                       const std::optional<std::string>& token) {
  auto parsed = urls::parse_uri(url);
  // The parser's own words ("mismatch", "leftover") say little to a reader of the log.
  if (!parsed) return url_error(url, "not a valid URL");
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return url_error(url, "empty host");

  GatewayRequest request;
  request.url = url;
  request.scheme = u.scheme();
  request.host = u.host_address();
  if (u.has_port()) {
    // port_number() is 0 both for ":0" and for a port that does not fit in 16 bits.
    if (u.port_number() == 0 && u.port() != "0") return url_error(url, "invalid port number");
    request.port = u.port_number();
  }
  request.host_header = std::string(u.encoded_host_and_port());
  request.target = std::string(u.encoded_target());
  if (request.target.empty()) request.target = "/";

  if (token) {
    std::string value = fmt::format("Bearer {}", *token);
    if (!valid_header_value(value)) return Error("failed to parse header value");
    request.authorization = std::move(value);
  }
  return request;
}

Task<Result<GatewayConnection>> connect_gateway(const GatewayRequest& request) {
  auto executor = co_await asio::this_coro::executor;

  std::uint16_t port = 0;
  bool secure = false;
  if (request.scheme == "ws") {
    port = request.port.value_or(80);
  } else if (request.scheme == "wss") {
    port = request.port.value_or(443);
    secure = true;
  } else {
    co_return Error::format("unsupported URL scheme \"{}\"", request.scheme);
  }

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      request.host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) co_return from_code(resolve_ec);
  if (endpoints.empty()) co_return Error("could not resolve to any address");

  tcp::socket connecting(executor);
  // Tries the addresses in order; on failure the error is the last address's.
  auto [connect_ec, endpoint] =
      co_await asio::async_connect(connecting, endpoints, asio::as_tuple(asio::use_awaitable));
  if (connect_ec) co_return from_code(connect_ec);
  (void)endpoint;
  GatewaySocket socket(std::move(connecting));
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return from_code(ec);

  if (!secure) {
    auto ws = std::make_unique<PlainWebSocket>(std::move(socket));
    CO_TRY(co_await websocket_handshake(*ws, request));
    co_return GatewayConnection(std::move(ws));
  }

  // A fresh TLS configuration per session, trusting the system store (SSL_CERT_FILE and
  // SSL_CERT_DIR are honoured the way OpenSSL does), with the server checked against the host.
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths(ec);
  if (ec) co_return from_code(ec);
  tls->set_verify_mode(asio::ssl::verify_peer);
  auto ws = std::make_unique<TlsWebSocket>(std::move(socket), *tls);
  auto& stream = ws->next_layer();
  boost::system::error_code address_ec;
  asio::ip::make_address(request.host, address_ec);
  // Server names are sent only for DNS names; an address literal has no SNI form.
  if (address_ec && !SSL_set_tlsext_host_name(stream.native_handle(), request.host.c_str()))
    co_return Error("cannot set the TLS server name");
  stream.set_verify_callback(asio::ssl::host_name_verification(request.host), ec);
  if (ec) co_return from_code(ec);
  auto [tls_ec] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                  asio::as_tuple(asio::use_awaitable));
  if (tls_ec) co_return from_code(tls_ec);
  CO_TRY(co_await websocket_handshake(*ws, request));
  co_return GatewayConnection(TlsConnection{std::move(tls), std::move(ws)});
}

}  // namespace mg::bridge

namespace boost::beast::websocket {

template <>
std::uint32_t mg::bridge::PlainWebSocket::impl_type::create_mask() {
  return mg::bridge::random_mask();
}

template <>
std::uint32_t mg::bridge::TlsWebSocket::impl_type::create_mask() {
  return mg::bridge::random_mask();
}

template <>
template <>
request_type mg::bridge::PlainWebSocket::impl_type::build_request(
    detail::sec_ws_key_type& key, string_view host, string_view target,
    DefaultRequestDecorator const& decorator) {
  return mg::bridge::opening_request(*this, key, host, target, decorator);
}

template <>
template <>
request_type mg::bridge::TlsWebSocket::impl_type::build_request(
    detail::sec_ws_key_type& key, string_view host, string_view target,
    DefaultRequestDecorator const& decorator) {
  return mg::bridge::opening_request(*this, key, host, target, decorator);
}

}  // namespace boost::beast::websocket
