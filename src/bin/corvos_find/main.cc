// corvos-find: every corvos machine on the local network, in one table.
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "bin/corvos_find/finder.h"
#include "bin/corvos_find/options.h"

namespace {

// Writes all of text to fd, calling write again for the rest after a short write; it gives up
// silently on an error or a zero-byte write, so output may end early.
void write_text(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const auto parsed = corvos::find::parse_find_options(args);
  // Text to show goes to standard output with status 0; a usage error goes to standard error with
  // status 2.
  if (const auto* text = std::get_if<corvos::find::ShowText>(&parsed)) {
    write_text(1, text->text);
    return 0;
  }
  if (const auto* error = std::get_if<corvos::find::UsageError>(&parsed)) {
    write_text(2, "corvos-find: " + error->message + "\nRun corvos-find --help for the options.\n");
    return 2;
  }
  // Otherwise the parsed FindOptions run the finder, whose return is the exit status.
  return corvos::find::run_finder(std::get<corvos::find::FindOptions>(parsed));
}
