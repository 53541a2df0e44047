// A clock that moves only when told to: sleep_for advances both the monotonic
// and the wall clock, so a minute of schedule runs in microseconds.
#pragma once

#include <chrono>
#include <vector>

#include "base/clock.h"

namespace corvos::testing {

class FakeClock final : public Clock {
 public:
  Instant now() const override { return now_; }
  WallTime wall_now() const override { return wall_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    advance(d);
  }
  void advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<Instant::duration>(d);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  }
  void set_wall(WallTime t) { wall_ = t; }

  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  // Start well away from the epoch of the steady clock, as a real boot does.
  Instant now_ = Instant{} + std::chrono::hours(1000);
  WallTime wall_ = WallTime{} + std::chrono::seconds(1767225600);
};

}  // namespace corvos::testing
