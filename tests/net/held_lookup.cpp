/*
 * Replaces getaddrinfo for the whole test program. Names ending in ".held.test" always fail with
 * EAI_NONAME, but while a HeldLookups is alive such a lookup first blocks on one shared,
 * mutex-guarded record until that object is destroyed or a newer one is made. Making a HeldLookups
 * bumps the generation and zeroes both counts. Each held lookup raises both counts and notifies,
 * which is what wait_held watches. Destruction clears holding and wakes every waiter, and any
 * other name goes to the next getaddrinfo that dlsym finds.
 */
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
  // Counts the HeldLookups made: a lookup waits only for the one it came under, and only its own
  // lookups count for it (one left behind by an earlier test may still be waking).
  std::uint64_t generation = 0;
  std::size_t arrived = 0;
  std::size_t held = 0;
};

Lookups& lookups() {
  static Lookups l;
  return l;
}

bool is_held_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".held.test";
  // Needs at least one character before the suffix, so "a.held.test" matches and ".held.test"
  // alone does not.
  return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace

HeldLookups::HeldLookups() {
  std::lock_guard lock(lookups().m);
  ++lookups().generation;
  lookups().holding = true;
  lookups().arrived = 0;
  lookups().held = 0;
  lookups().cv.notify_all();
}

HeldLookups::~HeldLookups() {
  std::lock_guard lock(lookups().m);
  lookups().holding = false;
  lookups().cv.notify_all();
}

bool HeldLookups::wait_held(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(lookups().m);
  return lookups().cv.wait_for(lock, limit, [&] { return lookups().arrived >= n; });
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
    // With no live HeldLookups a held name fails at once, without waiting.
    if (!l.holding) return EAI_NONAME;
    const std::uint64_t mine = l.generation;
    ++l.arrived;
    ++l.held;
    l.cv.notify_all();
    // Wakes when holding ends or a newer HeldLookups replaced this one. In that second case the
    // counts were already zeroed, so the decrement is skipped.
    l.cv.wait(lock, [&] { return !l.holding || l.generation != mine; });
    if (l.generation == mine) --l.held;
    return EAI_NONAME;
  }
  static const Fn system_lookup = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return system_lookup(node, service, hints, res);
}
