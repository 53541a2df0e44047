// Sets up logging as the daemon does and emits each catalogue event once.
#include "logging/logger.h"

// Fifteen events in the order of MESSAGES in log_output_test.cc, which relies on that order and
// count.
int main() {
  using namespace corvos::log;
  // Logging is set up before logger() is taken, so the filter and colour come from the environment
  // the tests pass in.
  init_logging();
  Logger& log = logger();
  log.emit(events::ServiceExitedWithError{"Address already in use (os error 98)"});
  log.emit(events::ListeningForRequests{14235});
  log.emit(events::WatchingButton{17, "/sys/class/gpio/gpio17/value"});
  log.emit(events::PeriodicBurstFailed{"Network is unreachable (os error 101)"});
  log.emit(events::ButtonTriggeredBurst{17});
  log.emit(events::ButtonBurstFailed{"Network is unreachable (os error 101)"});
  log.emit(events::BurstSent{"Antminer S19j Pro", "192.0.2.10", "02:00:5e:10:00:01"});
  log.emit(events::PacketSendFailed{"mdns", "Network is unreachable (os error 101)"});
  log.emit(events::IpmacReplyFailed{"192.0.2.7:51000", "Network is unreachable (os error 101)"});
  log.emit(events::BitmainReplyFailed{"192.0.2.7:51000", "Network is unreachable (os error 101)"});
  log.emit(events::AnsweredRequest{"192.0.2.7:51000", 14, "192.0.2.10", "02:00:5e:10:00:01"});
  log.emit(events::ReceiveFailed{"Connection refused (os error 111)"});
  log.emit(events::ButtonReadFailed{17, "/sys/class/gpio/gpio17/value",
                                    "No such file or directory (os error 2)"});
  // These last two are DEBUG events and print only under a debug filter.
  log.emit(events::RequestDropped{"198.51.100.4:14235", "192.0.2.10"});
  log.emit(events::DatagramIgnored{"192.0.2.7:14235", "report line"});
  // Returns 0 even when every log write failed, which the unwritable-output test expects.
  return 0;
}
