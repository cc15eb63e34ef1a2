// Which progress reports of an install run are worth passing on: the first of every phase, every
// one that reaches its total, and otherwise at most one per 120 ms. Not thread-safe; its user
// serialises the calls.
#pragma once

#include <chrono>

#include "mg/patchkit/install.hpp"

namespace mg::patchkit {

class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::nanoseconds kInterval = std::chrono::milliseconds(120);

  explicit ProgressThrottle(Clock::time_point start) : last_pass_(start) {}

  bool pass(const Progress& progress, Clock::time_point now) {
    // A clock that reads earlier than the last pass counts as no time passed.
    auto since = now > last_pass_ ? now - last_pass_ : Clock::duration::zero();
    if (progress.phase == last_phase_ && progress.done != progress.total && since <= kInterval)
      return false;
    last_phase_ = progress.phase;
    last_pass_ = now;
    return true;
  }

 private:
  Phase last_phase_ = Phase::done;
  Clock::time_point last_pass_;
};

}  // namespace mg::patchkit
