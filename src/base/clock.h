// The clocks and the sleep that scheduling, time stamps and pauses go through.
// Production uses SystemClock; tests use a fake that moves time by hand.
#pragma once

#include <chrono>

namespace corvos {

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time, for schedules and lock-outs.
  virtual Instant now() const = 0;
  // Wall-clock time, for the beacon's "ts" and log time stamps.
  virtual WallTime wall_now() const = 0;
  // Sleeps for `d`; an interruption by a signal does not shorten the sleep.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
 public:
  Instant now() const override;
  WallTime wall_now() const override;
  void sleep_for(std::chrono::nanoseconds d) override;
};

// The process's clock.
SystemClock& system_clock();

}  // namespace corvos
