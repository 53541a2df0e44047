// The identity snapshot: the program's picture of the machine, taken afresh
// for every burst and every IP Reporter request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvos {

struct DeviceIdentity {
  std::string platform;
  std::string model;
  std::string hostname;
  std::string ip;
  std::string mac;
  std::string corvd_status;
  std::optional<std::uint64_t> uptime_s;
};

// model, ip and mac joined by single commas, nothing around them.
std::string reporter_line(const DeviceIdentity& identity);

// Where the gatherer reads. Production reads under "/", the real environment
// and the real routing table; tests point these at a fixture.
struct IdentitySources {
  std::filesystem::path root = "/";
  // Looks up an environment variable (used for HOSTNAME); the raw bytes, or
  // nothing when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The IPv4 address (host byte order) by which the machine reaches 8.8.8.8,
  // or nothing. Empty means the real UDP probe.
  std::function<std::optional<std::uint32_t>()> probe_ipv4;
};

// Never fails: every field falls back through its sources to a literal
// default. Logs nothing, caches nothing, holds no descriptor when it returns.
DeviceIdentity gather_identity(const std::optional<std::string>& model_override,
                               const IdentitySources& sources = {});

// Reads a one-value text file whole: nothing when it cannot be read (which
// includes anything but a regular file, and a file over READ_LIMIT), is not
// UTF-8, or is empty after removing NULs and then white space at both ends.
std::optional<std::string> read_trimmed_text(const std::filesystem::path& path);

// One key of "<root>/etc/corvd.toml", read line by line (see the .cc).
std::optional<std::string> read_config_value(std::string_view key,
                                             const std::filesystem::path& root = "/");

// The real address probe: a UDP socket bound to 0.0.0.0:0 and connected to
// 8.8.8.8:80 (nothing is sent), asked for its local address, then closed.
std::optional<std::uint32_t> probe_route_ipv4();

}  // namespace corvos
