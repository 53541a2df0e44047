// Takes identity snapshots in a loop and prints the last one: a driver for
// counting the system calls of a snapshot (strace -c) and for looking at what
// a machine or a tree gives.
//
//   identity_snapshot [--root DIR | --worst-case] [--count N]
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identity/device_identity.h"
#include "identity_fixture.h"

int main(int argc, char** argv) {
  corvos::IdentitySources sources;
  std::unique_ptr<corvos::bench::WorstCaseTree> tree;
  long count = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--root" && i + 1 < argc) {
      sources.root = argv[++i];
    } else if (arg == "--worst-case") {
      tree = std::make_unique<corvos::bench::WorstCaseTree>(1000);
      sources.root = tree->path();
    } else if (arg == "--count" && i + 1 < argc) {
      const std::string_view n = argv[++i];
      if (std::from_chars(n.data(), n.data() + n.size(), count).ec != std::errc{} || count < 1) {
        std::fprintf(stderr, "bad count: %s\n", argv[i]);
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: identity_snapshot [--root DIR | --worst-case] [--count N]\n");
      return 2;
    }
  }
  corvos::DeviceIdentity id;
  for (long i = 0; i < count; ++i) id = corvos::gather_identity(std::nullopt, sources);
  std::printf("platform=%s\nmodel=%s\nhostname=%s\nip=%s\nmac=%s\ncorvd_status=%s\nuptime_s=%s\nreporter_line=%s\n",
              id.platform.c_str(), id.model.c_str(), id.hostname.c_str(), id.ip.c_str(), id.mac.c_str(),
              id.corvd_status.c_str(), id.uptime_s ? std::to_string(*id.uptime_s).c_str() : "(absent)",
              corvos::reporter_line(id).c_str());
  return 0;
}
