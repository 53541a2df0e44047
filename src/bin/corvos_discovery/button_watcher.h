// The recovery-button watcher: turns the level of the button's GPIO line,
// read through sysfs once per loop pass, into single press reports.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.h"
#include "logging/logger.h"

namespace corvos {

class ButtonWatcher {
 public:
  // How long after a trigger a new press is ignored.
  static constexpr std::chrono::milliseconds TRIGGER_LOCKOUT{800};
  // How often at most a failed read is reported.
  static constexpr std::chrono::seconds WARNING_INTERVAL{60};

  // Builds the value file's path and logs "watching recovery-button GPIO
  // read-only". Touches no file. `root` is where "/sys" is looked for ("/"
  // on the machine); the logged path is always the one under "/".
  ButtonWatcher(std::uint32_t gpio, const Clock& clock, log::Logger& logger,
                const std::filesystem::path& root = "/");

  // Reads the value file whole and answers whether a press is to trigger a
  // burst now: the line went to "0" (pressed; it is active low) from released
  // or from unknown, and the last trigger is at least TRIGGER_LOCKOUT ago. A
  // failed read is logged at most once per WARNING_INTERVAL, keeps the last
  // level and answers no. Never writes to sysfs.
  bool poll();

  std::uint32_t gpio_number() const { return gpio; }
  const std::string& value_path() const { return path; }

 private:
  const Clock& clock_;
  log::Logger& logger_;
  std::uint32_t gpio;
  std::string path;  // "/sys/class/gpio/gpio<N>/value", as logged
  std::string read_path_;  // the same file under the root
  Clock::Instant last_trigger;
  Clock::Instant last_warning;
  std::optional<bool> last_pressed;
};

}  // namespace corvos
