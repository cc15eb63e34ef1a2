#include "mg/bridge/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "mg/base/file.hpp"

namespace mg::bridge {

namespace {

// The next field of a line (fields are separated by spaces); empty at the end.
std::string_view next_field(std::string_view& rest) {
  auto begin = rest.find_first_not_of(' ');
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  auto end = std::min(rest.find(' '), rest.size());
  auto field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

template <typename T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A local address as the tables write it, "ADDRESS:PORT" in hex. The address is written as 32-bit
// words, each word the number the machine holds in memory for those four bytes (so 127.0.0.1 reads
// "0100007F" on a little-endian machine); the port is a plain number.
struct TableAddress {
  std::array<unsigned char, 16> bytes{};
  std::size_t size = 0;  // 4 or 16
  std::uint16_t port = 0;
};

std::optional<TableAddress> parse_address(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto hex = text.substr(0, colon);
  auto port_hex = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
  TableAddress address;
  address.size = hex.size() / 2;
  for (std::size_t word = 0; word < address.size / 4; ++word) {
    auto value = parse_number<std::uint32_t>(hex.substr(word * 8, 8), 16);
    if (!value) return std::nullopt;
    std::memcpy(address.bytes.data() + word * 4, &*value, 4);
  }
  auto port = parse_number<std::uint16_t>(port_hex, 16);
  if (!port) return std::nullopt;
  address.port = *port;
  return address;
}

// The sender's address in the forms a row can hold it in.
struct SenderForms {
  std::optional<asio::ip::address_v4::bytes_type> v4;
  asio::ip::address_v6::bytes_type v6{};
};

SenderForms forms_of(const asio::ip::address& address) {
  SenderForms forms;
  if (address.is_v4()) {
    forms.v4 = address.to_v4().to_bytes();
    forms.v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, address.to_v4()).to_bytes();
  } else {
    forms.v6 = address.to_v6().to_bytes();
    if (address.to_v6().is_v4_mapped())
      forms.v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_bytes();
  }
  return forms;
}

bool is_wildcard(const TableAddress& address) {
  return std::all_of(address.bytes.begin(), address.bytes.begin() + address.size,
                     [](unsigned char b) { return b == 0; });
}

bool can_send_from(const TableAddress& row, const SenderForms& sender) {
  if (is_wildcard(row)) return row.size == 16 || sender.v4.has_value();
  if (row.size == 4)
    return sender.v4 && std::equal(sender.v4->begin(), sender.v4->end(), row.bytes.begin());
  return std::equal(sender.v6.begin(), sender.v6.end(), row.bytes.begin());
}

}  // namespace

std::optional<uid_t> udp_socket_owner(std::string_view table,
                                      const asio::ip::udp::endpoint& sender) {
  const SenderForms forms = forms_of(sender.address());
  std::optional<uid_t> owner;
  while (!table.empty()) {
    auto line_end = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, line_end);
    table.remove_prefix(std::min(line_end + 1, table.size()));

    // "sl: local remote st tx:rx tr:when retrnsmt uid ..."; the heading line fails the checks.
    std::array<std::string_view, 8> fields;
    for (auto& field : fields)
      field = next_field(line);
    if (!fields[0].ends_with(':')) continue;
    auto local = parse_address(fields[1]);
    auto uid = parse_number<uid_t>(fields[7], 10);
    if (!local || !uid || local->port != sender.port() || !can_send_from(*local, forms)) continue;
    if (owner && *owner != *uid) return std::nullopt;
    owner = uid;
  }
  return owner;
}

namespace {

// An address as sock_diag takes it: four 32-bit words in network order, as the bytes come.
template <typename Bytes>
void put_address(std::uint32_t (&words)[4], const Bytes& bytes) {
  std::memcpy(words, bytes.data(), bytes.size());
}

}  // namespace

std::optional<uid_t> diag_udp_socket_owner(const asio::ip::udp::endpoint& sender,
                                           const asio::ip::udp::endpoint& receiver) {
  struct Request {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& body = request.body;
  body.sdiag_protocol = IPPROTO_UDP;
  body.idiag_states = ~0u;
  body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The kernel looks the socket up as it would for a datagram from the receiver to the sender:
  // its "source" is the receiver and its "destination" the sender's socket.
  const SenderForms from = forms_of(sender.address());
  const SenderForms to = forms_of(receiver.address());
  if (from.v4 && to.v4) {
    body.sdiag_family = AF_INET;
    put_address(body.id.idiag_dst, *from.v4);
    put_address(body.id.idiag_src, *to.v4);
  } else {
    body.sdiag_family = AF_INET6;
    put_address(body.id.idiag_dst, from.v6);
    put_address(body.id.idiag_src, to.v6);
  }
  body.id.idiag_dport = htons(sender.port());
  body.id.idiag_sport = htons(receiver.port());

  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return std::nullopt;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) std::array<char, 4096> answer{};
  ssize_t size = -1;
  if (::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) == static_cast<ssize_t>(sizeof request)) {
    do {
      size = ::recv(diag, answer.data(), answer.size(), 0);
    } while (size < 0 && errno == EINTR);
  }
  ::close(diag);
  auto* header = reinterpret_cast<nlmsghdr*>(answer.data());
  if (size < 0 || !NLMSG_OK(header, static_cast<std::size_t>(size)) ||
      header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;  // an error (no such socket, or no sock_diag for UDP here)
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_uid;
}

std::optional<uid_t> local_udp_socket_owner(const asio::ip::udp::endpoint& sender,
                                            const asio::ip::udp::endpoint& receiver) {
  if (auto owner = diag_udp_socket_owner(sender, receiver)) return owner;
  // A system without IPv6 has no v6 table; what can be read is searched.
  std::string tables;
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    auto text = read_file(path);
    if (text.ok()) tables += std::move(text).value() + "\n";
  }
  return udp_socket_owner(tables, sender);
}

}  // namespace mg::bridge
