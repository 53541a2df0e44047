// Builds the beacon and the mDNS announcement for identities given on
// standard input, for a reader that no one here wrote to check.
//
// One identity a line, nine fields separated by single blanks:
//   platform model hostname ip mac corvd_status uptime_s api_port ts
// The six texts are hex (the empty text is "-"), uptime_s is decimal or "-"
// for none, api_port is decimal, ts is the wall clock in decimal seconds
// since the epoch (negative before it). For each line the output is the
// beacon's hex, a blank, and the announcement's hex.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "discovery/beacon.h"
#include "discovery/mdns_announcement.h"
#include "fake_clock.h"

namespace {

std::optional<std::string> from_hex(const std::string& field) {
  if (field == "-") return std::string();
  if (field.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < field.size(); i += 2) {
    unsigned byte = 0;
    const auto [end, ec] = std::from_chars(field.data() + i, field.data() + i + 2, byte, 16);
    if (ec != std::errc{} || end != field.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(byte));
  }
  return out;
}

template <class T>
std::optional<T> from_decimal(const std::string& field) {
  T value{};
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

template <class Range>
std::string to_hex(const Range& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    const auto v = static_cast<unsigned char>(b);
    out.push_back(digits[v >> 4]);
    out.push_back(digits[v & 15]);
  }
  return out;
}

}  // namespace

int main() {
  std::string line;
  int number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    std::istringstream in(line);
    std::vector<std::string> f;
    for (std::string field; in >> field;) f.push_back(field);
    corvos::DeviceIdentity id;
    std::string* texts[] = {&id.platform, &id.model, &id.hostname, &id.ip, &id.mac, &id.corvd_status};
    bool ok = f.size() == 9;
    for (std::size_t i = 0; ok && i < 6; ++i) {
      const auto text = from_hex(f[i]);
      ok = text.has_value();
      if (ok) *texts[i] = *text;
    }
    const auto port = ok ? from_decimal<std::uint16_t>(f[7]) : std::nullopt;
    const auto ts = ok ? from_decimal<std::int64_t>(f[8]) : std::nullopt;
    if (ok && f[6] != "-") {
      const auto uptime = from_decimal<std::uint64_t>(f[6]);
      ok = uptime.has_value();
      id.uptime_s = uptime;
    }
    if (!ok || !port || !ts) {
      std::fprintf(stderr, "payload_dump: line %d: cannot read the identity\n", number);
      return 2;
    }
    corvos::testing::FakeClock clock;
    clock.set_wall(corvos::Clock::WallTime{} + std::chrono::seconds(*ts));
    std::cout << to_hex(corvos::render_beacon(id, clock)) << ' '
              << to_hex(corvos::build_mdns_announcement(id, *port)) << '\n';
  }
  return 0;
}
