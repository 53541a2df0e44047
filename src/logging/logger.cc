#include "logging/logger.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/result.h"
#include "logging/line_format.h"

namespace corvos::log {
namespace {

// Hands `text` to `fd`, going on after partial writes and interruptions.
// Returns 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::optional<std::string_view> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The process-wide logger. Logger is trivially destructible, so the slot
// needs no teardown at exit and any late event still finds it.
std::optional<Logger> installed_logger;

}  // namespace

void StdoutSink::write_line(std::string_view line) {
  const int err = write_all(out_fd_, line);
  if (err == 0) return;
  std::string report = "failed to write log event to output: ";
  report += Error::from_errno(err).text;
  report += "\n\n";
  // Nothing more can be done when standard error fails too.
  (void)write_all(err_fd_, report);
}

Logger::Logger(const LogFilter& filter, bool colour, const Clock& clock, LogSink& sink)
    : colour_(colour), clock_(clock), sink_(sink) {
  for (std::size_t i = 0; i < EVENT_COUNT; ++i) {
    enabled_[i] = filter.enabled(LOG_TARGET, EVENT_LEVELS[i]);
  }
}

void Logger::write(Level level, std::string_view message, std::span<const Field> fields) {
  sink_.write_line(format_line(level, message, fields, clock_.wall_now(), colour_));
}

void init_logging() {
  // A reader of standard output that goes away must give a write error, not
  // end the process.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);

  if (installed_logger) {
    (void)write_all(STDERR_FILENO,
                    "Unable to install global subscriber: a global logger is already installed\n");
    std::abort();
  }
  static StdoutSink sink;
  installed_logger.emplace(LogFilter::from_env_value(env_value(LOG_FILTER_VAR)),
                           colour_from_no_color(env_value("NO_COLOR")), system_clock(), sink);
}

Logger& logger() {
  if (installed_logger) return *installed_logger;
  static StdoutSink sink;
  static Logger silent(LogFilter{}, false, system_clock(), sink);
  return silent;
}

}  // namespace corvos::log
