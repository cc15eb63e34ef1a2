// A stand-in for the game, for tests and the local demo. It writes its arguments to a file, sends
// one datagram to the realm host on a bridge port, waits for the same bytes to come back, and
// exits with a chosen code.
//
//   demo-game [--args-file=FILE] [--port=N] [--payload=TEXT] [--stay-ms=N] [--stay-until=FILE]
//             [--exit=N] [--signal=N] [--no-realm] [--realm-host=ADDRESS] [other arguments...]
//
// --args-file  where the arguments go, one per line (default "demo-game-args.txt" in the working
//              folder)
// --port       the UDP port to send to (default: MG_BRIDGE_FIRST_PORT from the environment, as the
//              test builds of the launcher take it, else the first bridge port)
// --payload    the datagram (default "hello from ACCOUNT")
// --stay-ms    how long to stay running after the echo (default 2000)
// --stay-until stay running after the echo until FILE exists (instead of --stay-ms)
// --exit       the exit code when the echo came back (default 0); without an echo it exits 2
// --signal     end by raising this signal instead of exiting
// --no-realm   send nothing
// It also reads the game's own --realm-host (default 127.0.0.1) and --account. When the launcher
// starts it (and the options above cannot be given), MG_DEMO_GAME_STAY_UNTIL in the environment
// stands for --stay-until.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "mg/bridge/bridge_config.hpp"

namespace {

constexpr int kNoEcho = 2;
constexpr int kEchoWaitMs = 10000;

bool take(std::string_view arg, std::string_view name, std::string& value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  value = std::string(arg.substr(name.size() + 1));
  return true;
}

// Sends `payload` and waits for it to come back; false with a message on standard error when it
// does not.
bool echo(const std::string& host, int port, const std::string& payload) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("demo-game: socket");
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "demo-game: not an IPv4 address: %s\n", host.c_str());
    ::close(fd);
    return false;
  }
  bool ok = false;
  if (::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) <
      0) {
    std::perror("demo-game: sendto");
  } else {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kEchoWaitMs) == 1) {
      std::vector<char> buffer(65536);
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      ok = n >= 0 && std::string_view(buffer.data(), std::size_t(n)) == payload;
      if (!ok) std::fprintf(stderr, "demo-game: the realm answered something else\n");
    } else {
      std::fprintf(stderr, "demo-game: no echo from %s:%d\n", host.c_str(), port);
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args_file = "demo-game-args.txt";
  std::string host = "127.0.0.1";
  std::string account, payload, stay_until, value;
  int port = mg::bridge::BRIDGE_PORTS.front();
  if (const char* first = std::getenv("MG_BRIDGE_FIRST_PORT")) port = std::atoi(first);
  int stay_ms = 2000;
  int exit_code = 0;
  int signal = 0;
  bool realm = true;
  if (const char* until = std::getenv("MG_DEMO_GAME_STAY_UNTIL")) stay_until = until;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (take(arg, "--args-file", value)) {
      args_file = value;
    } else if (take(arg, "--port", value)) {
      port = std::atoi(value.c_str());
    } else if (take(arg, "--payload", value)) {
      payload = value;
    } else if (take(arg, "--stay-ms", value)) {
      stay_ms = std::atoi(value.c_str());
    } else if (take(arg, "--stay-until", value)) {
      stay_until = value;
    } else if (take(arg, "--exit", value)) {
      exit_code = std::atoi(value.c_str());
    } else if (take(arg, "--signal", value)) {
      signal = std::atoi(value.c_str());
    } else if (arg == "--no-realm") {
      realm = false;
    } else if (take(arg, "--realm-host", value)) {
      host = value;
    } else if (take(arg, "--account", value)) {
      account = value;
    }
  }
  {
    std::ofstream out(args_file, std::ios::binary | std::ios::trunc);
    for (int i = 1; i < argc; ++i)
      out << argv[i] << '\n';
    if (!out) std::fprintf(stderr, "demo-game: cannot write %s\n", args_file.c_str());
  }
  if (payload.empty()) payload = "hello from " + account;
  if (realm) {
    if (!echo(host, port, payload)) return kNoEcho;
    std::printf("demo-game: the realm at %s:%d answered\n", host.c_str(), port);
    std::fflush(stdout);
  }
  if (!stay_until.empty()) {
    while (::access(stay_until.c_str(), F_OK) != 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else if (stay_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(stay_ms));
  }
  if (signal != 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
  }
  return exit_code;
}
