// Ports for the UDP listeners a test starts (a bridge's ports).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <vector>

namespace mg::test {

// `n` distinct loopback UDP ports, each free when it is handed out. They are picked at random
// below the system's ephemeral range: a port the system hands out for port 0 and takes back can
// be handed to any other process's socket (a test running beside this one) before the listener
// binds it; a socket bound to port 0 never lands below that range. The whole-program tests take
// their bridge ranges from the ports below these (x_session.sh).
inline std::vector<std::uint16_t> unused_udp_ports(std::size_t n) {
  int ephemeral_low = 32768, ephemeral_high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  const int low = std::max(1024, ephemeral_low - 12000);
  const int high = ephemeral_low - 1;
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(low, std::max(low, high));

  std::vector<int> held;
  std::vector<std::uint16_t> ports;
  auto bind_to = [&](int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ports.push_back(ntohs(addr.sin_port));
    held.push_back(fd);
    return true;
  };
  // Held until all are picked, so that they come out distinct.
  for (int tries = 0; ports.size() < n && tries < 1000; ++tries)
    bind_to(high > low ? pick(random) : 0);
  // A range too small or too crowded: whatever the system hands out.
  while (ports.size() < n && bind_to(0)) {
  }
  for (int fd : held)
    ::close(fd);
  return ports;
}

}  // namespace mg::test
