#include "mg/bridge/socket_owner.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge_test_util.hpp"
#include "mg/base/file.hpp"

namespace mg::bridge::test {
namespace {

// Rows as a little-endian machine writes them, for a sender at 127.0.0.1:38351 (95CF).
TEST(SocketOwner, TheRowsThatCanSendFromTheAddressNameTheOwner) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "rows written for LE";
  const std::string heading =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode ref pointer drops\n";
  auto v4 = [](std::string local, int uid) {
    return fmt::format(
        " 9871: {} 00000000:0000 07 00000000:00000000 00:00000000 00000000  {:>4}        0 42641 2 "
        "00000000b49d1d57 0\n",
        local, uid);
  };
  auto v6 = [](std::string local, int uid) {
    return fmt::format(
        "10245: {} 00000000000000000000000000000000:0000 07 00000000:00000000 00:00000000 "
        "00000000  {:>4}        0 42640 2 00000000ff136b0d 0\n",
        local, uid);
  };
  const std::string mapped = "0000000000000000FFFF00000100007F:95CF";
  struct Case {
    const char* name;
    std::string table;
    std::optional<uid_t> owner;
  };
  const Case cases[] = {
      {"v4 bound to the address", heading + v4("0100007F:95CF", 1000), 1000},
      {"v4 bound to every address", heading + v4("00000000:95CF", 1000), 1000},
      {"v6, the address v4-mapped", heading + v6(mapped, 1000), 1000},
      {"v6 bound to every address", heading + v6("00000000000000000000000000000000:95CF", 1000),
       1000},
      {"another user's", v4("0100007F:1F61", 1000) + v4("0100007F:95CF", 65534), 65534},
      {"both tables, one user", v4("00000000:95CF", 1000) + heading + v6(mapped, 1000), 1000},
      {"two users on the one address", v4("0100007F:95CF", 1000) + v6(mapped, 65534), std::nullopt},
      {"another port", v4("0100007F:95CE", 1000), std::nullopt},
      {"another address",
       v4("0200007F:95CF", 1000) + v6("00000000000000000000000001000000:95CF", 1000), std::nullopt},
      {"nothing", "", std::nullopt},
      {"only the heading", heading, std::nullopt},
      {"garbage around a good row",
       "garbage\n 1: 0100007F 00000000:0000 07 0 0 0 0 1\n"
       " 2: 0100007G:95CF 00000000:0000 07 00000000:00000000 00:00000000 00000000 7 0 1 2 0 0\n"
       " 3: 100007F:95CF 00000000:0000 07 00000000:00000000 00:00000000 00000000 7 0 1 2 0 0\n"
       " 4: 0100007F:95CF 00000000:0000 07 00000000:00000000 00:00000000 00000000 x7 0 1 2 0\n"
       " 5: 0100007F:95CF 00000000:0000 07\n" +
           v4("0100007F:95CF", 1000) + "\n\n 6:",
       1000},
  };
  const asio::ip::udp::endpoint sender(asio::ip::make_address_v4("127.0.0.1"), 38351);
  for (const auto& c : cases)
    EXPECT_EQ(udp_socket_owner(c.table, sender), c.owner) << c.name;
}

// Brings up the loopback interface of the calling thread's network namespace (a new one has it
// down).
bool bring_loopback_up() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

// This system: a socket bound to 127.0.0.1, and sockets that sent to 127.0.0.1 without binding
// (as games do), v4 and dual-stack v6, are this user's, as the kernel and as its tables tell it.
TEST(SocketOwner, TheSystemNamesThisUserForItsOwnSockets) {
  const asio::ip::udp::endpoint receiver(asio::ip::address_v4::loopback(), 9);
  UdpClient bound;
  EXPECT_EQ(diag_udp_socket_owner(bound.endpoint(), receiver), ::geteuid());
  EXPECT_EQ(local_udp_socket_owner(bound.endpoint(), receiver), ::geteuid());

  // The kernel hands its tables out a page at a time and skips a row when sockets before it come
  // and go between two reads, as the sockets of tests beside this one do. Where the system lets
  // it, this part runs on a thread in a network namespace of its own, holding only its sockets.
  std::thread([&] {
    const bool own_namespace = ::unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
    for (bool v6 : {false, true}) {
      SCOPED_TRACE(v6 ? "v6" : "v4");
      asio::io_context io;
      asio::ip::udp::socket socket(io, v6 ? asio::ip::udp::v6() : asio::ip::udp::v4());
      const auto to =
          v6 ? asio::ip::make_address("::ffff:127.0.0.1") : asio::ip::make_address("127.0.0.1");
      socket.send_to(asio::buffer("x", 1), {to, receiver.port()});
      const asio::ip::udp::endpoint sender(asio::ip::address_v4::loopback(),
                                           socket.local_endpoint().port());
      EXPECT_EQ(diag_udp_socket_owner(sender, receiver), ::geteuid());
      std::string tables;
      const std::string dir = own_namespace ? "/proc/thread-self/net/" : "/proc/net/";
      for (const char* name : {"udp", "udp6"})
        if (auto text = read_file(dir + name); text.ok()) tables += *text + "\n";
      EXPECT_EQ(udp_socket_owner(tables, sender), ::geteuid());
    }
  }).join();
  // A port nobody holds: no owner.
  asio::ip::udp::endpoint gone;
  {
    UdpClient closed;
    gone = closed.endpoint();
  }
  EXPECT_EQ(local_udp_socket_owner(gone, receiver), std::nullopt);
}

// Other programs open and close sockets all the while; the player's own is never missed. (A read
// of the tables skipped its row in about one lookup in fifteen here.)
TEST(SocketOwner, TheOwnerIsFoundWhileOtherSocketsComeAndGo) {
  const asio::ip::udp::endpoint receiver(asio::ip::address_v4::loopback(), 9);
  UdpClient player;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([&stop] {
      std::vector<int> others;
      while (!stop.load()) {
        for (int i = 0; i < 200; ++i) {
          others.push_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
          sockaddr_in any = UdpClient::loopback(0);
          ::bind(others.back(), reinterpret_cast<sockaddr*>(&any), sizeof any);
        }
        for (int fd : others)
          ::close(fd);
        others.clear();
      }
    });
  }
  int missed = 0;
  for (int i = 0; i < 5000; ++i)
    if (local_udp_socket_owner(player.endpoint(), receiver) != ::geteuid()) ++missed;
  stop = true;
  for (auto& thread : churn)
    thread.join();
  EXPECT_EQ(missed, 0);
}

}  // namespace
}  // namespace mg::bridge::test
