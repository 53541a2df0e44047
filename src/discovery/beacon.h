// The JSON beacon: one compact object, keys in byte order.
#pragma once

#include <string>

#include "base/clock.h"
#include "identity/device_identity.h"

namespace corvos {

// The beacon's bytes for `identity`. Reads `clock.wall_now()` once for "ts"
// (0 before the epoch). Never fails.
std::string render_beacon(const DeviceIdentity& identity, const Clock& clock = system_clock());

}  // namespace corvos
