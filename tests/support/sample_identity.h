// The snapshot that the worked examples of the beacon and the announcement
// are built from.
#pragma once

#include "identity/device_identity.h"

namespace corvos::testing {

inline DeviceIdentity s19j_pro() {
  DeviceIdentity id;
  id.platform = "am3-bb";
  id.model = "Antminer S19j Pro";
  id.hostname = "corvos";
  id.ip = "192.168.1.20";
  id.mac = "AA:BB:CC:DD:EE:FF";
  id.corvd_status = "alive";
  id.uptime_s = 3600;
  return id;
}

}  // namespace corvos::testing
