/*
 * Reads the button's sysfs value file on each poll and reports a press edge at most once per
 * lockout. A failed or non-UTF-8 read is logged at most once per warning interval and leaves the
 * remembered level unchanged.
 */
#include "bin/corvos_discovery/button_watcher.h"

#include <string_view>

#include "base/files.h"
#include "base/text.h"

namespace corvos {
namespace {

// The time from `then` to `now`, never below zero.
Clock::Instant::duration elapsed(Clock::Instant now, Clock::Instant then) {
  return now > then ? now - then : Clock::Instant::duration::zero();
}

}  // namespace

ButtonWatcher::ButtonWatcher(std::uint32_t gpio_number, const Clock& clock, log::Logger& logger,
                             const std::filesystem::path& root)
    : clock_(clock),
      logger_(logger),
      gpio(gpio_number),
      path("/sys/class/gpio/gpio" + std::to_string(gpio_number) + "/value"),
      read_path_((root / std::string_view(path).substr(1)).string()),
      // Both lie in the past, so the first press and the first failure are
      // acted on at once.
      last_trigger(clock.now() - TRIGGER_LOCKOUT),
      last_warning(clock.now() - WARNING_INTERVAL) {
  logger_.emit(log::events::WatchingButton{gpio, path});
}

bool ButtonWatcher::poll() {
  auto content = read_file(read_path_);
  if (content && !is_valid_utf8(content.value())) {
    content = Error::message("stream did not contain valid UTF-8");
  }
  if (!content) {
    const Clock::Instant now = clock_.now();
    if (elapsed(now, last_warning) >= WARNING_INTERVAL) {
      last_warning = now;
      logger_.emit(log::events::ButtonReadFailed{gpio, path, content.error().text});
    }
    return false;
  }

  const bool pressed = trim_white_space(content.value()) == "0";
  // The level is stored before the lockout check, so a press dropped by the lockout needs a
  // release before it can trigger again.
  const bool press_seen = pressed && last_pressed != true;
  last_pressed = pressed;
  if (!press_seen) return false;

  const Clock::Instant now = clock_.now();
  if (elapsed(now, last_trigger) < TRIGGER_LOCKOUT) return false;
  last_trigger = now;
  return true;
}

}  // namespace corvos
