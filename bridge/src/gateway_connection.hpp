// Reaching the realm gateway: the opening request of a session and the connection phase.
#pragma once

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <memory>
#include <mg/base/async.hpp>
#include <mg/base/error.hpp>
#include <optional>
#include <string>
#include <variant>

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

using PlainWebSocket = websocket::stream<tcp::socket>;
using TlsWebSocket = websocket::stream<asio::ssl::stream<tcp::socket>>;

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
