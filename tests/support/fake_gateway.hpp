// A stand-in realm gateway for tests: WebSocket endpoints "/play/{port}" over ws, or over wss
// with a certificate from a test CA, on 127.0.0.1 at an ephemeral port, served on a thread of its
// own. It records every connection: the request target, the Authorization header and what the
// client sent.
//
// The CA and the server certificate are made at run time; no key is ever written to the tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mg::test {

// A certificate authority made for one test run. Its certificate is also written to a temporary
// PEM file that a test can hand to clients through SSL_CERT_FILE.
class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  struct Issued {
    std::string cert_pem;
    std::string key_pem;
  };
  // A server certificate for these DNS names and IP addresses, signed by this CA.
  Issued issue(const std::vector<std::string>& dns_names,
               const std::vector<std::string>& ip_addresses) const;

  const std::string& cert_pem() const;
  const std::string& cert_file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class FakeGateway {
 public:
  enum class Mode {
    echo,      // every Binary message is sent back
    chatter,   // after the upgrade: a Text, a Ping and an unasked Pong; then as echo
    close,     // the first Binary message is sent back, then a Close (code 1000)
    drop,      // the first Binary message is sent back, then the TCP connection is cut
    refuse,    // the upgrade is answered with 403
    stall,     // the upgrade is answered only after release(); then as echo
    oversize,  // the first Binary message is answered with one of 70,000 bytes
    stream,    // after the upgrade, a Binary "tick" every 10 ms; nothing is echoed
    // The upgrade and the frames handled by hand, so that every frame's masking key is seen;
    // Binary messages are echoed.
    raw_echo,         // a Close is answered and the connection ended
    close_holds_tcp,  // a Close is answered, but the TCP connection is kept open
    close_ignored,    // a Close is not answered, and the TCP connection is kept open
  };

  struct Connection {
    std::string target;                        // as requested, e.g. "/play/7777"
    std::optional<std::string> authorization;  // the header's bytes, when sent
    std::string key;                           // the Sec-WebSocket-Key header
    std::vector<std::uint32_t> masks;          // of every frame received (raw modes only)
    bool upgraded = false;
    std::vector<std::string> binary;  // Binary messages received, in order
    std::vector<std::string> text;    // Text messages received
    std::vector<std::string> pongs;   // payloads of the Pongs received
    // A Close came from the client (in mode close: as the answer to the gateway's own).
    bool close_received = false;
    std::uint16_t close_code = 0;  // of the Close received; 0 when it carried none
    bool ended = false;            // the gateway is done with the connection
  };

  // With a CA: wss, with a certificate for "localhost" and 127.0.0.1 issued by it.
  explicit FakeGateway(Mode mode = Mode::echo, const TestCa* ca = nullptr);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // "ws://HOST:PORT/play" or "wss://HOST:PORT/play".
  std::string url(std::string_view host = "127.0.0.1") const;
  std::uint16_t port() const;

  // Lets stalled upgrades (and later ones) complete.
  void release();

  // Connections whose upgrade request has been read, in accept order.
  std::vector<Connection> connections() const;
  // Waits until `done` holds for the connections (checked on every change); false when it
  // still does not after `limit`, a guard against hanging rather than a measure of time.
  bool wait_for(const std::function<bool(const std::vector<Connection>&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mg::test
