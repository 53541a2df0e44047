// corvos-discovery: makes this mining machine findable on the local network.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/text.h"
#include "bin/corvos_discovery/options.h"
#include "bin/corvos_discovery/service.h"
#include "logging/logger.h"

namespace {

// Plain text on the early paths; a failure to write it does not change the
// exit status.
void write_ignoring_errors(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  corvos::log::init_logging();

  // An argument that is not UTF-8 is matched with each invalid sequence
  // replaced by U+FFFD, so it can only ever be an unknown argument or a value.
  std::vector<std::string> args;
  args.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.push_back(corvos::to_utf8_lossy(argv[i]));

  const corvos::ParseOutcome outcome = corvos::parse_options(args);
  if (std::holds_alternative<corvos::ShowUsage>(outcome)) {
    write_ignoring_errors(STDOUT_FILENO, corvos::USAGE_TEXT);
    return 0;
  }
  if (const auto* error = std::get_if<corvos::UsageError>(&outcome)) {
    std::string text = "corvos-discovery: ";
    text += error->message;
    text += '\n';
    text += corvos::USAGE_TEXT;
    write_ignoring_errors(STDERR_FILENO, text);
    return 2;
  }
  return corvos::run_service(std::get<corvos::Options>(outcome));
}
