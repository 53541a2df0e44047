// A log sink that keeps every line it is handed, for byte-exact checks of
// the log output (use with FakeClock for fixed time stamps).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "logging/logger.h"

namespace corvos::testing {

class CapturingSink final : public log::LogSink {
 public:
  void write_line(std::string_view line) override { lines.emplace_back(line); }

  std::vector<std::string> lines;
};

// Keeps each line from its message on, without the newline: the time stamp,
// level and target are not under test where this is used.
class LineSink final : public log::LogSink {
 public:
  void write_line(std::string_view line) override {
    constexpr std::string_view marker = "corvos_discovery: ";
    const auto at = line.find(marker);
    std::string_view rest = at == std::string_view::npos ? line : line.substr(at + marker.size());
    if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    lines.emplace_back(rest);
  }
  // How many kept lines start with `prefix`.
  std::size_t count_starting(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& l : lines)
      if (l.starts_with(prefix)) ++n;
    return n;
  }

  std::vector<std::string> lines;
};

}  // namespace corvos::testing
