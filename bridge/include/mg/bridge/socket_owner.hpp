// Whose local UDP socket a datagram came from. The system's socket tables (/proc/net/udp and
// /proc/net/udp6) list every UDP socket with its local address, its port and the user that made
// it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "mg/base/async.hpp"

namespace mg::bridge {

// The user whose UDP socket sends from `sender`, as `table` lists it: the text of one of the
// tables, or of both one after the other. A socket bound to the wildcard address sends from every
// local address, so its rows match too, and a v4 address also matches its v4-mapped v6 form in
// the v6 table. Nothing when no row matches, or when the rows that match name different users
// (then no one user can be said to have sent it). Lines that cannot be read are skipped.
std::optional<uid_t> udp_socket_owner(std::string_view table,
                                      const asio::ip::udp::endpoint& sender);

// The user whose UDP socket sends from `sender` to `receiver` (the bridge's own socket), asked of
// the kernel for that one socket (sock_diag). A read of the tables can miss a row while other
// sockets come and go; this cannot. Nothing when the kernel cannot be asked or knows no socket
// that would hear back from `receiver` at `sender`.
std::optional<uid_t> diag_udp_socket_owner(const asio::ip::udp::endpoint& sender,
                                           const asio::ip::udp::endpoint& receiver);

// The owner as the kernel tells it, else as this system's tables list it.
std::optional<uid_t> local_udp_socket_owner(const asio::ip::udp::endpoint& sender,
                                            const asio::ip::udp::endpoint& receiver);

}  // namespace mg::bridge
