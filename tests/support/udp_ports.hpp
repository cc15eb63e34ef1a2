// Ports for the UDP listeners a test starts (a bridge's ports).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace mg::test {

// A claim on `port` among the test processes of this user: a lock on a file named after it,
// taken without waiting and held until the process ends. Tests that run side by side (ctest -j)
// then never hand out the same port, whatever happens between handing it out and binding it.
// The lock files stay behind, empty: at most one per port of the range.
inline bool claim_udp_port(int port) {
  const std::string dir = fmt::format("/tmp/mg-test-udp-ports-{}", ::geteuid());
  ::mkdir(dir.c_str(), 0700);
  int fd = ::open(fmt::format("{}/{}", dir, port).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it, until the process ends
}

// `n` distinct loopback UDP ports, each free when it is handed out and claimed for this process.
// They are picked at random below the system's ephemeral range: a port the system hands out for
// port 0 and takes back can be handed to any other process's socket before the listener binds
// it; a socket bound to port 0 never lands below that range. The whole-program tests take their
// bridge ranges from the ports below these (x_session.sh).
inline std::vector<std::uint16_t> unused_udp_ports(std::size_t n) {
  int ephemeral_low = 32768, ephemeral_high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  const int low = std::max(1024, ephemeral_low - 12000);
  const int high = ephemeral_low - 1;
  thread_local std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(low, std::max(low, high));

  std::vector<std::uint16_t> ports;
  auto free_now = [](int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bound;
  };
  // A port claimed once is never claimed again, by this process or another: they come out
  // distinct.
  for (int tries = 0; ports.size() < n && tries < 10000; ++tries) {
    const int port = pick(random);
    if (claim_udp_port(port) && free_now(port)) ports.push_back(static_cast<std::uint16_t>(port));
  }
  return ports;
}

}  // namespace mg::test
