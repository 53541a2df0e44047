// Ends the test process with SIGALRM when a scope is not left in time: a
// test of something that must not hang fails instead of hanging the run.
#pragma once

#include <unistd.h>

namespace corvos::testing {

class Watchdog {
 public:
  explicit Watchdog(unsigned seconds) { ::alarm(seconds); }
  ~Watchdog() { ::alarm(0); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
};

}  // namespace corvos::testing
