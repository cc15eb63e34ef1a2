// Reaching the realm gateway: the opening request of a session and the connection phase.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/version.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mg/base/async.hpp"
#include "mg/base/error.hpp"

namespace mg::bridge {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// What the WebSocket opening handshake needs, taken from a session URL and the token.
struct GatewayRequest {
  std::string url;
  std::string scheme;
  // The host as the resolver and TLS see it (an IPv6 address without brackets).
  std::string host;
  std::optional<std::uint16_t> port;
  // The "Host" header: the host as written in the URL, with an explicit port.
  std::string host_header;
  std::string target;
  std::optional<std::string> authorization;
};

// The opening request for `url`: an error for a URL that does not parse or has no host, and
// "failed to parse header value" for a token that cannot stand in a header.
Result<GatewayRequest> gateway_request(const std::string& url,
                                       const std::optional<std::string>& token);

// The TCP connection to the gateway: a socket type of the bridge's own, so that the WebSocket
// streams over it are the bridge's own types too (see below).
class GatewaySocket : public tcp::socket {
 public:
  explicit GatewaySocket(tcp::socket&& socket) : tcp::socket(std::move(socket)) {}
};

// Closing a WebSocket over it ends the TCP connection as for any socket (found by lookup from the
// WebSocket layer).
template <typename Handler>
void async_teardown(beast::role_type role, GatewaySocket& socket, Handler&& handler) {
  websocket::async_teardown(role, static_cast<tcp::socket&>(socket),
                            std::forward<Handler>(handler));
}
inline void teardown(beast::role_type role, GatewaySocket& socket, beast::error_code& ec) {
  websocket::teardown(role, static_cast<tcp::socket&>(socket), ec);
}

using PlainWebSocket = websocket::stream<GatewaySocket>;
using TlsWebSocket = websocket::stream<asio::ssl::stream<GatewaySocket>>;

// Fresh random bytes from OpenSSL's generator.
void random_bytes(void* out, std::size_t size);
// A masking key for one frame: random and never zero.
std::uint32_t random_mask();
// The Sec-WebSocket-Key of one opening handshake: 16 random bytes in base64.
void random_websocket_key(websocket::detail::sec_ws_key_type& key);

}  // namespace mg::bridge

// The WebSocket layer of Boost 1.81 draws its masking keys and handshake keys from a ChaCha
// generator whose block counter advances once per word: its blocks repeat, masks cycle every 16
// frames and keys repeat across connections. For the gateway streams both are drawn from
// OpenSSL instead. The two members replaced here are the only places the layer asks for
// randomness; a newer Boost must be checked against them before the version below is moved.
static_assert(BOOST_VERSION == 108100, "check the WebSocket layer's randomness (see above)");

namespace boost::beast::websocket {

template <>
std::uint32_t mg::bridge::PlainWebSocket::impl_type::create_mask();
template <>
std::uint32_t mg::bridge::TlsWebSocket::impl_type::create_mask();

// The opening request as the layer builds it, with the key from OpenSSL.
using DefaultRequestDecorator = void (*)(request_type&);
template <>
template <>
request_type mg::bridge::PlainWebSocket::impl_type::build_request(
    detail::sec_ws_key_type& key, string_view host, string_view target,
    DefaultRequestDecorator const& decorator);
template <>
template <>
request_type mg::bridge::TlsWebSocket::impl_type::build_request(
    detail::sec_ws_key_type& key, string_view host, string_view target,
    DefaultRequestDecorator const& decorator);

}  // namespace boost::beast::websocket

namespace mg::bridge {

struct TlsConnection {
  std::unique_ptr<asio::ssl::context> tls;
  std::unique_ptr<TlsWebSocket> ws;
};

// An open WebSocket to the gateway, plain or over TLS.
using GatewayConnection = std::variant<std::unique_ptr<PlainWebSocket>, TlsConnection>;

// Resolves, connects (the first address that accepts, TCP no-delay on), runs TLS for "wss" and
// the opening handshake. The I/O objects live on the calling coroutine's executor. Errors carry
// no context of their own.
Task<Result<GatewayConnection>> connect_gateway(const GatewayRequest& request);

}  // namespace mg::bridge
