/*
 * Builds a throwaway certificate authority with OpenSSL and runs a loopback WebSocket server on an
 * io_context thread of its own, recording each connection for tests to inspect. TestCa makes a
 * P-256 key and a self-signed CA certificate, writes the certificate to a temporary directory and
 * signs server certificates on request; FakeGateway turns one of those into its TLS context when
 * given a CA. Each accepted socket gets a coroutine that reads the upgrade request, appends a
 * Connection record, then either completes the upgrade through Beast or answers it by hand and
 * parses frames itself, as the mode says. Records change only through add and update, which notify
 * the condition variable that wait_for sleeps on.
 */
#include "support/fake_gateway.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mg::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Turns a failed OpenSSL step into an exception naming that step, so each call below is checked in
// one line.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(fmt::format("test CA: {} failed", what));
}

// Deleters that let unique_ptr free OpenSSL objects on every path, including when check throws
// halfway through building a certificate.
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A fresh EC key on the P-256 curve; a null result is turned into an exception.
Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Lowercase hex of `bytes` random bytes, two characters each: 4 bytes give 8 characters, 8 bytes
// give 16.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  check(RAND_bytes(raw.data(), static_cast<int>(raw.size())) == 1, "RAND_bytes");
  std::string out;
  for (unsigned char c : raw)
    out += fmt::format("{:02x}", c);
  return out;
}

// Builds the extension from OpenSSL's configuration-string syntax against ctx, appends it at the
// end of the certificate's list (position -1), then frees the object it built.
void add_extension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "X509_add_ext");
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `common_name`; self-signed when `issuer` is null.
Cert make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& subject_alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // Version value 2 means X.509 v3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(nullptr, BN_free);
  BIGNUM* bn = nullptr;
  // The serial is 64 random bits parsed from 16 hex characters, so certificates made in one run
  // are unlikely to share one.
  check(BN_hex2bn(&bn, random_hex(8).c_str()) > 0, "serial");
  serial.reset(bn);
  check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr, "serial");
  // Valid from one hour before now until seven days (7 × 86400 seconds) after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 86400);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_subject_name(cert.get(), name.get());
  // With no issuer the certificate names itself as issuer, which makes it self-signed.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name.get());

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer certificate is what the authority key identifier is taken from; a CA certificate
  // plays both roles itself.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  // Only a self-signed certificate becomes a CA; an issued one is a leaf for server authentication
  // carrying the given subjectAltName list.
  const bool ca = issuer == nullptr;
  add_extension(cert.get(), &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  add_extension(cert.get(), &ctx, NID_key_usage,
                ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (!ca) {
    add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), &ctx, NID_subject_alt_name, subject_alt_names);
  }
  // Signed with SHA-256 by the issuer's key when there is one, otherwise by its own key.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

// The Sec-WebSocket-Accept value for a client's key (RFC 6455, 4.2.2).
std::string websocket_accept(const std::string& key) {
  // The client's key is joined with the handshake's fixed GUID, hashed with SHA-1 and
  // base64-encoded; the 20-byte digest gives 28 characters plus a terminating NUL, well inside the
  // 64-byte buffer.
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) == 1, "SHA-1");
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// An unmasked frame as a server sends it.
std::string server_frame(std::uint8_t opcode, std::string_view payload) {
  // FIN set together with the opcode, e.g. 0x82 for a whole Binary frame; the mask bit stays
  // clear. Lengths under 126 go in the second byte, up to 65535 as 126 and two big-endian bytes,
  // beyond as 127 and eight: 300 bytes give 0x7E 0x01 0x2C.
  std::string frame(1, static_cast<char>(0x80 | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    frame += static_cast<char>(n);
  } else if (n < 65536) {
    frame += static_cast<char>(126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xff);
  } else {
    frame += static_cast<char>(127);
    for (int i = 7; i >= 0; --i)
      frame += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  frame.append(payload);
  return frame;
}

// One client frame as read_frame returns it: mask holds the four key bytes copied in wire order
// into an integer (0 for an unmasked frame).
struct RawFrame {
  std::uint8_t opcode = 0;
  std::uint32_t mask = 0;
  std::string payload;  // unmasked
};

// Copies the memory BIO's current contents; the data pointer belongs to the BIO, so the copy has
// to be made before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string cert_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM_write_bio_X509");
  return bio_text(bio.get());
}

// Written without a cipher, so the PEM key is unencrypted.
std::string key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM_write_bio_PrivateKey");
  return bio_text(bio.get());
}

}  // namespace

// The CA's key and certificate, its PEM text, and the temporary directory with the PEM file in it.
struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
  std::filesystem::path dir;
  std::string file;
};

TestCa::TestCa() : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert =
      make_cert(impl_->key.get(), "Marrowgate test CA " + random_hex(4), nullptr, nullptr, {});
  impl_->pem = mg::test::cert_pem(impl_->cert.get());
  std::string pattern = (std::filesystem::temp_directory_path() / "mg-test-ca-XXXXXX").string();
  // mkdtemp replaces the trailing six X's in place, so afterwards pattern holds the path of the
  // directory it created; failure throws.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  impl_->dir = pattern;
  impl_->file = (impl_->dir / "ca.pem").string();
  // The temporary stream is flushed and closed at the end of the statement, before the constructor
  // returns.
  std::ofstream(impl_->file, std::ios::binary) << impl_->pem;
}

TestCa::~TestCa() {
  std::error_code ignored;
  // Removes the directory with the PEM file; errors are swallowed so the destructor cannot throw.
  std::filesystem::remove_all(impl_->dir, ignored);
}

TestCa::Issued TestCa::issue(const std::vector<std::string>& dns_names,
                             const std::vector<std::string>& ip_addresses) const {
  std::string names;
  for (const auto& n : dns_names)
    names += (names.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& ip : ip_addresses)
    names += (names.empty() ? "" : ",") + ("IP:" + ip);
  // Every call makes a new key; the common name is the first DNS name, or "server" when none is
  // given.
  Key key = new_key();
  Cert cert = make_cert(key.get(), dns_names.empty() ? "server" : dns_names.front(),
                        impl_->cert.get(), impl_->key.get(), names);
  return {mg::test::cert_pem(cert.get()), key_pem(key.get())};
}

const std::string& TestCa::cert_pem() const {
  return impl_->pem;
}
const std::string& TestCa::cert_file() const {
  return impl_->file;
}

struct FakeGateway::Impl {
  explicit Impl(Mode m) : mode(m) {}

  Mode mode;
  std::unique_ptr<asio::ssl::context> tls;  // outlives every stream using it
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Stalled upgrades wait on it; release() cancels it.
  asio::steady_timer release_timer{io, asio::steady_timer::time_point::max()};
  bool released = false;  // touched on the gateway's thread only
  std::uint16_t port = 0;
  std::thread thread;

  // Guards connections; changed is notified after every add or update so wait_for re-checks its
  // predicate.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Connection> connections;

  // Applies f to one record under the lock and notifies after releasing it. The index stays valid
  // because records are only ever appended.
  template <typename F>
  void update(std::size_t index, F&& f) {
    {
      std::lock_guard lock(mutex);
      f(connections[index]);
    }
    changed.notify_all();
  }

  // Appends a record and returns its index, which the serving coroutine keeps for its later
  // updates.
  std::size_t add(Connection c) {
    std::size_t index;
    {
      std::lock_guard lock(mutex);
      connections.push_back(std::move(c));
      index = connections.size() - 1;
    }
    changed.notify_all();
    return index;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Ends on the first accept error, e.g. when the acceptor is closed or the context stops;
      // each accepted socket gets its own detached coroutine.
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // A failure to set TCP_NODELAY is left in ec and not acted on.
      socket.set_option(tcp::no_delay(true), ec);
      if (tls) {
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    // A failed handshake drops the socket before any request is read, so no record is made for it.
    if (ec) co_return;
    co_await serve(std::move(stream));
  }

  template <typename Stream>
  asio::awaitable<void> serve(Stream stream) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, read] =
        co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    (void)read;
    // A connection that never sends a complete request leaves no record.
    if (read_ec) co_return;
    Connection record;
    record.target = std::string(request.target());
    if (auto found = request.find(http::field::authorization); found != request.end())
      record.authorization = std::string(found->value());
    // Beast's operator[] yields an empty value when the header is absent, so key is then empty.
    record.key = std::string(request[http::field::sec_websocket_key]);
    // Kept aside because record is moved into add on the next line.
    const std::string key = record.key;
    const std::size_t index = add(std::move(record));
    auto finish = [&] { update(index, [](Connection& c) { c.ended = true; }); };

    // The raw modes skip Beast's handshake so every frame, masking key included, is seen as sent.
    if (mode == Mode::raw_echo || mode == Mode::close_holds_tcp || mode == Mode::close_ignored) {
      co_await serve_raw(stream, buffer, key, index);
      co_return;
    }

    // A refused connection ends with upgraded still false and ended true.
    if (mode == Mode::refuse) {
      http::response<http::string_body> response{http::status::forbidden, request.version()};
      response.set(http::field::content_type, "text/plain");
      response.body() = "not for you";
      response.prepare_payload();
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      finish();
      co_return;
    }
    // release_timer's expiry is time_point::max, so only the cancel in release ends this wait;
    // checking released first lets upgrades after release go straight through. Both are touched
    // only on the gateway's thread.
    if (mode == Mode::stall && !released)
      co_await release_timer.async_wait(asio::as_tuple(asio::use_awaitable));

    websocket::stream<Stream> ws(std::move(stream));
    // The callback runs during reads, so Pongs are recorded as they arrive between messages.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        update(index, [&](Connection& c) { c.pongs.emplace_back(payload); });
    });
    auto [accept_ec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
    if (accept_ec) {
      finish();
      co_return;
    }
    update(index, [](Connection& c) { c.upgraded = true; });

    // Before any echo the client gets a Text "welcome", a Ping, and a Pong it never asked for.
    if (mode == Mode::chatter) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(std::string_view("welcome")),
                              asio::as_tuple(asio::use_awaitable));
      co_await ws.async_ping("are you there", asio::as_tuple(asio::use_awaitable));
      co_await ws.async_pong("unasked", asio::as_tuple(asio::use_awaitable));
    }
    // Every later write, echoes and ticks alike, goes out as Binary.
    ws.binary(true);

    if (mode == Mode::stream) {
      // Reads go on beside the ticks; the two never write at the same time (nothing is echoed).
      co_await (messages(ws, index) || ticks(ws));
    } else {
      // The || operator finishes when either side finishes and cancels the other, so the
      // connection ending stops the ticks too.
      co_await messages(ws, index);
    }
  }

  // Reads until `buffer` holds `n` bytes; false when the connection ends first.
  template <typename Stream>
  asio::awaitable<bool> fill(Stream& stream, beast::flat_buffer& buffer, std::size_t n) {
    // Asks for at least 4096 bytes of room per read; bytes past n stay in the buffer and begin the
    // next frame.
    while (buffer.size() < n) {
      auto [ec, got] = co_await stream.async_read_some(
          buffer.prepare(std::max<std::size_t>(n - buffer.size(), 4096)),
          asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
      buffer.commit(got);
    }
    co_return true;
  }

  template <typename Stream>
  asio::awaitable<std::optional<RawFrame>> read_frame(Stream& stream, beast::flat_buffer& buffer) {
    // Indexes from the start of the buffer, which always begins at the current frame because each
    // frame is consumed whole.
    auto byte = [&](std::size_t i) {
      return static_cast<const unsigned char*>(buffer.data().data())[i];
    };
    if (!co_await fill(stream, buffer, 2)) co_return std::nullopt;
    RawFrame frame;
    // FIN and the reserved bits are ignored; each frame is handled on its own, fragments included.
    frame.opcode = byte(0) & 0x0f;
    const bool masked = byte(1) & 0x80;
    // Second byte 0xFE, for instance, means masked with length 126, so the real length is in the
    // next two bytes, big-endian.
    std::uint64_t length = byte(1) & 0x7f;
    std::size_t header = 2;
    if (length == 126) {
      if (!co_await fill(stream, buffer, 4)) co_return std::nullopt;
      length = (std::uint64_t{byte(2)} << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (!co_await fill(stream, buffer, 10)) co_return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i)
        length = (length << 8) | byte(i);
      header = 10;
    }
    // The masking key, when present, follows the extended length.
    const std::size_t key_at = header;
    if (masked) header += 4;
    // Waits for the whole frame, so the payload loop below never reads past received data.
    if (!co_await fill(stream, buffer, header + length)) co_return std::nullopt;
    unsigned char key[4] = {0, 0, 0, 0};
    if (masked) {
      for (std::size_t i = 0; i < 4; ++i)
        key[i] = byte(key_at + i);
      // Copied byte by byte, so the integer's value depends on the host's byte order.
      std::memcpy(&frame.mask, key, 4);
    }
    frame.payload.resize(length);
    for (std::size_t i = 0; i < length; ++i)
      frame.payload[i] = static_cast<char>(byte(header + i) ^ key[i % 4]);
    buffer.consume(header + length);
    co_return frame;
  }

  // The upgrade answered by hand, then the client's frames read one by one as the mode says.
  template <typename Stream>
  asio::awaitable<void> serve_raw(Stream& stream, beast::flat_buffer& buffer,
                                  const std::string& key, std::size_t index) {
    // Replies 101 with the computed accept value without checking the request's other headers.
    std::string response = fmt::format(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {}\r\n\r\n",
        websocket_accept(key));
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(response),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) update(index, [](Connection& c) { c.upgraded = true; });
    // Records every frame's mask, Binary payloads and a received Close; echoes Binary, answers
    // Close with an empty Close unless mode is close_ignored, and leaves Ping frames unanswered.
    while (!ec) {
      auto frame = co_await read_frame(stream, buffer);
      if (!frame) break;  // the client has ended the connection
      update(index, [&](Connection& c) {
        c.masks.push_back(frame->mask);
        if (frame->opcode == 0x2) c.binary.push_back(frame->payload);
        if (frame->opcode == 0x8) c.close_received = true;
      });
      std::string reply;
      if (frame->opcode == 0x2) reply = server_frame(0x2, frame->payload);
      if (frame->opcode == 0x8 && mode != Mode::close_ignored) reply = server_frame(0x8, "");
      if (!reply.empty()) {
        std::tie(ec, n) = co_await asio::async_write(stream, asio::buffer(reply),
                                                     asio::as_tuple(asio::use_awaitable));
      }
      // Only raw_echo ends after a Close; the other raw modes keep reading until the client ends
      // the TCP connection or a write fails.
      if (frame->opcode == 0x8 && mode == Mode::raw_echo) break;
    }
    boost::system::error_code ignored;
    // Closes the TCP socket directly; over TLS no TLS shutdown is sent.
    beast::get_lowest_layer(stream).close(ignored);
    update(index, [](Connection& c) { c.ended = true; });
  }

  template <typename Ws>
  asio::awaitable<void> ticks(Ws& ws) {
    // Writes a Binary "tick" every 10 ms until a write fails.
    asio::steady_timer timer(io);
    for (;;) {
      timer.expires_after(std::chrono::milliseconds(10));
      co_await timer.async_wait(asio::use_awaitable);
      auto [ec, n] = co_await ws.async_write(asio::buffer(std::string_view("tick")),
                                             asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }

  // Reads the client's messages until the connection ends, answering as the mode says.
  template <typename Ws>
  asio::awaitable<void> messages(Ws& ws, std::size_t index) {
    bool first = true;
    for (;;) {
      beast::flat_buffer message;
      auto [ec, size] = co_await ws.async_read(message, asio::as_tuple(asio::use_awaitable));
      (void)size;
      if (ec) {
        // websocket::error::closed means the client's Close arrived and its code is in reason();
        // any other error is recorded with code 0 and close_received false.
        bool closed = ec == websocket::error::closed;
        auto code = static_cast<std::uint16_t>(ws.reason().code);
        update(index, [&](Connection& c) {
          c.close_received = closed;
          c.close_code = closed ? code : 0;
          c.ended = true;
        });
        co_return;
      }
      std::string payload = beast::buffers_to_string(message.data());
      const bool binary = ws.got_binary();
      update(index, [&](Connection& c) { (binary ? c.binary : c.text).push_back(payload); });
      // Text messages, and every message in stream mode, are recorded but not answered.
      if (!binary || mode == Mode::stream) continue;

      // The first reply in oversize mode is 70,000 bytes, more than a 16-bit length field can
      // hold; later ones are plain echoes.
      std::string reply = mode == Mode::oversize && first ? std::string(70000, 'x') : payload;
      // A write error is not checked here; the next read fails and ends the loop.
      co_await ws.async_write(asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
      if (mode == Mode::close) {
        // Completes cleanly only if the client answers the Close.
        auto [close_ec] = co_await ws.async_close(websocket::close_code::normal,
                                                  asio::as_tuple(asio::use_awaitable));
        const bool answered = !close_ec;  // a lambda may not name a structured binding in clang 14
        update(index, [&](Connection& c) {
          c.close_received = answered;
          c.ended = true;
        });
        co_return;
      }
      if (mode == Mode::drop) {
        boost::system::error_code ignored;
        // Cuts TCP right after the echo, with no Close frame.
        beast::get_lowest_layer(ws).close(ignored);
        update(index, [](Connection& c) { c.ended = true; });
        co_return;
      }
      first = false;
    }
  }
};

FakeGateway::FakeGateway(Mode mode, const TestCa* ca) : impl_(std::make_unique<Impl>(mode)) {
  if (ca) {
    auto issued = ca->issue({"localhost"}, {"127.0.0.1"});
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(issued.cert_pem));
    impl_->tls->use_private_key(asio::buffer(issued.key_pem), asio::ssl::context::pem);
  }
  // Port 0 on loopback lets the system pick a free port, read back just below.
  tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts so that run() has work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeGateway::~FakeGateway() {
  // Stops the context before joining, so the thread's run() returns even while connections are
  // open.
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeGateway::url(std::string_view host) const {
  return fmt::format("{}://{}:{}/play", impl_->tls ? "wss" : "ws", host, port());
}

// Read from the acceptor, which gives the same value as the port stored at construction.
std::uint16_t FakeGateway::port() const {
  return impl_->acceptor.local_endpoint().port();
}

void FakeGateway::release() {
  // Posted so released and the timer are touched only on the gateway's thread; the raw Impl
  // pointer lives as long as the gateway.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->released = true;
    impl->release_timer.cancel();
  });
}

std::vector<FakeGateway::Connection> FakeGateway::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// The predicate runs under the lock, once at the start and again on each notification, so one
// already true returns at once; it must not call connections(), which takes the same mutex.
bool FakeGateway::wait_for(const std::function<bool(const std::vector<Connection>&)>& done,
                           std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, limit, [&] { return done(impl_->connections); });
}

}  // namespace mg::test
