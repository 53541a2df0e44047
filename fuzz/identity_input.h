// The fuzz input of the payload targets: the snapshot's texts and two
// numbers, separated by byte 0xFF, so that seeds can be written by hand:
//   hostname FF model FF platform FF ip FF mac FF corvd_status FF uptime FF number
// An empty or non-decimal uptime is absent; `number` is the API port
// (announcement) or the wall-clock seconds, possibly negative (beacon).
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "identity/device_identity.h"

namespace corvos::fuzz {

struct IdentityInput {
  DeviceIdentity identity;
  std::string_view number;
};

inline IdentityInput identity_input(std::string_view in) {
  const std::vector<std::string_view> f = split_fields(in, 8);
  IdentityInput out;
  out.identity.hostname = f[0];
  out.identity.model = f[1];
  out.identity.platform = f[2];
  out.identity.ip = f[3];
  out.identity.mac = f[4];
  out.identity.corvd_status = f[5];
  std::uint64_t uptime = 0;
  const auto [end, ec] = std::from_chars(f[6].data(), f[6].data() + f[6].size(), uptime);
  if (ec == std::errc{} && end == f[6].data() + f[6].size()) out.identity.uptime_s = uptime;
  out.number = f[7];
  return out;
}

template <class T>
std::optional<T> decimal(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace corvos::fuzz
