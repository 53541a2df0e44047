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

StdoutSink::StdoutSink(int out_fd, int err_fd, const Clock& clock, const std::string& proc_fd_dir)
    : out_(out_fd, proc_fd_dir),
      err_(err_fd, proc_fd_dir),
      clock_(clock),
      last_report_(clock.now() - REPORT_INTERVAL) {}

void StdoutSink::write_line(std::string_view line) {
  const std::chrono::milliseconds wait = stalled_ ? std::chrono::milliseconds(0) : WAIT_LIMIT;
  if (!unfinished_.empty()) {
    const OutputChannel::Progress rest = out_.write(unfinished_, wait);
    unfinished_.erase(0, rest.written);
    if (rest.error == EAGAIN) {
      ++dropped_;
      if (clock_.now() - last_report_ >= REPORT_INTERVAL) report_drops(clock_.now());
      return;
    }
    unfinished_.clear();  // done, or the output failed: `line` will say so
  }

  const OutputChannel::Progress sent = out_.write(line, wait);
  if (sent.error == 0) {
    stalled_ = false;
    if (dropped_ > 0) report_drops(clock_.now());
    return;
  }
  if (sent.error != EAGAIN) {
    std::string text = "failed to write log event to output: ";
    text += Error::from_errno(sent.error).text;
    text += "\n\n";
    report(text);
    return;
  }
  stalled_ = true;
  if (sent.written > 0) {
    unfinished_.assign(line.substr(sent.written));
  } else {
    ++dropped_;
  }
  if (dropped_ > 0 && clock_.now() - last_report_ >= REPORT_INTERVAL) report_drops(clock_.now());
}

void StdoutSink::report(std::string_view text) {
  // Standard error may be the same stalled reader: it is not waited for.
  // Nothing more can be done when it fails too.
  (void)err_.write(text, std::chrono::milliseconds(0));
}

void StdoutSink::report_drops(Clock::Instant now) {
  last_report_ = now;
  std::string text = "dropped " + std::to_string(dropped_) + (dropped_ == 1 ? " log event" : " log events");
  text += ": output stalled\n\n";
  // Counted on until the report gets through.
  if (err_.write(text, std::chrono::milliseconds(0)).error == 0) dropped_ = 0;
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
  // Never destroyed, so an event late in the process's exit still finds it.
  static StdoutSink* const sink = new StdoutSink();
  installed_logger.emplace(LogFilter::from_env_value(env_value(LOG_FILTER_VAR)),
                           colour_from_no_color(env_value("NO_COLOR")), system_clock(), *sink);
}

Logger& logger() {
  if (installed_logger) return *installed_logger;
  static StdoutSink sink;
  static Logger silent(LogFilter{}, false, system_clock(), sink);
  return silent;
}

}  // namespace corvos::log
