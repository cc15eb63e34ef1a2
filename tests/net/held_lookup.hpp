// Name lookups that a test holds, where the product itself waits: the system's resolver. A name
// under "held.test" is never found: while a HeldLookups lives, its lookup first waits until that
// goes. Every other name is looked up as usual. The test program's getaddrinfo stands in for the
// C library's, libcurl's resolver thread included.
#pragma once

#include <chrono>
#include <cstddef>

namespace mg::test {

class HeldLookups {
 public:
  HeldLookups();
  // Lets the held lookups go.
  ~HeldLookups();
  HeldLookups(const HeldLookups&) = delete;
  HeldLookups& operator=(const HeldLookups&) = delete;

  // Blocks the calling thread until `n` lookups have come since this was made; false when `limit`
  // passed first.
  bool wait_held(std::size_t n, std::chrono::milliseconds limit = std::chrono::minutes(1));
  // Lookups that came since this was made and are being held now.
  std::size_t held() const;
};

}  // namespace mg::test
