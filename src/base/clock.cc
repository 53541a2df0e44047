/*
 * SystemClock serves the steady and system clocks from std::chrono and sleeps with nanosleep;
 * system_clock() returns one function-local static instance.
 */
#include "base/clock.h"

#include <cerrno>
#include <ctime>

namespace corvos {

Clock::Instant SystemClock::now() const { return std::chrono::steady_clock::now(); }

Clock::WallTime SystemClock::wall_now() const { return std::chrono::system_clock::now(); }

void SystemClock::sleep_for(std::chrono::nanoseconds d) {
  // A zero or negative duration returns at once; 1.5 s splits into tv_sec 1 and tv_nsec 500000000.
  if (d <= std::chrono::nanoseconds::zero()) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec req{};
  req.tv_sec = static_cast<time_t>(secs.count());
  req.tv_nsec = static_cast<long>((d - secs).count());
  timespec rem{};
  // nanosleep writes the time that remains when a signal interrupts it.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

SystemClock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace corvos
