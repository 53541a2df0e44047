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

}  // namespace corvos::testing
