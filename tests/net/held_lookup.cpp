#include "held_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace mg::test {
namespace {

struct Lookups {
  std::mutex m;
  std::condition_variable cv;
  bool holding = false;
  std::uint64_t released = 0;  // times a HeldLookups went: a lookup held before waits no more
  std::size_t held = 0;
};

Lookups& lookups() {
  static Lookups l;
  return l;
}

bool is_held_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".held.test";
  return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace

HeldLookups::HeldLookups() {
  std::lock_guard lock(lookups().m);
  lookups().holding = true;
}

HeldLookups::~HeldLookups() {
  std::lock_guard lock(lookups().m);
  lookups().holding = false;
  ++lookups().released;
  lookups().cv.notify_all();
}

bool HeldLookups::wait_held(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(lookups().m);
  return lookups().cv.wait_for(lock, limit, [&] { return lookups().held >= n; });
}

std::size_t HeldLookups::held() const {
  std::lock_guard lock(lookups().m);
  return lookups().held;
}

}  // namespace mg::test

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  if (node && mg::test::is_held_name(node)) {
    auto& l = mg::test::lookups();
    std::unique_lock lock(l.m);
    if (!l.holding) return EAI_NONAME;
    ++l.held;
    l.cv.notify_all();
    const std::uint64_t released = l.released;
    l.cv.wait(lock, [&] { return l.released != released; });
    --l.held;
    return EAI_NONAME;
  }
  static const Fn system_lookup = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(node, service, hints, res);
}
